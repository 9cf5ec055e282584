#!/usr/bin/env bash
# The user heard over the assistant's own voice and music, scored by a real
# recognizer: commands spoken into a room over the far end's echo, run
# through olvarn-replay builds (the daemon's processing, offline), and what
# comes out recognized by pocketsphinx (en-us model, a grammar of the
# commands).
#   bench/barge_in.sh REPLAY [REPLAY...]    (each an olvarn-replay binary)
#   BARGE_LEVELS="-10" bench/barge_in.sh ...  only those levels of the user under the echo
#   BARGE_ECHO_ONLY=1 bench/barge_in.sh ...    only the far end alone
# The commands are recorded human speech (alsa-utils' channel test voice:
# "front left", "rear center", ...) and two espeak-ng voices saying the
# same. Far ends: espeak-ng sentences, and music from a recording (a track
# of Debian's asc-music). Rooms: a 40 ms path, and a 200 ms one with a
# reverberant tail (RT60 about 0.3 s), over a -60 dBFS floor; the user 0,
# 10 and 15 dB under the echo. Per build and case: commands recognized in
# the user's voice alone, the raw microphone and the processed output;
# commands sent whole (a socket utterance the recognizer gets right); and
# the far end alone: its reduction and the utterances it opened at
# aggressiveness 0.
# Installs pocketsphinx, pocketsphinx-en-us, alsa-utils, asc-music and libsox-fmt-mp3
# when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 1 ] || { awk 'NR > 1 && /^#/ {print; next} NR > 1 {exit}' "$0"; exit 2; }
need=()
for p in pocketsphinx pocketsphinx-en-us alsa-utils asc-music libsox-fmt-mp3 sox espeak-ng; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${need[@]}" >/dev/null
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
model=/usr/share/pocketsphinx/model/en-us

# The commands, each with a second of quiet before and after.
commands=("front left" "front right" "front center" "rear left" "rear right" "rear center" "side left" "side right")
files=(Front_Left Front_Right Front_Center Rear_Left Rear_Right Rear_Center Side_Left Side_Right)
{
  echo "#JSGF V1.0;"
  echo "grammar commands;"
  printf 'public <command> = '
  printf '%s | ' "${commands[@]:0:7}"
  echo "${commands[7]};"
} > "$work/commands.gram"
mkdir -p "$work/users"
for i in "${!commands[@]}"; do
  sox "/usr/share/sounds/alsa/${files[$i]}.wav" -r 16000 -c 1 -b 16 "$work/users/human_$i.wav" remix - norm -3
  espeak-ng -v en-us+m3 -s 150 -w "$work/e1.wav" "${commands[$i]}"
  sox "$work/e1.wav" -r 16000 -c 1 -b 16 "$work/users/espeak_m_$i.wav" norm -3
  espeak-ng -v en-gb+f2 -s 150 -w "$work/e2.wav" "${commands[$i]}"
  sox "$work/e2.wav" -r 16000 -c 1 -b 16 "$work/users/espeak_f_$i.wav" norm -3
done

# The far ends, 60 s each at -12 dBFS.
espeak-ng -v en-gb -s 160 -w "$work/tts_raw.wav" \
  "Here is the weather for today. Cloudy in the morning with a chance of rain later on, \
   clearing in the evening. Tomorrow will be sunny and warmer, with highs around twenty degrees. \
   In the news, the city council approved the new park by the river, and the library opens late on Thursdays. \
   Your next meeting is at three o'clock. Traffic on the ring road is heavy near the bridge."
sox "$work/tts_raw.wav" -r 16000 -c 1 -b 16 "$work/tts1.wav" norm -12
sox "$work/tts1.wav" "$work/tts1.wav" "$work/tts1.wav" "$work/tts1.wav" "$work/tts.wav" trim 0 60
track=/usr/share/games/asc/music/machine_wars.mp3
sox "$track" -r 16000 -c 1 -b 16 "$work/music.wav" remix - trim 0 60 norm -12

# A command every 5 s from 10 s on (the first 10 s let the canceller converge),
# each speaker in turn: where each starts, for scoring.
place_users() {  # speaker-set -> users.wav, users.txt (start_s index)
  local set="$1" at=10 k=0 args=()
  : > "$work/users.txt"
  for i in "${!commands[@]}"; do
    for sp in $set; do
      args+=("|sox $work/users/${sp}_$i.wav -p pad $at 0")
      echo "$at $i" >> "$work/users.txt"
      at=$((at + 5)); k=$((k + 1))
      [ $at -ge 58 ] && break 2
    done
  done
  sox -m -n "${args[@]}" -r 16000 -c 1 -b 16 "$work/users.wav" trim 0 60 2>/dev/null ||
    sox -m "${args[@]}" -r 16000 -c 1 -b 16 "$work/users.wav" trim 0 60
}

