#!/usr/bin/env bash
# The user heard over the assistant's own voice and music, scored by a real
# recognizer: commands spoken into a room over the far end's echo, run
# through olvarn-replay builds (the daemon's processing, offline), and what
# comes out recognized by pocketsphinx (en-us model, a grammar of the
# commands; the full language model for dictation).
#   bench/barge_in.sh REPLAY [REPLAY...]    (each an olvarn-replay binary)
#   BARGE_LEVELS="-10" bench/barge_in.sh ...  only those levels of the user under the echo
#   BARGE_ECHO_ONLY=1 bench/barge_in.sh ...    only the far end alone
#   BARGE_JOBS=8 bench/barge_in.sh ...          cases run at once (default: the CPUs less one)
#   BARGE_SETS=dictation bench/barge_in.sh ...  only those speaker sets (human, cards, espeak, dictation)
#   BARGE_KEEP=DIR bench/barge_in.sh ...        keeps each case's microphone, reference and streams there
# The commands are recorded human speech (alsa-utils' channel test voice:
# "front left", "rear center", ...) and two espeak-ng voices saying the
# same, and a second recorded speaker in a second domain with its own grammar
# (pocketsphinx-testdata's playing cards: "ten of clubs", ...); dictation is five sentences of a LibriVox reader (recorded human
# speech, from pocketsphinx-testdata), in two layouts. Far ends: espeak-ng sentences, and music from a
# recording (a track of Debian's asc-music). Rooms: a 40 ms path, and a
# 200 ms one with a reverberant tail (RT60 about 0.4 s), over a -60 dBFS
# floor; the user's words at -26 dBFS (a voice at arm's length from a USB
# microphone), the echo 0, 10 or 15 dB above them (at 15, the echo at -16 dBFS
# and the user at -31: louder, the far end's peaks clipped).
# Per build and case: commands recognized in the user's voice alone, the raw
# microphone, the clean microphone (--processed) and the echo-cancelled one
# (--echo-removed, olvarn-aec-mic); commands sent whole (a socket utterance,
# at the default settings, holding the command and recognized right; for the
# voice alone too), and commands covered (an utterance spanning 90 % of the
# command's voiced time, recognized or not); and the user kept in the clean
# and the echo-cancelled stream: the stream's projection on the user's own
# track against that track (dB), over what is left under it (dB: residual
# echo, and the voice changed by more than a filter can). Dictation: word
# error rate of the same streams, and the user kept. The far end alone: reduction (worst and median 5 s window from 10 s on) and the
# utterances it opened at aggressiveness 0.
# Installs pocketsphinx, pocketsphinx-en-us, pocketsphinx-testdata, alsa-utils,
# asc-music, libsox-fmt-mp3 and python3-numpy when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 1 ] || { awk 'NR > 1 && /^#/ {print; next} NR > 1 {exit}' "$0"; exit 2; }
. bench/barge_common.sh
barge_install pocketsphinx-testdata python3-numpy
# Repeatable: the same floor and dither on every run, so builds compare on one room.
sox() { command sox -R "$@"; }
builds=()
for r in "$@"; do builds+=("$(realpath "$r")"); done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
jobs_max="${BARGE_JOBS:-$(( $(nproc) > 1 ? $(nproc) - 1 : 1 ))}"

# Dictation: recorded sentences of one reader, up to 7.1 s each.
librivox=/usr/share/pocketsphinx/test/data/librivox
mapfile -t dictation_ids < "$librivox/fileids"
dictation=()
for id in "${dictation_ids[@]}"; do
  dictation+=("$(grep -F "($id)" "$librivox/transcription" | sed 's/^<s> //; s/ <\/s>.*$//')")
done
barge_grammar "$work/commands.gram"
barge_cards "$work"
mkdir -p "$work/users"
for i in "${!commands[@]}"; do
  sox "/usr/share/sounds/alsa/${files[$i]}.wav" -r 16000 -c 1 -b 16 "$work/users/human_$i.wav" remix - norm -3
  espeak-ng -v en-us+m3 -s 150 -w "$work/e1.wav" "${commands[$i]}"
  sox "$work/e1.wav" -r 16000 -c 1 -b 16 "$work/users/espeak_m_$i.wav" norm -3
  espeak-ng -v en-gb+f2 -s 150 -w "$work/e2.wav" "${commands[$i]}"
  sox "$work/e2.wav" -r 16000 -c 1 -b 16 "$work/users/espeak_f_$i.wav" norm -3
