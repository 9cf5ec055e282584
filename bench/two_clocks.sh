#!/usr/bin/env bash
# Echo cancellation with the microphone and the loudspeaker on two clocks.
#
#   bench/two_clocks.sh PPM MINUTES [--no-group] [--no-lock] [--delay-ms N] [--switch-output] [--early]
#
# Starts a private PipeWire server, olvarn-clock-mic (a virtual microphone
# whose crystal runs PPM off the output's, hearing the output through a room
# echo N ms long, default 40, at unity gain, with a noise floor at -60 dBFS),
# the daemon's pipeline with a probe at the canceller's input
# (olvarn-probe record, AUDIO_INPUT_DEVICE=clockmic), and a client that keeps
# capture armed. A far-end sentence plays every 20 s from 10 s on (once the
# lock has pulled in); every third one has a near-end sentence spoken over it
# one second in. The first burst, where the canceller itself converges, is
# listed but left out of the figures.
#
# --no-group and --no-lock switch off the daemon's two mechanisms (test
# settings OLVARN_TEST_NO_GROUP / OLVARN_TEST_NO_LOCK): with both off the
# reference is paired by counting samples from the start, and the lag at the
# canceller's input moves at the fixture's rate (0.8 samples/s at 50 ppm).
#
# Prints one line per burst (time, ERLE as the median over PHASES=5 frame
# phases, lag of the reference behind the microphone at the canceller's input
# in samples, "near" where a near-end sentence overlapped it and is left out
# of the figures), the daemon's clock lines, then
#   two-clocks: ppm P erle-median E dB erle-min M dB lag-span S samples echo-opened N
# where echo-opened counts utterances that opened outside near-end speech,
# once the canceller has had 3 s of the far end.
# VAD_AGGRESSIVENESS is 0 (the most sensitive) unless AGGR says otherwise.
# --switch-output makes a second output (a null sink "spk2", a driver of its
# own) the default half-way through: the daemon's reference and the room's
# loudspeaker both move to it.
# --early starts the far end at the daemon's second second (2 s after its
# streams run), a sentence every 8 s and no near-end speech, and counts every
# sentence and every utterance from the start: what an assistant that speaks
# right after boot, or right after the audio server restarted, gets.
# KEEP=DIR keeps the recording there.
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 2 ] || { awk 'NR > 1 && /^#/ {print; next} NR > 1 {exit}' "$0"; exit 2; }
ppm="$1"; minutes="$2"; shift 2
group=1; lock=1; delay=40; switch=0
first=10; period=20; with_near=1; skip_bursts=1; settle=3
while [ $# -gt 0 ]; do
  case "$1" in
    --no-group) group=0; shift ;;
    --no-lock) lock=0; shift ;;
    --delay-ms) delay="$2"; shift 2 ;;
    --switch-output) switch=1; shift ;;
    --early) first=2; period=8; with_near=0; skip_bursts=0; settle=-10; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
