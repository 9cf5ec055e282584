#!/usr/bin/env bash
# A quiet voice from across the room, from the first command after start,
# scored by a real recognizer: recorded commands at -26 to -46 dBFS at the
# microphone, run through olvarn-replay builds (the daemon's processing,
# offline, at the default settings), what comes out recognized by
# pocketsphinx (en-us model, a grammar of the commands).
#   bench/far_field.sh REPLAY [REPLAY...]      (each an olvarn-replay binary)
#   FAR_LEVELS="-36 -41" ...   only those voice levels (default -26 -31 -36 -41 -46)
#   FAR_SETS=cards ...         only those speaker sets (human, cards)
#   FAR_BEDS="quiet fan-45" ...  only those beds (quiet, fan-50, fan-45, answer, music;
#                              music-30min on request: half an hour of music, a command every 20 s)
#   FAR_NOISE_ONLY=1 ...       only the noise alone
#   FAR_JOBS=8 ...             cases run at once (default: the CPUs less one)
#   FAR_KEEP=DIR ...           keeps each case's microphone, streams and utterances there
# The speakers: alsa-utils' recorded voice saying the eight channel names, and
# pocketsphinx-testdata's second speaker saying five playing cards twice, a
# command every 4 s from 2 s after start. Rooms: dry (40), and a reverberant
# one (200: the voice with a tail of RT60 about 0.4 s, as the far end's in the
# barge-in bench). Beds, each over a -60 dBFS floor: quiet; a fan (steady
# low-frequency noise, brown noise under 500 Hz) at -50 or -45 dBFS rms; the
# assistant's answer (a TTS sentence, the command 1 s after it ends, its echo
# at -16 dBFS as in the barge-in bench); music throughout at the same level;
# and, asked for by name, half an hour of that music with a command every 20 s
# from 10 s (the speaker's commands over and over), as commands come in life.
# The voice's level is its rms over its own frames within 40 dB of its
# loudest (the level a meter shows while one speaks), taken at the
# microphone, after the room.
# Per case: commands recognized in the voice alone (the microphone without
# any echo, unprocessed); per build: commands opened (an utterance covering
# 90 % of the command), sent whole (an utterance holding it that the
# recognizer gets right), recognized in the clean microphone (--processed),
# the first command not opened, and stray utterances (holding no command: the
# echo's or the noise's). The noise alone: the fan at -50, -45 and
# -40 dBFS rms for 10 minutes, utterances opened at each aggressiveness; with
# music-30min, the half hour's music alone in each room: the echo taken out
# (worst and median 5 s window) and utterances opened.
# Installs what bench/barge_in.sh does when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 1 ] || { awk 'NR > 1 && /^#/ {print; next} NR > 1 {exit}' "$0"; exit 2; }
. bench/barge_common.sh
barge_install pocketsphinx-testdata python3-numpy
# Repeatable: the same floor, fan and dither on every run.
sox() { command sox -R "$@"; }
builds=()
for r in "$@"; do builds+=("$(realpath "$r")"); done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
jobs_max="${FAR_JOBS:-$(( $(nproc) > 1 ? $(nproc) - 1 : 1 ))}"

barge_grammar "$work/commands.gram"
barge_scorers "$work"
barge_cards "$work"
mkdir -p "$work/users"
for i in "${!commands[@]}"; do
  sox "/usr/share/sounds/alsa/${files[$i]}.wav" -r 16000 -c 1 -b 16 "$work/users/human_$i.wav" remix - norm -3
done
barge_far_ends "$work" 80 -12
# The assistant's answer: one short sentence, said before every command.
espeak-ng -v en-gb -s 160 -w "$work/answer_raw.wav" "It is twenty degrees and sunny."
sox "$work/answer_raw.wav" -r 16000 -c 1 -b 16 "$work/answer1.wav" norm -12
answer_s=$(soxi -D "$work/answer1.wav")

# The gain that puts a track's level (rms over its frames within 40 dB of
# its loudest) at `dbfs`.
cat > "$work/gain.py" <<'EOF'
import sys, wave, array, math
w = wave.open(sys.argv[1]); a = array.array('h', w.readframes(w.getnframes()))
e = [sum(x * x for x in a[i:i + 160]) / 160 for i in range(0, len(a) - 159, 160)]
top = max(e)
loud = [v for v in e if v > top * 1e-4]
print(10 ** (float(sys.argv[2]) / 20) * 32768 / math.sqrt(sum(loud) / len(loud)))
EOF