done
for i in "${!dictation[@]}"; do
  sox "$librivox/${dictation_ids[$i]}.wav" -r 16000 -c 1 -b 16 "$work/users/dictation_$i.wav" norm -3
done

# The far ends, 60 s each.
barge_far_ends "$work" 60 -12
sox -n -r 16000 -c 1 -b 16 "$work/none.wav" synth 60 sine 440 vol 0

cat > "$work/levels.py" <<'EOF'
import sys, wave, array, math
def active_rms(p):
    w = wave.open(p); a = array.array('h', w.readframes(w.getnframes()))
    frames = [a[i:i + 160] for i in range(0, len(a) - 159, 160)]
    e = [sum(x * x for x in f) / 160 for f in frames]
    loud = [v for v in e if v > (32768 * 10 ** (-50 / 20)) ** 2]
    return math.sqrt(sum(loud) / len(loud)) / 32768 if loud else 0.0
# The gains that put the user's words at -26 dBFS and the echo -`db` dB above them
# (`db`, the user against the echo, is 0 or negative); the echo at most at
# -16 dBFS, the user lower under a louder one: at -11 dBFS the far end's peaks
# clipped, and a clipped echo is one no linear filter can take out.
echo, user, db = active_rms(sys.argv[1]), active_rms(sys.argv[2]), float(sys.argv[3])
e = min(10 ** ((-26 - db) / 20), 10 ** (-16 / 20))
u = e * 10 ** (db / 20)
print(u / user, (e / echo) if echo > 0 else 0)
EOF
cat > "$work/wer.py" <<'EOF'
import sys
def wer(ref, hyp):
    r, h = ref.split(), hyp.split()
    d = list(range(len(h) + 1))
    for i in range(1, len(r) + 1):
        prev, d[0] = d[0], i
        for j in range(1, len(h) + 1):
            cur = min(d[j] + 1, d[j - 1] + 1, prev + (r[i - 1] != h[j - 1]))
            prev, d[j] = d[j], cur
    return d[len(h)], len(r)
errors = words = 0
for ref, hyp in zip(open(sys.argv[1]).read().splitlines(), open(sys.argv[2]).read().splitlines()):
    e, n = wer(ref, hyp); errors += e; words += n
print(f"{errors / max(words, 1):.2f}")
EOF
barge_scorers "$work"
# The user kept in a stream: over each command's (sentence's) voiced frames,
# the stream's projection on the user's own track (a least-squares filter of
# 2 ms either side of the stream's delay), against that track, in dB; and what
# is left over (residual echo, and the user's voice changed by more than a
# filter can: a suppressor chopping its onsets) under what was kept, in dB.
# Medians over the commands.
cat > "$work/kept.py" <<'EOF'
import sys, wave
import numpy as np
def load(p):
    w = wave.open(p)
    return np.frombuffer(w.readframes(w.getnframes()), np.int16).astype(float)