# The room's microphone: the far end's echo (a 40 ms or a 200 ms path with
# a tail), the user `db` under it, and a -60 dBFS floor.
room() {  # far.wav room db -> mic.wav, echo.wav
  local far="$1" kind="$2" db="$3"
  if [ "$kind" = 40 ]; then
    sox "$far" "$work/echo.wav" pad 0.040 0 trim 0 60 vol 0.7
  else
    sox "$far" "$work/echo.wav" pad 0.200 0 trim 0 60 vol 0.7 reverb 40 50 60 100 0 0
    sox "$work/echo.wav" "$work/echo1.wav" remix 1; mv "$work/echo1.wav" "$work/echo.wav"
  fi
  # The user's level against the echo's, each over its own sounding frames.
  local gain
  gain=$(python3 - "$work/echo.wav" "$work/users.wav" "$db" <<'EOF2'
import sys, wave, array, math
def active_rms(p):
    w = wave.open(p); a = array.array('h', w.readframes(w.getnframes()))
    frames = [a[i:i + 160] for i in range(0, len(a) - 159, 160)]
    e = [sum(x * x for x in f) / 160 for f in frames]
    loud = [v for v in e if v > (32768 * 10 ** (-50 / 20)) ** 2]
    return math.sqrt(sum(loud) / len(loud)) if loud else 1.0
print(active_rms(sys.argv[1]) / active_rms(sys.argv[2]) * 10 ** (float(sys.argv[3]) / 20))
EOF2
)
  sox "$work/users.wav" "$work/user_scaled.wav" vol "$gain"
  sox -n -r 16000 -c 1 -b 16 "$work/floor.wav" synth 60 whitenoise vol 0.001
  sox -m "$work/echo.wav" "$work/user_scaled.wav" "$work/floor.wav" -b 16 "$work/mic.wav"
  sox -m "$work/user_scaled.wav" "$work/floor.wav" -b 16 "$work/alone.wav"
}

# Commands recognized in `wav`: each command's 4 s from its start, decoded
# against the grammar.
score() {  # wav offset_ms -> count
  local wav="$1" off="$2" n=0
  while read -r at i; do
    sox "$wav" "$work/seg.wav" trim "$(python3 -c "print($at + $off / 1000.0 - 0.3)")" 4 2>/dev/null
    got=$(pocketsphinx_continuous -infile "$work/seg.wav" -hmm "$model/en-us" -dict "$model/cmudict-en-us.dict" \
          -jsgf "$work/commands.gram" -logfn /dev/null 2>/dev/null | tr -s ' ' | sed 's/^ //;s/ $//' | tail -n 1)
    [ "$got" = "${commands[$i]}" ] && n=$((n + 1))
  done < "$work/users.txt"
  echo "$n"
}

# Commands the socket sent whole: an utterance that holds the command's
# time (from its pre-roll on) and that the recognizer gets right.
score_sent() {
  local n=0
  while read -r at i; do
    f=$(python3 - "$work/utt.json" "$at" <<'EOF2'
import json, sys
at = float(sys.argv[2])
for line in open(sys.argv[1]):
    u = json.loads(line)
    if u.get("discarded") or "file" not in u: continue
    if u["start_s"] - 0.3 <= at + 0.4 and u["end_s"] >= at + 1.2: print(u["file"]); break
EOF2
)
    [ -n "$f" ] || continue
    got=$(pocketsphinx_continuous -infile "$f" -hmm "$model/en-us" -dict "$model/cmudict-en-us.dict" \
          -jsgf "$work/commands.gram" -logfn /dev/null 2>/dev/null | tr -s ' ' | sed 's/^ //;s/ $//' | tail -n 1)
    [ "$got" = "${commands[$i]}" ] && n=$((n + 1))
  done < "$work/users.txt"
  echo "$n"
}

printf '%-8s %-6s %-5s %-9s %6s %6s %s\n' far room user speakers alone raw "processed, and sent whole (per build)"
if [ -z "${BARGE_ECHO_ONLY:-}" ]; then
for far in tts music; do
  for kind in 40 200; do
    for db in ${BARGE_LEVELS:-0 -10 -15}; do
      for set in human "espeak_m espeak_f"; do
        place_users "$set"
        room "$work/$far.wav" "$kind" "$db"
        total=$(wc -l < "$work/users.txt")
        line=$(printf '%-8s %-6s %-5s %-9s %3s/%-2s %3s/%-2s' "$far" "${kind}ms" "${db}dB" "${set%% *}" \
               "$(score "$work/alone.wav" 0)" "$total" "$(score "$work/mic.wav" 0)" "$total")
        for r in "$@"; do
          rm -rf "$work/utt"; mkdir -p "$work/utt"
          "$r" --reference "$work/$far.wav" --processed "$work/out.wav" --out "$work/utt" --json "$work/mic.wav" \
            > "$work/utt.json" 2>/dev/null
          line+=$(printf ' %3s/%-2s sent %3s' "$(score "$work/out.wav" 13)" "$total" "$(score_sent)")
        done
        echo "$line"
      done
    done
  done
done
fi

# The far end alone: its reduction (from 10 s on) and the utterances it
# opened at the most sensitive setting.
cat > "$work/reduction.py" <<'EOF'
import sys, wave, array, math
def load(p):
    w = wave.open(p)
    return array.array('h', w.readframes(w.getnframes()))
m, o = load(sys.argv[1]), load(sys.argv[2])
n = min(len(m), len(o))
s = 160000
em = sum(x * x for x in m[s:n]) + 1
eo = sum(x * x for x in o[s:n]) + 1
print(f"{10 * math.log10(em / eo):.1f}")
EOF
echo
printf '%-8s %-6s %s\n' far room "per build: reduction dB, utterances opened"
for far in tts music; do
  for kind in 40 200; do
    : > "$work/users.txt"
    sox -n -r 16000 -c 1 -b 16 "$work/users.wav" synth 60 sine 440 vol 0
    room "$work/$far.wav" "$kind" -100 2>/dev/null || true
    sox -m "$work/echo.wav" "$work/floor.wav" -b 16 "$work/mic.wav"
    line=$(printf '%-8s %-6s' "$far" "${kind}ms")
    for r in "$@"; do
      opened=$("$r" --reference "$work/$far.wav" --aggressiveness 0 --json --processed "$work/out.wav" \
               "$work/mic.wav" 2>/dev/null | grep -c '"discarded":false' || true)
      red=$(python3 "$work/reduction.py" "$work/mic.wav" "$work/out.wav")
      line+=$(printf '  %5s dB, %s opened' "$red" "$opened")
    done
    echo "$line"
  done
done
