#!/usr/bin/env bash
# What the capture chain costs, in instructions per 10 ms frame, per stage:
# olvarn-replay under valgrind's callgrind, which counts instructions rather
# than time (the same figure on any machine, under any load), on fixed inputs
# made here.
#   bench/chain_cost.sh REPLAY [REPLAY...]     (each an olvarn-replay binary)
#   CHAIN_COST_INPUTS=DIR bench/chain_cost.sh ...   keep (or reuse) the inputs in DIR
# Inputs, 2 minutes each: a spoken far end (espeak-ng) and a music one (a
# track of Debian's asc-music) in a 40 ms room and in a 200 ms room with a
# reverberant tail, the echo at about -16 dBFS, a user 10 dB under it (the
# alsa-utils recorded commands, one every 5 s from 10 s) over a -60 dBFS
# floor; and the same user with nothing playing: "quiet" without a reference
# (the monitor stopped, or olvarn-replay without --reference), "idle" with a
# reference of digital silence (a monitor that runs while nothing plays).
# Per build and input: the whole chain's instructions per frame over the
# first 30 s and from 30 s on (steady), and each stage's from 30 s on (the
# quiet one over all of it; the idle one's first 30 s hold the silence before
# the echo stages rest). Then olvarn-replay's speed without a
# reference, on 10 minutes of the user, in times real time (wall clock: a
# loaded machine reads lower).
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 1 ] || { awk 'NR > 1 && /^#/ {print; next} NR > 1 {exit}' "$0"; exit 2; }
. bench/barge_common.sh
barge_install valgrind python3-numpy
sox() { command sox -R "$@"; }
builds=()
for r in "$@"; do builds+=("$(realpath "$r")"); done
work="${CHAIN_COST_INPUTS:-}"
if [ -z "$work" ]; then
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work"

if [ ! -f "$work/quiet_mic.wav" ]; then
  barge_far_ends "$work" 120 -12
  # Both far ends to the full 2 minutes (the spoken one and the track may be shorter).
  for far in tts music; do
    sox "$work/$far.wav" "$work/$far.wav" "$work/$far.wav" "$work/${far}_long.wav" trim 0 120
    mv "$work/${far}_long.wav" "$work/$far.wav"
  done
  args=()
  at=10
  while [ $at -lt 118 ]; do
    for i in "${!files[@]}"; do
      args+=("|sox /usr/share/sounds/alsa/${files[$i]}.wav -r 16000 -c 1 -b 16 -p remix - norm -3 pad $at 0")
      at=$((at + 5)); [ $at -ge 118 ] && break
    done
  done
  sox -m "${args[@]}" -r 16000 -c 1 -b 16 "$work/users.wav" trim 0 120 2>/dev/null
  sox -n -r 16000 -c 1 -b 16 "$work/floor.wav" synth 120 whitenoise vol 0.001
  for far in tts music; do
    for room in 40 200; do
      if [ $room = 40 ]; then
        sox "$work/$far.wav" "$work/echo.wav" pad 0.040 0 trim 0 120
      else
        sox "$work/$far.wav" "$work/echo2.wav" pad 0.200 0 trim 0 120 reverb 40 50 60 100 0 0
        sox "$work/echo2.wav" "$work/echo.wav" remix 1
      fi
      # The echo's level as it is (peaks -12 dBFS less the room), the user 10 dB under its rms.
      read -r ugain < <(/usr/bin/python3 - "$work/echo.wav" "$work/users.wav" <<'PY'
import sys, wave
import numpy as np
def load(p):
    w = wave.open(p)
    return np.frombuffer(w.readframes(w.getnframes()), dtype=np.int16).astype(float)
e, u = load(sys.argv[1]), load(sys.argv[2])
voiced = np.abs(u) > 100
print(np.sqrt(np.mean(e ** 2)) / np.sqrt(np.mean(u[voiced] ** 2)) * 10 ** (-10 / 20))
PY
)
      sox -v "$ugain" "$work/users.wav" "$work/user_scaled.wav"
      sox -m -v 1 "$work/echo.wav" -v 1 "$work/user_scaled.wav" -v 1 "$work/floor.wav" -b 16 \
        "$work/${far}_${room}_mic.wav" 2>/dev/null
      sox "$work/$far.wav" "$work/${far}_${room}_ref.wav"
    done
  done
  sox -m -v 0.3 "$work/users.wav" -v 1 "$work/floor.wav" -b 16 "$work/quiet_mic.wav"
  # Idle as the daemon is when nothing plays: the monitor runs and delivers digital silence.
  cp "$work/quiet_mic.wav" "$work/idle_mic.wav"
  /usr/bin/python3 - "$work/idle_ref.wav" <<'PY'