out, user = load(sys.argv[1]), load(sys.argv[2])
seconds = float(sys.argv[4])
# The stream's own delay (a tap lags the microphone once it has a reference,
# not before): where it matches the user best, within 100 ms.
n = 1 << int(np.ceil(np.log2(len(out) + len(user))))
xc = np.fft.irfft(np.fft.rfft(out, n) * np.conj(np.fft.rfft(user, n)), n)[:1600]
delay = int(np.argmax(np.abs(xc)))
user = np.concatenate([np.zeros(delay), user, np.zeros(len(out))])[:len(out)]
taps = 64
loud = (32768 * 10 ** (-50 / 20)) ** 2 * 160
kept, under = [], []
for line in open(sys.argv[3]):
    s0 = int((float(line.split()[0]) - 0.3) * 16000) + delay
    s1 = min(s0 + int(seconds * 16000), len(out) - taps)
    if s0 < taps or s1 - s0 < 16000: continue
    u = np.stack([user[s0 - j:s1 - j] for j in range(-taps // 2, taps // 2)], 1)
    fit = u @ np.linalg.lstsq(u, out[s0:s1], rcond=None)[0]
    frames = (s1 - s0) // 160
    energy = lambda x: np.sum(x[:frames * 160].reshape(frames, 160) ** 2, 1)
    voiced = energy(user[s0:s1]) > loud
    fe = energy(fit)[voiced].sum()
    kept.append(10 * np.log10((fe + 1) / (energy(user[s0:s1])[voiced].sum() + 1)))
    under.append(10 * np.log10((fe + 1) / (energy(out[s0:s1] - fit)[voiced].sum() + 1)))
print(f"{np.median(kept):+.1f}/{np.median(under):.0f}" if kept else "-")
EOF

# Dictation is scored twice, its sentences from 10 s and from 12 s (over
# other words and notes of the far end): one layout's word error rate moves
# by up to 0.07 with the stream shifted 6 ms, too much to tell builds apart.
dictating() { [ "${1%+2s}" = dictation ]; }

# What a speaker set says: its grammar's name, and the words of its i-th utterance.
domain() { [ "$1" = cards ] && echo cards || echo commands; }
said() {  # set i
  case "$1" in
    cards) echo "${cards[$2]}" ;;
    dictation*) echo "${dictation[$2]}" ;;
    *) echo "${commands[$2]}" ;;
  esac
}

# Where each user's words start (from 10 s, every 5 s; dictation every 10 s;
# the five cards twice), for scoring.
place_users() {  # dir speaker-set
  local d="$1" set="$2" at=10 args=()
  : > "$d/users.txt"
  if [ "$set" = cards ]; then
    for round in 1 2; do
      for i in "${!cards[@]}"; do
        args+=("|sox $work/users/cards_$i.wav -p pad $at 0"); echo "$at $i" >> "$d/users.txt"; at=$((at + 5))
      done
    done
  elif dictating "$set"; then
    [ "$set" = dictation+2s ] && at=12
    for i in "${!dictation[@]}"; do
      args+=("|sox $work/users/dictation_$i.wav -p pad $at 0"); echo "$at $i" >> "$d/users.txt"; at=$((at + 10))
    done
  else
    for i in "${!commands[@]}"; do
      for sp in $set; do
        args+=("|sox $work/users/${sp}_$i.wav -p pad $at 0"); echo "$at $i" >> "$d/users.txt"
        at=$((at + 5)); [ $at -ge 58 ] && break 2
      done
    done
  fi
  sox -m "${args[@]}" -r 16000 -c 1 -b 16 "$d/users.wav" trim 0 60 2>/dev/null
}

# The room's microphone: the far end's echo (a 40 ms or a 200 ms path with
# a tail), the user `db` under it, and a -60 dBFS floor.
room() {  # dir far.wav room db
  local d="$1" far="$2" kind="$3" db="$4"
  if [ "$kind" = 40 ]; then
    sox "$far" "$d/echo.wav" pad 0.040 0 trim 0 60
  else
    sox "$far" "$d/echo2.wav" pad 0.200 0 trim 0 60 reverb 40 50 60 100 0 0
    sox "$d/echo2.wav" "$d/echo.wav" remix 1
  fi
  read -r ugain egain < <(python3 "$work/levels.py" "$d/echo.wav" "$d/users.wav" "$db")
  sox -v "$ugain" "$d/users.wav" "$d/user_scaled.wav"
  sox -v "$egain" "$d/echo.wav" "$d/echo_scaled.wav" 2>/dev/null
  sox -n -r 16000 -c 1 -b 16 "$d/floor.wav" synth 60 whitenoise vol 0.001
  # -v 1 each: sox -m otherwise divides every input by their number.
  sox -m -v 1 "$d/echo_scaled.wav" -v 1 "$d/user_scaled.wav" -v 1 "$d/floor.wav" -b 16 "$d/mic.wav" 2>/dev/null
  sox -m -v 1 "$d/user_scaled.wav" -v 1 "$d/floor.wav" -b 16 "$d/alone.wav"
  sox -m -v 1 "$d/echo_scaled.wav" -v 1 "$d/floor.wav" -b 16 "$d/echo_alone.wav" 2>/dev/null
}

decode() {  # wav lm|grammar-name
  if [ "$2" = lm ]; then barge_decode "$1" lm; else barge_decode "$1" "$work/$2.gram"; fi
}

