# What the two barge-in benches share (sourced): the packages they need, the
# commands and their grammar, the recognizer, and the far ends.
#   barge_install [PACKAGE...]     installs those and the recognizer's when missing
#   barge_grammar FILE             the JSGF grammar of the commands
#   barge_decode WAV GRAMMAR|lm    what pocketsphinx hears, on one line
#   barge_far_ends DIR SECONDS PEAK_DBFS   DIR/tts.wav and DIR/music.wav
#   barge_scorers DIR              the scorers the offline benches share (below)
#   barge_cards DIR                the second speaker's playing cards: DIR/cards.gram, the
#                                  arrays cards_ids and cards, DIR/users/cards_I.wav
#   barge_throttle                 waits while $jobs_max background jobs run
barge_model=/usr/share/pocketsphinx/model/en-us
commands=("front left" "front right" "front center" "rear left" "rear right" "rear center" "side left" "side right")
# alsa-utils' recordings of them (/usr/share/sounds/alsa).
files=(Front_Left Front_Right Front_Center Rear_Left Rear_Right Rear_Center Side_Left Side_Right)

barge_install() {
  local need=() p
  for p in pocketsphinx pocketsphinx-en-us alsa-utils asc-music libsox-fmt-mp3 sox espeak-ng "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
  done
  [ ${#need[@]} -eq 0 ] && return 0
  local sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${need[@]}" >/dev/null
}

barge_grammar() {
  {
    echo "#JSGF V1.0;"
    echo "grammar commands;"
    printf 'public <command> = '
    printf '%s | ' "${commands[@]:0:7}"
    echo "${commands[7]};"
  } > "$1"
}

barge_decode() {
  if [ "$2" = lm ]; then
    pocketsphinx_continuous -infile "$1" -hmm "$barge_model/en-us" -dict "$barge_model/cmudict-en-us.dict" \
      -lm "$barge_model/en-us.lm.bin" -logfn /dev/null 2>/dev/null
  else
    pocketsphinx_continuous -infile "$1" -hmm "$barge_model/en-us" -dict "$barge_model/cmudict-en-us.dict" \
      -jsgf "$2" -logfn /dev/null 2>/dev/null
  fi | tr -s ' \n' '  ' | sed 's/^ //;s/ $//'
}

# A weather-and-news TTS read by espeak-ng, repeated, and a music recording
# (a track of Debian's asc-music), each SECONDS long, peaks at PEAK_DBFS.
barge_far_ends() {
  local d="$1" secs="$2" peak="$3"
  espeak-ng -v en-gb -s 160 -w "$d/tts_raw.wav" \
    "Here is the weather for today. Cloudy in the morning with a chance of rain later on, \
     clearing in the evening. Tomorrow will be sunny and warmer, with highs around twenty degrees. \
     In the news, the city council approved the new park by the river, and the library opens late on Thursdays. \
     Your next meeting is at three o'clock. Traffic on the ring road is heavy near the bridge."
  sox "$d/tts_raw.wav" -r 16000 -c 1 -b 16 "$d/tts1.wav" norm "$peak"
  sox "$d/tts1.wav" "$d/tts1.wav" "$d/tts1.wav" "$d/tts1.wav" "$d/tts.wav" trim 0 "$secs"
  sox /usr/share/games/asc/music/machine_wars.mp3 -r 16000 -c 1 -b 16 "$d/music.wav" remix - trim 0 "$secs" \
    norm "$peak"
}

# The scorers the offline benches share, written into DIR:
#   python3 DIR/covered.py UTTERANCES.json USERS.txt USER.wav TAP_DELAY_MS [--each]
#     commands an utterance covered (one utterance's audio, its pre-roll on,
#     spans 90 % of the command's voiced time); with --each a 0 or 1 per command
#   python3 DIR/sent_file.py UTTERANCES.json AT
#     the file of the utterance that holds the command said at AT s, if any
#   python3 DIR/reduction.py ECHO.wav OUT.wav
#     the echo alone taken out: the worst and the median 5 s window from 10 s
#     on, in dB ("worst/median")
#   python3 DIR/stray.py UTTERANCES.json USERS.txt
#     utterances (kept, not discarded) that overlap no command's 3.5 s from
#     0.3 s before it: opened by the echo or the noise
barge_scorers() {
  cat > "$1/covered.py" <<'PY'
import sys, json, wave, array
utts = [json.loads(l) for l in open(sys.argv[1])]
w = wave.open(sys.argv[3]); user = array.array('h', w.readframes(w.getnframes()))
delay = float(sys.argv[4]) / 1000
spans = []  # each kept utterance's audio, in the microphone's time
for u in utts:
    if u.get("discarded"): continue
    end = u["end_s"] + 0.01 - delay
    spans.append((end - u["samples"] / 16000, end))
each = []
for line in open(sys.argv[2]):
    at = float(line.split()[0])
    s0 = int(at * 16000)
    e = [sum(x * x for x in user[i:i + 160]) for i in range(s0, min(s0 + 4 * 16000, len(user)) - 159, 160)]
    loud = [k for k, v in enumerate(e) if v > max(e) * 1e-3]
    v0, v1 = at + loud[0] * 0.01, at + (loud[-1] + 1) * 0.01
    best = max((min(b, v1) - max(a, v0) for a, b in spans), default=0)
    each.append(int(best >= 0.9 * (v1 - v0)))
print(" ".join(map(str, each)) if "--each" in sys.argv[5:] else sum(each))
PY
  cat > "$1/sent_file.py" <<'PY'
import json, sys
at = float(sys.argv[2])
for line in open(sys.argv[1]):
    u = json.loads(line)
    if u.get("discarded") or "file" not in u: continue
    if u["start_s"] - 0.3 <= at + 0.4 and u["end_s"] >= at + 1.2: print(u["file"]); break
PY
  cat > "$1/reduction.py" <<'PY'
import sys, wave, array, math
def load(p):
    w = wave.open(p)
    return array.array('h', w.readframes(w.getnframes()))
m, o = load(sys.argv[1]), load(sys.argv[2])
n = min(len(m), len(o))
red = []
for s in range(160000, n - 80000 + 1, 80000):
    em = sum(x * x for x in m[s:s + 80000]) + 1
    eo = sum(x * x for x in o[s:s + 80000]) + 1
    red.append(10 * math.log10(em / eo))
red.sort()
print(f"{red[0]:.1f}/{red[len(red) // 2]:.1f}")
PY
  cat > "$1/stray.py" <<'PY'
import json, sys
said = [float(l.split()[0]) for l in open(sys.argv[2])]
n = 0
for line in open(sys.argv[1]):
    u = json.loads(line)
    if u.get("discarded"): continue
    n += not any(u["start_s"] - 0.3 < at + 3.2 and u["end_s"] > at - 0.3 for at in said)
print(n)
PY
}

# pocketsphinx-testdata's second recorded speaker, in a second command domain
# with its own grammar.
barge_cards() {
  local d="$1" cards_dir=/usr/share/pocketsphinx/test/data/cards id i
  cp "$cards_dir/cards.gram" "$d/cards.gram"
  mapfile -t cards_ids < "$cards_dir/cards.fileids"
  cards=()
  for id in "${cards_ids[@]}"; do
    cards+=("$(grep -F "($id)" "$cards_dir/cards.transcription" | sed 's/^<s> //; s/ *<\/s>.*$//')")
  done
  mkdir -p "$d/users"
  for i in "${!cards[@]}"; do
    sox "$cards_dir/${cards_ids[$i]}.wav" -r 16000 -c 1 -b 16 "$d/users/cards_$i.wav" norm -3
  done
}

barge_throttle() { while [ "$(jobs -rp | wc -l)" -ge "$jobs_max" ]; do wait -n || true; done; }
