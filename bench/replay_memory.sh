#!/usr/bin/env bash
# Peak memory and speed of olvarn-replay on a one-hour recording (speech
# every few seconds in room noise), from a file and from a pipe.
#   bench/replay_memory.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
work="$(mktemp -d)"; trap 'rm -rf "$work"' EXIT
fixtures="$build/tests/fixtures"
[ -s "$fixtures/phrase1.wav" ] || tests/support/make_fixtures.sh "$fixtures" >/dev/null
# One minute: four phrases, each followed by silence, in noise 30 dB down;
# then the minute sixty times over.
parts=()
for i in 1 2 3 4; do
  sox -n -r 16000 -c 1 -b 16 "$work/gap$i.wav" trim 0 $((10 + i))
  parts+=("$fixtures/phrase$i.wav" "$work/gap$i.wav")
done
sox "${parts[@]}" "$work/speech.wav"
sox "$work/speech.wav" "$work/minute.wav" pad 0 60 trim 0 60
sox -n -r 16000 -c 1 -b 16 "$work/noise.wav" synth 60 whitenoise vol 0.01
sox -m "$work/minute.wav" "$work/noise.wav" "$work/mixed.wav"
sox "$work/mixed.wav" "$work/hour.wav" repeat 59
seconds=$(soxi -D "$work/hour.wav")
peak() {  # peak RSS (kB) and wall time of a command
  python3 - "$@" <<'PY'
import resource, subprocess, sys, time
t = time.monotonic()
subprocess.run(["bash", "-c", sys.argv[1]], check=True, stdout=subprocess.DEVNULL)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, time.monotonic() - t)
PY
}
for how in file pipe; do
  if [ "$how" = file ]; then cmd="$build/olvarn-replay '$work/hour.wav'"; else cmd="cat '$work/hour.wav' | $build/olvarn-replay -"; fi
  read -r kb secs < <(peak "$cmd")
  awk -v h="$how" -v kb="$kb" -v s="$secs" -v len="$seconds" 'BEGIN {
    printf "olvarn-replay, %.0f s of audio from a %s: peak RSS %.1f MB, %.1f s, %.0fx real time\n", len, h, kb / 1024, s, len / s }'
done