# Commands recognized in `wav` (each command's 4 s from its start), or for
# dictation the word error rate (each sentence's 8 s).
score() {  # dir wav offset_ms set
  local d="$1" wav="$2" off="$3" set="$4" n=0 len=4
  dictating "$set" && { len=8; : > "$d/hyp.txt"; : > "$d/ref.txt"; }
  while read -r at i; do
    sox "$wav" "$d/seg.wav" trim "$(python3 -c "print($at + $off / 1000.0 - 0.3)")" "$len" 2>/dev/null
    if dictating "$set"; then
      decode "$d/seg.wav" lm >> "$d/hyp.txt"; echo >> "$d/hyp.txt"; said dictation "$i" >> "$d/ref.txt"
    else
      [ "$(decode "$d/seg.wav" "$(domain "$set")")" = "$(said "$set" "$i")" ] && n=$((n + 1))
    fi
  done < "$d/users.txt"
  if dictating "$set"; then python3 "$work/wer.py" "$d/ref.txt" "$d/hyp.txt"; else echo "$n"; fi
}

# Commands the socket sent whole: an utterance that holds the command's
# time (from its pre-roll on) and that the recognizer gets right.
score_sent() {  # dir utterances.json set
  local d="$1" set="$3" n=0
  while read -r at i; do
    f=$(python3 "$work/sent_file.py" "$2" "$at")
    [ -n "$f" ] || continue
    [ "$(decode "$f" "$(domain "$set")")" = "$(said "$set" "$i")" ] && n=$((n + 1))
  done < "$d/users.txt"
  echo "$n"
}

# Commands an utterance covered: one utterance's audio (its pre-roll on) spans
# at least 90 % of the command's voiced time (first to last 10 ms frame of the
# user's own track within 30 dB of its loudest), recognized or not.
score_covered() {  # dir utterances.json tap_delay_ms
  python3 "$work/covered.py" "$2" "$1/users.txt" "$1/user_scaled.wav" "$3"
}

# The user kept in a stream, and what is left over under them (kept.py).
score_kept() {  # dir wav set
  local len=4; dictating "$3" && len=8
  # Debian's python3, which the python3-numpy package serves (another one may come first on PATH).
  /usr/bin/python3 "$work/kept.py" "$2" "$1/user_scaled.wav" "$1/users.txt" "$len"
}

run_case() {  # far room db set -> one line
  local far="$1" kind="$2" db="$3" set="$4" d
  d="$(mktemp -d "$work/case.XXXX")"
  place_users "$d" "$set"
  room "$d" "$work/$far.wav" "$kind" "$db"
  local total; total=$(wc -l < "$d/users.txt")
  local line ref=() ; [ "$far" != none ] && ref=(--reference "$work/$far.wav")
  if dictating "$set"; then
    line=$(printf '%-6s %-6s %-5s %-9s WER %5s %5s' "$far" "${kind}ms" "${db}dB" "$set" \
           "$(score "$d" "$d/alone.wav" 0 "$set")" "$(score "$d" "$d/mic.wav" 0 "$set")")
  else
    mkdir -p "$d/utt_alone"
    "${builds[0]}" --out "$d/utt_alone" --json "$d/alone.wav" > "$d/alone.json" 2>/dev/null
    line=$(printf '%-6s %-6s %-5s %-9s %3s/%-2s sent %2s cov %2s %3s/%-2s' "$far" "${kind}ms" "${db}dB" "${set%% *}" \
           "$(score "$d" "$d/alone.wav" 0 "$set")" "$total" "$(score_sent "$d" "$d/alone.json" "$set")" \
           "$(score_covered "$d" "$d/alone.json" 0)" \
           "$(score "$d" "$d/mic.wav" 0 "$set")" "$total")
  fi
  for r in "${builds[@]}"; do
    rm -rf "$d/utt" "$d/aec.wav"; mkdir -p "$d/utt"
    # A build from before olvarn-aec-mic has no such stream: its column is "-".
    local aec=(--echo-removed "$d/aec.wav")
    "$r" --help 2>&1 | grep -q -- --echo-removed || { aec=(); sox -n -r 16000 -c 1 -b 16 "$d/aec.wav" trim 0 0; }
    "$r" "${ref[@]}" --processed "$d/out.wav" "${aec[@]}" --out "$d/utt" --json "$d/mic.wav" \
      > "$d/utt.json" 2>/dev/null
    if dictating "$set"; then
      line+=$(printf ' | %5s %5s kept %s %s' "$(score "$d" "$d/out.wav" 13 "$set")" "$(score "$d" "$d/aec.wav" 7 "$set")" \
              "$(score_kept "$d" "$d/out.wav" "$set")" "$(score_kept "$d" "$d/aec.wav" "$set")")
    else
      line+=$(printf ' | %3s/%-2s %3s/%-2s sent %2s cov %2s' "$(score "$d" "$d/out.wav" 13 "$set")" "$total" \
              "$(score "$d" "$d/aec.wav" 7 "$set")" "$total" "$(score_sent "$d" "$d/utt.json" "$set")" \
              "$(score_covered "$d" "$d/utt.json" 13)")
      line+=$(printf ' kept %s %s' "$(score_kept "$d" "$d/out.wav" "$set")" "$(score_kept "$d" "$d/aec.wav" "$set")")
    fi
  done
  echo "$line"
  if [ -n "${BARGE_KEEP:-}" ]; then
    mkdir -p "$BARGE_KEEP"; rm -rf "$BARGE_KEEP/${far}_${kind}_${db}_${set// /_}"; cp "$work/$far.wav" "$d/far.wav"
    mv "$d" "$BARGE_KEEP/${far}_${kind}_${db}_${set// /_}"
  fi
  rm -rf "$d"
}