import sys, wave
w = wave.open(sys.argv[1], "wb")
w.setnchannels(1); w.setsampwidth(2); w.setframerate(16000)
w.writeframes(bytes(2 * 16000 * 120))
PY
  sox "$work/quiet_mic.wav" "$work/quiet_mic.wav" "$work/quiet_mic.wav" "$work/quiet_mic.wav" "$work/quiet_mic.wav" \
    "$work/long_mic.wav"
  for f in "$work"/*_mic.wav; do
    case "$f" in *long_mic.wav) continue ;; esac
    sox "$f" "${f%.wav}_30s.wav" trim 0 30
    r="${f%_mic.wav}_ref.wav"
    [ -f "$r" ] && sox "$r" "${r%.wav}_30s.wav" trim 0 30
  done
fi

# The stages' inclusive counts from one run: "name count" lines.
stages=(
  "chain|CaptureChain::process("
  "aligner|EchoAligner::process("
  "linear|LinearEchoCanceller::process(CaptureFrame"
  " speexdsp|speex_echo_cancellation"
  " fast filter|BlockEchoFilter::process("
  "cancellers|CancellerPair::process("
  "novelty|FarEndNovelty::process("
  "double talk|DoubleTalkDetector::process("
  "mute|EchoMute::process("
  "clean-up|CleanUp::process("
  "start gate|SpeechStartGate::process("
)
count() {  # replay mic [ref] -> "name count" lines
  local out="$work/cg.out" args=("$2" --processed "$work/p.wav")
  [ -n "${3:-}" ] && args+=(--reference "$3")
  valgrind --tool=callgrind --callgrind-out-file="$out" "$1" "${args[@]}" >/dev/null 2>&1
  local report
  report="$(callgrind_annotate --inclusive=yes --threshold=100 "$out" 2>/dev/null)"
  for s in "${stages[@]}"; do
    local name="${s%%|*}" pat="${s#*|}" n
    # A build without that stage (an older layout) shows "-".
    n="$( (grep -F -- "$pat" <<<"$report" || true) | head -n 1 | awk '{gsub(",", "", $1); print $1}')"
    echo "$name|${n:--}"
  done
}
frames_of() { python3 -c "import wave,sys; w=wave.open(sys.argv[1]); print(w.getnframes() // 160)" "$1"; }

for b in "${builds[@]}"; do
  echo "== $b"
  printf '%-14s' "M/frame"
  for input in tts_40 tts_200 music_40 music_200 quiet idle; do printf '%11s' "$input"; done
  echo
  declare -A first=() full=()
  for input in tts_40 tts_200 music_40 music_200 quiet idle; do
    ref="" ref30=""
    [ -f "$work/${input}_ref.wav" ] && ref="$work/${input}_ref.wav" && ref30="$work/${input}_ref_30s.wav"
    while IFS='|' read -r name n; do full[$input/$name]=$n; done < <(count "$b" "$work/${input}_mic.wav" "$ref")
    while IFS='|' read -r name n; do first[$input/$name]=$n; done < <(count "$b" "$work/${input}_mic_30s.wav" "$ref30")
  done
  f_full=$(frames_of "$work/quiet_mic.wav")
  f_first=$(frames_of "$work/quiet_mic_30s.wav")
  printf '%-14s' "chain, 0-30 s"
  for input in tts_40 tts_200 music_40 music_200 quiet idle; do
    python3 -c "
import sys
a, n = sys.argv[1:]
print('%11s' % '-' if a == '-' else '%11.2f' % (int(a) / int(n) / 1e6), end='')" "${first[$input/chain]}" "$f_first"
  done
  echo
  for s in "${stages[@]}"; do
    name="${s%%|*}"
    printf '%-14s' "$name"
    for input in tts_40 tts_200 music_40 music_200 quiet idle; do
      # From 30 s on; the quiet input (the same throughout) over all of it.
      if [ $input = quiet ]; then a=${full[$input/$name]}; z=0; n=$f_full
      else a=${full[$input/$name]}; z=${first[$input/$name]}; n=$((f_full - f_first)); fi
      python3 -c "
import sys
a, z, n = sys.argv[1:]
print('%11s' % '-' if '-' in (a, z) else '%11.2f' % ((int(a) - int(z)) / int(n) / 1e6), end='')" "$a" "$z" "$n"
    done
    echo
  done
  start=$(date +%s.%N)
  "$b" "$work/long_mic.wav" > /dev/null
  end=$(date +%s.%N)
  python3 -c "import sys; print('replay without a reference: %.0fx real time (10 min in %.2f s)' % (600 / (float(sys.argv[2]) - float(sys.argv[1])), float(sys.argv[2]) - float(sys.argv[1])))" "$start" "$end"
done
