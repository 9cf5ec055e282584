#!/usr/bin/env bash
# A quiet voice from across the room on a real (private) PipeWire server, as
# an assistant hears the daemon: the daemon started afresh for every case,
# the recorded commands (alsa-utils' voice, a command every 4 s from 2 s
# after the daemon is ready) played into the room's near end at -26 to -46
# dBFS, with nothing playing, and the socket's utterances (olvarn-listen
# --continuous, the Python client's way) scored by pocketsphinx against a
# grammar of the commands.
#   bench/far_field_server.sh [DAEMON]     (default build/olvarn-audio)
#   FAR_LEVELS="-36 -46" ...   only those voice levels (default -26 -36 -46)
#   FAR_BEDS=quiet ...         only those beds (quiet, fan-45; default both)
#   FAR_KEEP=DIR ...           keeps each case's utterances and logs there
# The room is olvarn-clock-mic (a -60 dBFS floor); the fan is steady
# low-frequency noise (brown noise under 500 Hz) at -45 dBFS rms, played into
# the room with the voice. The voice's level is its rms over its own frames
# within 40 dB of its loudest, as in bench/far_field.sh. Per case: the
# commands sent whole (an utterance the recognizer gets right, each command
# counted once), the utterances sent, and the first command not sent whole.
# Needs the packages bench/barge_in.sh installs.
set -euo pipefail
cd "$(dirname "$0")/.."
daemon_bin="$(realpath "${1:-build/olvarn-audio}")"
. bench/barge_common.sh
barge_install pocketsphinx-testdata python3-numpy
[ -x build/olvarn-clock-mic ] && [ -x build/olvarn-listen ] || scripts/build plain olvarn-clock-mic olvarn-listen >&2
sox() { command sox -R "$@"; }
work="$(mktemp -d)"
cleanup() {
  kill $(jobs -p) 2>/dev/null || true
  sleep 0.3
  scripts/pw-private stop "$work/pw" >/dev/null 2>&1 || true
  [ -n "${FAR_KEEP:-}" ] && mkdir -p "$FAR_KEEP" && cp -r "$work"/case-* "$FAR_KEEP"/ 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
barge_grammar "$work/commands.gram"
args=()
for i in "${!commands[@]}"; do
  sox "/usr/share/sounds/alsa/${files[$i]}.wav" -r 16000 -c 1 -b 16 "$work/u$i.wav" remix - norm -3
  args+=("|sox $work/u$i.wav -p pad $((2 + 4 * i)) 0")
done
secs=$((2 + 4 * ${#commands[@]} + 2))
sox -m "${args[@]}" -r 16000 -c 1 -b 16 "$work/users.wav" pad 0 4 trim 0 "$secs" 2>/dev/null
sox -n -r 16000 -c 1 -b 16 "$work/fan1.wav" synth "$secs" brownnoise lowpass 500
cat > "$work/gain.py" <<'EOF'
import sys, wave, array, math
# The gain that puts a track at `dbfs`: its rms over its frames within 40 dB
# of its loudest ("speech"), or over all of it ("all").
w = wave.open(sys.argv[1]); a = array.array('h', w.readframes(w.getnframes()))
if sys.argv[3] == "all":
    rms = math.sqrt(sum(x * x for x in a) / len(a))
else:
    e = [sum(x * x for x in a[i:i + 160]) / 160 for i in range(0, len(a) - 159, 160)]
    top = max(e)
    loud = [v for v in e if v > top * 1e-4]
    rms = math.sqrt(sum(loud) / len(loud))
print(10 ** (float(sys.argv[2]) / 20) * 32768 / rms)
EOF
fan_gain=$(python3 "$work/gain.py" "$work/fan1.wav" -45 all)

printf '%-7s %-6s %11s %11s %12s\n' bed voice "sent whole" utterances "first missed"
for bed in ${FAR_BEDS:-quiet fan-45}; do
  for level in ${FAR_LEVELS:--26 -36 -46}; do
    d="$work/case-$bed$level"
    mkdir -p "$d/utt"
    sox -v "$(python3 "$work/gain.py" "$work/users.wav" "$level" speech)" "$work/users.wav" "$d/voice.wav"
    if [ "$bed" = quiet ]; then
      cp "$d/voice.wav" "$d/near.wav"
    else
      sox -v "$fan_gain" "$work/fan1.wav" "$d/fan.wav"
      sox -m -v 1 "$d/voice.wav" -v 1 "$d/fan.wav" -b 16 "$d/near.wav" 2>/dev/null
    fi
    scripts/pw-private start "$work/pw" >/dev/null
    eval "$(scripts/pw-private env "$work/pw")"
    build/olvarn-clock-mic > "$d/mic.log" 2>&1 &
    for _ in $(seq 50); do pw-cli ls Node | grep -q 'node.name = "clockmic"' && break; sleep 0.1; done
    AUDIO_INPUT_DEVICE=clockmic IPC_SOCKET_PATH="$work/s.sock" "$daemon_bin" > "$d/daemon.log" 2>&1 &
    daemon=$!
    for _ in $(seq 100); do grep -q "Pipeline ready" "$d/daemon.log" && break; sleep 0.1; done
    build/olvarn-listen --socket "$work/s.sock" --json --continuous --out "$d/utt" > "$d/listen.log" 2>&1 &
    # The commands from 2 s after the daemon is ready: its first seconds.
    pw-play --target clockmic-near "$d/near.wav"
    sleep 2
    kill -INT $(jobs -p | grep -v "^$daemon$") 2>/dev/null || true
    kill -INT "$daemon"; wait "$daemon" || true
    scripts/pw-private stop "$work/pw" >/dev/null
    sent=0 utterances=0 first=none
    declare -A got=()
    for f in "$d"/utt/*.wav; do
      [ -e "$f" ] || continue
      utterances=$((utterances + 1))
      said=$(barge_decode "$f" "$work/commands.gram")
      for i in "${!commands[@]}"; do
        [ "$said" = "${commands[$i]}" ] && [ -z "${got[$i]:-}" ] && { got[$i]=1; sent=$((sent + 1)); break; }
      done
    done
    for i in "${!commands[@]}"; do
      [ -z "${got[$i]:-}" ] && { first="$((i + 1)) ($((2 + 4 * i)) s)"; break; }
    done
    unset got
    printf '%-7s %-6s %9s/%d %11s %12s\n' "$bed" "${level}dB" "$sent" "${#commands[@]}" "$utterances" "$first"
    sleep 0.5
  done
done