echo_case() {  # far room -> one line
  local far="$1" kind="$2" d
  d="$(mktemp -d "$work/case.XXXX")"
  # The echo as loud as in the commands' rooms with the user 10 dB under it.
  place_users "$d" human
  room "$d" "$work/$far.wav" "$kind" -10
  local line; line=$(printf '%-6s %-6s' "$far" "${kind}ms")
  for r in "${builds[@]}"; do
    opened=$("$r" --reference "$work/$far.wav" --aggressiveness 0 --json --processed "$d/out.wav" \
             "$d/echo_alone.wav" 2>/dev/null | grep -c '"discarded":false' || true)
    line+=$(printf ' | %11s dB, %s opened' "$(python3 "$work/reduction.py" "$d/echo_alone.wav" "$d/out.wav")" "$opened")
  done
  echo "$line"
  rm -rf "$d"
}

sets=()
for s in ${BARGE_SETS:-human cards espeak dictation}; do
  case "$s" in
    espeak) sets+=("espeak_m espeak_f") ;;
    dictation) sets+=(dictation dictation+2s) ;;
    human|cards) sets+=("$s") ;;
    *) echo "BARGE_SETS: no speaker set '$s' (human, cards, espeak, dictation)" >&2; exit 2 ;;
  esac
done
mkdir -p "$work/lines"
k=0
if [ -z "${BARGE_ECHO_ONLY:-}" ]; then
  for far in tts music; do
    for kind in 40 200; do
      for db in ${BARGE_LEVELS:-0 -10 -15}; do
        for set in "${sets[@]}"; do
          dictating "$set" && [ "$db" != -10 ] && continue
          k=$((k + 1)); barge_throttle
          run_case "$far" "$kind" "$db" "$set" > "$work/lines/$(printf %03d $k)" &
        done
      done
    done
  done
  for set in "${sets[@]}"; do
    k=$((k + 1)); barge_throttle
    run_case none 40 0 "$set" > "$work/lines/$(printf %03d $k)" &
  done
fi
for far in tts music; do
  for kind in 40 200; do
    k=$((k + 1)); barge_throttle
    echo_case "$far" "$kind" > "$work/lines/echo_$(printf %03d $k)" &
  done
done
wait

if [ -z "${BARGE_ECHO_ONLY:-}" ]; then
  printf '%-6s %-6s %-5s %-9s %-13s %-6s %s\n' far room echo speakers "alone, sent" raw \
    "| per build: clean, aec, sent, covered, kept clean aec (dictation: WER alone raw | clean aec, kept clean aec)"
  cat "$work"/lines/[0-9]*
  echo
fi
printf '%-6s %-6s %s\n' far room "| per build: reduction worst/median dB, utterances opened at aggressiveness 0"
cat "$work"/lines/echo_*