# What a speaker set says.
domain() { [ "$1" = cards ] && echo cards || echo commands; }
said() { if [ "$1" = cards ]; then echo "${cards[$2]}"; else echo "${commands[$2]}"; fi; }
count() { if [ "$1" = cards ]; then echo $((2 * ${#cards[@]})); else echo "${#commands[@]}"; fi; }

# The user's track, and users.txt (start and index of each command): every
# 4 s from 2 s; after an answer, 1 s after it ends (the answers in far.wav).
place_users() {  # dir set bed
  local d="$1" set="$2" bed="$3" args=() fargs=() n k i at
  n=$(count "$set")
  [ "$bed" = music-30min ] && n=90
  : > "$d/users.txt"
  for ((k = 0; k < n; k++)); do
    i=$k; [ "$set" = cards ] && i=$((k % ${#cards[@]}))
    [ "$bed" = music-30min ] && [ "$set" != cards ] && i=$((k % ${#commands[@]}))
    if [ "$bed" = music-30min ]; then
      at=$((10 + 20 * k))
    elif [ "$bed" = answer ]; then
      local a; a=$(python3 -c "print(round(1 + $k * ($answer_s + 4), 2))")
      fargs+=("|sox $work/answer1.wav -p pad $a 0")
      at=$(python3 -c "print(round($a + $answer_s + 1, 2))")
    else
      at=$((2 + 4 * k))
    fi
    args+=("|sox $work/users/${set}_$i.wav -p pad $at 0"); echo "$at $i" >> "$d/users.txt"
  done
  local secs; secs=$(python3 -c "print(int($at) + 4)")
  echo "$secs" > "$d/seconds"
  sox -m "${args[@]}" -r 16000 -c 1 -b 16 "$d/users.wav" pad 0 4 trim 0 "$secs" 2>/dev/null
  case "$bed" in
    answer) sox -m "${fargs[@]}" -r 16000 -c 1 -b 16 "$d/far.wav" pad 0 4 trim 0 "$secs" 2>/dev/null ;;
    music) sox "$work/music.wav" "$d/far.wav" trim 0 "$secs" ;;
    music-30min)
      local track_s; track_s=$(soxi -D "$work/music.wav")
      sox "$work/music.wav" "$d/far.wav" repeat "$(python3 -c "print(int($secs / $track_s) + 1)")" trim 0 "$secs" ;;
  esac
}

# The microphone: the user through the room at `level`, the far end's echo
# (40 ms, or 200 ms with a tail) at -16 dBFS, the fan, and the floor.
room() {  # dir room level bed
  local d="$1" kind="$2" level="$3" bed="$4" secs parts=()
  secs=$(cat "$d/seconds")
  if [ "$kind" = 40 ]; then
    cp "$d/users.wav" "$d/voice.wav"
  else
    sox "$d/users.wav" "$d/voice2.wav" reverb 40 50 60 100 0 0
    sox "$d/voice2.wav" "$d/voice.wav" remix 1 trim 0 "$secs"
  fi
  sox -v "$(python3 "$work/gain.py" "$d/voice.wav" "$level")" "$d/voice.wav" "$d/user_scaled.wav"
  sox -n -r 16000 -c 1 -b 16 "$d/floor.wav" synth "$secs" whitenoise vol 0.001
  parts=(-v 1 "$d/user_scaled.wav" -v 1 "$d/floor.wav")
  case "$bed" in
    fan-*)
      sox -n -r 16000 -c 1 -b 16 "$d/fan1.wav" synth "$secs" brownnoise lowpass 500
      sox -v "$(fan_gain "$d/fan1.wav" "${bed#fan}")" "$d/fan1.wav" "$d/fan.wav"
      parts+=(-v 1 "$d/fan.wav") ;;
    answer|music*)
      if [ "$kind" = 40 ]; then
        sox "$d/far.wav" "$d/echo.wav" pad 0.040 0 trim 0 "$secs"
      else
        sox "$d/far.wav" "$d/echo2.wav" pad 0.200 0 trim 0 "$secs" reverb 40 50 60 100 0 0
        sox "$d/echo2.wav" "$d/echo.wav" remix 1
      fi
      sox -v "$(python3 "$work/gain.py" "$d/echo.wav" -16)" "$d/echo.wav" "$d/echo_scaled.wav" 2>/dev/null
      parts+=(-v 1 "$d/echo_scaled.wav") ;;
  esac
  # -v 1 each: sox -m otherwise divides every input by their number.
  sox -m "${parts[@]}" -b 16 "$d/mic.wav" 2>/dev/null
  local alone=(-v 1 "$d/user_scaled.wav" -v 1 "$d/floor.wav")
  [ -f "$d/fan.wav" ] && alone+=(-v 1 "$d/fan.wav")
  sox -m "${alone[@]}" -b 16 "$d/alone.wav" 2>/dev/null
}

# A steady noise's gain to `dbfs` rms over the whole track.
fan_gain() {  # wav dbfs
  python3 - "$1" "$2" <<'EOF'
import sys, wave, array, math
w = wave.open(sys.argv[1]); a = array.array('h', w.readframes(w.getnframes()))
print(10 ** (float(sys.argv[2]) / 20) * 32768 / math.sqrt(sum(x * x for x in a) / len(a)))
EOF
}

decode() { barge_decode "$1" "$work/$2.gram"; }

# Commands recognized in `wav` (each command's 3.5 s from 0.3 s before it).
score() {  # dir wav offset_ms set
  local d="$1" wav="$2" off="$3" set="$4" n=0 at i
  while read -r at i; do
    sox "$wav" "$d/seg.wav" trim "$(python3 -c "print($at + $off / 1000.0 - 0.3)")" 3.5 2>/dev/null
    [ "$(decode "$d/seg.wav" "$(domain "$set")")" = "$(said "$set" "$i")" ] && n=$((n + 1))
  done < "$d/users.txt"
  echo "$n"
}

score_sent() {  # dir utterances.json set
  local d="$1" set="$3" n=0 at i f
  while read -r at i; do
    f=$(python3 "$work/sent_file.py" "$2" "$at")
    [ -n "$f" ] || continue
    [ "$(decode "$f" "$(domain "$set")")" = "$(said "$set" "$i")" ] && n=$((n + 1))
  done < "$d/users.txt"
  echo "$n"
}

# Commands opened and the first one missed (its number, from 1; "-": none).
score_opened() {  # dir utterances.json tap_delay_ms
  local each k=0 first=- opened=0 v
  each=$(python3 "$work/covered.py" "$2" "$1/users.txt" "$1/user_scaled.wav" "$3" --each)
  for v in $each; do
    k=$((k + 1))
    if [ "$v" = 1 ]; then opened=$((opened + 1)); elif [ "$first" = - ]; then first=$k; fi
  done
  echo "$opened $first"
}

run_case() {  # bed room level set -> one line
  local bed="$1" kind="$2" level="$3" set="$4" d total ref=() r line opened first
  d="$(mktemp -d "$work/case.XXXX")"
  place_users "$d" "$set" "$bed"
  room "$d" "$kind" "$level" "$bed"
  total=$(wc -l < "$d/users.txt")
  [ -f "$d/far.wav" ] && ref=(--reference "$d/far.wav")
  line=$(printf '%-7s %-6s %-5s %-6s %3s/%-2s' "$bed" "${kind}ms" "$level" "$set" \
         "$(score "$d" "$d/alone.wav" 0 "$set")" "$total")
  for r in "${builds[@]}"; do
    rm -rf "$d/utt"; mkdir -p "$d/utt"
    "$r" "${ref[@]}" --processed "$d/out.wav" --out "$d/utt" --json "$d/mic.wav" > "$d/utt.json" 2>/dev/null
    read -r opened first < <(score_opened "$d" "$d/utt.json" 13)
    line+=$(printf ' | opened %2s sent %2s clean %2s first missed %2s stray %s' "$opened" \
            "$(score_sent "$d" "$d/utt.json" "$set")" "$(score "$d" "$d/out.wav" 13 "$set")" "$first" \
            "$(python3 "$work/stray.py" "$d/utt.json" "$d/users.txt")")
  done
  echo "$line"
  if [ -n "${FAR_KEEP:-}" ]; then mkdir -p "$FAR_KEEP"; rm -rf "$FAR_KEEP/${bed}_${kind}_${level}_$set"; mv "$d" "$FAR_KEEP/${bed}_${kind}_${level}_$set"; fi
  rm -rf "$d"
}

noise_case() {  # dbfs -> one line
  local db="$1" d r a line
  d="$(mktemp -d "$work/case.XXXX")"
  sox -n -r 16000 -c 1 -b 16 "$d/fan1.wav" synth 600 brownnoise lowpass 500
  sox -v "$(fan_gain "$d/fan1.wav" "$db")" "$d/fan1.wav" "$d/fan.wav"
  sox -n -r 16000 -c 1 -b 16 "$d/floor.wav" synth 600 whitenoise vol 0.001
  sox -m -v 1 "$d/fan.wav" -v 1 "$d/floor.wav" -b 16 "$d/mic.wav"
  line=$(printf 'fan %4s dBFS rms, 10 min' "$db")
  for r in "${builds[@]}"; do
    line+=" |"
    for a in 0 1 2 3; do
      line+=" $("$r" --aggressiveness "$a" --json "$d/mic.wav" 2>/dev/null | grep -c '"discarded":false' || true)"
    done
  done
  echo "$line"
  rm -rf "$d"
}

# The half hour's music alone (the microphone without the user): the echo
# taken out (worst and median 5 s window from 10 s, at the default
# settings), and utterances opened at aggressiveness 0 and 3.
echo_case() {  # room -> one line
  local kind="$1" d r line
  d="$(mktemp -d "$work/case.XXXX")"
  place_users "$d" human music-30min
  room "$d" "$kind" -26 music-30min
  sox -m -v 1 "$d/echo_scaled.wav" -v 1 "$d/floor.wav" -b 16 "$d/echo_alone.wav" 2>/dev/null
  line=$(printf 'music, half an hour, %3s ms' "$kind")
  for r in "${builds[@]}"; do
    # The default aggressiveness's run gives the stream as well.
    "$r" --reference "$d/far.wav" --aggressiveness 3 --json --processed "$d/out.wav" "$d/echo_alone.wav" \
      > "$d/at3.json" 2>/dev/null
    line+=$(printf ' | %11s dB, %s and %s opened' "$(python3 "$work/reduction.py" "$d/echo_alone.wav" "$d/out.wav")" \
            "$("$r" --reference "$d/far.wav" --aggressiveness 0 --json "$d/echo_alone.wav" 2>/dev/null | grep -c '"discarded":false' || true)" \
            "$(grep -c '"discarded":false' "$d/at3.json" || true)")
  done
  echo "$line"
  rm -rf "$d"
}

mkdir -p "$work/lines"
k=0
if [ -z "${FAR_NOISE_ONLY:-}" ]; then
  for bed in ${FAR_BEDS:-quiet fan-50 fan-45 answer music}; do
    for kind in 40 200; do
      for level in ${FAR_LEVELS:--26 -31 -36 -41 -46}; do
        for set in ${FAR_SETS:-human cards}; do
          k=$((k + 1)); barge_throttle
          run_case "$bed" "$kind" "$level" "$set" > "$work/lines/$(printf %03d $k)" &
        done
      done
    done
  done
fi
for db in -50 -45 -40; do
  k=$((k + 1)); barge_throttle
  noise_case "$db" > "$work/lines/noise_$(printf %03d $k)" &
done
if [[ " ${FAR_BEDS:-} " == *" music-30min "* ]] && [ -z "${FAR_NOISE_ONLY:-}" ]; then
  for kind in 40 200; do
    k=$((k + 1)); barge_throttle
    echo_case "$kind" > "$work/lines/echo_$(printf %03d $k)" &
  done
fi
wait

if [ -z "${FAR_NOISE_ONLY:-}" ]; then
  printf '%-7s %-6s %-5s %-6s %-6s %s\n' bed room voice set alone "| per build: commands opened, sent whole, recognized in the clean microphone, the first missed, utterances holding no command"
  cat "$work"/lines/[0-9]*
  echo
fi
printf '%s\n' "the noise alone | per build: utterances opened at aggressiveness 0 1 2 3"
cat "$work"/lines/noise_*
if compgen -G "$work/lines/echo_*" > /dev/null; then
  echo
  printf '%s\n' "the echo alone | per build: worst/median 5 s window, utterances opened at aggressiveness 0 and 3"
  cat "$work"/lines/echo_*
fi