scripts/build plain >/dev/null 2>&1
work="$(mktemp -d)"
cleanup() {
  kill $(jobs -p) 2>/dev/null || true
  scripts/pw-private stop "$work/pw" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

. bench/far_end.sh
far_sentences "$work" en-us
espeak-ng -v en-gb+f3 -s 150 -w "$work/near.raw.wav" "Turn the lights off in the kitchen please."
sox "$work/near.raw.wav" -r 16000 -c 1 -b 16 "$work/near.wav"

scripts/pw-private start "$work/pw" >/dev/null
eval "$(scripts/pw-private env "$work/pw")"
build/olvarn-clock-mic --ppm "$ppm" --delay-ms "$delay" > "$work/mic.log" 2>&1 &
for _ in $(seq 50); do pw-cli ls Node | grep -q 'node.name = "clockmic"' && break; sleep 0.1; done

flags=()
[ "$group" = 0 ] && flags+=(OLVARN_TEST_NO_GROUP=1)
[ "$lock" = 0 ] && flags+=(OLVARN_TEST_NO_LOCK=1)
env "${flags[@]}" AUDIO_INPUT_DEVICE=clockmic IPC_SOCKET_PATH="$work/s.sock" VAD_AGGRESSIVENESS="${AGGR:-0}" \
  build/olvarn-probe record "$work/rec.wav" > "$work/probe.log" 2>&1 &
probe=$!
for _ in $(seq 100); do grep -q "monitor\] State: paused -> streaming" "$work/probe.log" && break; sleep 0.1; done
rec0=$(date +%s.%N)
build/olvarn-listen --socket "$work/s.sock" --continuous --json 2>/dev/null |
  while IFS= read -r line; do echo "$(date +%s.%N) $line"; done > "$work/events.log" &

: > "$work/near.times"
# Early: counted from the daemon's streams, not from this point.
start=$rec0
[ "$first" -ge 10 ] && start=$(date +%s.%N)
bursts=$(((minutes * 60 - first - 5) / period + 1))
for b in $(seq 0 $((bursts - 1))); do
  at=$(awk -v s="$start" -v b="$b" -v f="$first" -v p="$period" 'BEGIN{printf "%.3f", s + f + p * b}')
  sleep "$(awk -v a="$at" -v n="$(date +%s.%N)" 'BEGIN{d = a - n; print (d > 0 ? d : 0)}')"
  if [ "$switch" = 1 ] && [ "$b" = $((bursts / 2)) ]; then
    pw-cli create-node adapter '{ factory.name=support.null-audio-sink node.name=spk2 media.class=Audio/Sink object.linger=true audio.position=[MONO] priority.driver=2000 }' > /dev/null
    sleep 0.5
    wpctl set-default "$(pw-cli ls Node | awk '/^\tid /{id=$2} /node.name = "spk2"/{print id}' | tr -d ',')"
    echo "output switched to spk2 at $(awk -v r="$rec0" -v n="$(date +%s.%N)" 'BEGIN{printf "%.1f", n - r}') s" >> "$work/switch.log"
    sleep 2
  fi
  pw-play "$work/s$((b % 4)).wav" &
  if [ "$with_near" = 1 ] && [ $((b % 3)) = 1 ]; then
    sleep 1
    n0=$(date +%s.%N)
    pw-play --target clockmic-near "$work/near.wav"
    echo "$n0 $(date +%s.%N)" >> "$work/near.times"
  fi
done
sleep "$(awk -v s="$start" -v m="$minutes" -v n="$(date +%s.%N)" 'BEGIN{d = s + 60 * m - n; print (d > 0 ? d : 0)}')"
kill -INT "$probe"; wait "$probe" || true
[ -n "${KEEP:-}" ] && cp "$work/rec.wav" "$KEEP/two-clocks-ppm$ppm.wav" && cp "$work/probe.log" "$work/events.log" "$KEEP/"

grep "^\[main\] Echo reference\|^\[probe\]" "$work/probe.log" || echo "(no clock line from the daemon)"
[ -f "$work/switch.log" ] && cat "$work/switch.log"
grep "^\[clockmic\]" "$work/mic.log" | sort | uniq -c || true
build/olvarn-probe analyze "$work/rec.wav" --per-burst --phases "${PHASES:-5}" --max-lag 2400 > "$work/bursts.txt"
# A burst overlaps near-end speech if a near sentence began within it.
awk -v rec0="$rec0" -v ppm="$ppm" -v nearfile="$work/near.times" -v evfile="$work/events.log" \
    -v first="$first" -v settle="$settle" -v skip="$skip_bursts" '
  BEGIN {
    while ((getline l < nearfile) > 0) { split(l, f, " "); ns[++nn] = f[1]; ne[nn] = f[2] }
    while ((getline l < evfile) > 0) {
      if (l !~ /"event":"speech_start"/) continue
      split(l, f, " "); t = f[1]; near = 0
      if (t < rec0 + first + settle) continue  # before the canceller has had 3 s of far end (unless early)
      for (i = 1; i <= nn; ++i) if (t >= ns[i] - 0.5 && t <= ne[i] + 1.5) near = 1
      if (near) heard++; else { opened++; opened_at = opened_at sprintf(" %.2f", t - rec0) }
    }
  }
  $1 == "burst" {
    t = rec0 + $2; near = 0
    for (i = 1; i <= nn; ++i) if (ns[i] >= t - 0.5 && ns[i] <= rec0 + $3) near = 1
    printf "%7.1f s  ERLE %6.1f dB  lag %8.2f samples%s\n", $2, $4, $5, near ? "  near" : ""
    if (!near && ++seen > skip) { e[++ne_] = $4; if (lmin == "" || $5 < lmin) lmin = $5; if (lmax == "" || $5 > lmax) lmax = $5 }
  }
  END {
    n = asort_(e, ne_)
    med = ne_ ? e[int((ne_ + 1) / 2)] : 0; mn = ne_ ? e[1] : 0
    printf "near-end: %d utterances opened during %d near-end sentences\n", heard, nn
    if (opened) printf "echo opened utterances at (s):%s\n", opened_at
    printf "two-clocks: ppm %s erle-median %.1f dB erle-min %.1f dB lag-span %.2f samples echo-opened %d\n",
           ppm, med, mn, lmax - lmin, opened
  }
  function asort_(a, n,   i, j, x) { for (i = 2; i <= n; ++i) { x = a[i]; for (j = i - 1; j >= 1 && a[j] > x; --j) a[j + 1] = a[j]; a[j + 1] = x } return n }
' "$work/bursts.txt"
