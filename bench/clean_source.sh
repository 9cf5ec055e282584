#!/usr/bin/env bash
# The daemon's clean microphone (the olvarn-clean-mic source) on a private
# PipeWire server, recorded by real clients.
#
#   bench/clean_source.sh compare [SENTENCES]   (default 9)
#       The room: olvarn-clock-mic on the server's clock, hearing the output
#       35 ms later at gain 0.7 over a -60 dBFS noise floor (ROOM_GAIN,
#       ROOM_DELAY_MS change it). PipeWire's own echo-cancel module (module-echo-cancel through
#       pipewire-pulse, as users load it, WebRTC canceller) on the same room,
#       the far end played into its sink so that both cancellers hear it.
#       pw-record records the raw microphone, the clean source (twice) and the
#       echo-cancel source, parecord the clean source, olvarn-listen the
#       socket's frames. A far-end sentence every 8 s; a near-end sentence
#       alone after the first, and over every third. Prints per sentence the
#       ERLE of each, then the correlation of each clean recording with the
#       socket's frames over the near end, and the near end kept in each.
#   bench/clean_source.sh latency
#       From a microphone sample to the same sample leaving the node, p50 and
#       p99 (the daemon's own measure, over every read), at quanta 256 and 1024.
#   bench/clean_source.sh cost [SECONDS]        (default 60 per phase)
#       The daemon's CPU beside pw-record's in one run: the node recorded,
#       the node idle; then the same daemon with CLEAN_SOURCE=0.
#   bench/clean_source.sh hours HOURS [PPM]
#       A recorder on the node for HOURS (fractions allowed), the microphone
#       on the private server's clock or (PPM) olvarn-clock-mic on a crystal
#       PPM off, grouped as the daemon runs: a tone into the microphone every
#       minute, whose delay from the raw microphone's recording to the
#       clean one is printed (it must not grow), with the daemon's RSS, open
#       descriptors and [source] lines.
#   bench/clean_source.sh reconnect MINUTES [PPM]   (default +100)
#       olvarn-clock-mic PPM off the machine's clock with a driver priority
#       above the outputs', so its crystal drives the graph (pw-top shows it
#       as the driver; pw-profiler lists only the server's own drivers), a
#       chirp into it every 30 s; one recorder linked by hand to the raw
#       microphone and to the clean one (two channels of one stream, so the
#       lag between them is exact) for MINUTES, then a new one for two
#       minutes. Prints each chirp's delay from the raw channel to the clean
#       one (by cross-correlation, to the sample), and the daemon's [source]
#       delay lines, whose figure is to match it. QUANTUM (default 1024)
#       is forced on the server for the run.
# KEEP=DIR keeps the recordings there.
set -euo pipefail
cd "$(dirname "$0")/.."
mode="${1:-}"
[ -n "$mode" ] || { awk 'NR > 1 && /^#/ {print; next} NR > 1 {exit}' "$0"; exit 2; }
shift
scripts/build plain >/dev/null 2>&1
work="${KEEP:-$(mktemp -d)}"
mkdir -p "$work"
cleanup() {
  kill $(jobs -p) 2>/dev/null || true
  sleep 0.3
  scripts/pw-private stop "$work/pw" 2>/dev/null || true
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

start_server() { scripts/pw-private start "$work/pw" "$@" >/dev/null; eval "$(scripts/pw-private env "$work/pw")"; }
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN{printf "%.3f", b - a}'; }
length_of() { soxi -D "$1"; }
record() {  # record NODE FILE
  pw-record --target "$1" --rate 16000 --channels 1 --format s16 "$2" &
}

case "$mode" in
compare)
  sentences="${1:-9}"
  . bench/far_end.sh
  far_sentences "$work" en-us
  espeak-ng -v en-gb+f3 -s 150 -w "$work/near.raw.wav" "Turn the lights off in the kitchen please, and lock the door."
  sox "$work/near.raw.wav" -r 16000 -c 1 -b 16 "$work/near.wav"
  sox -n -r 16000 -c 1 -b 16 "$work/marker.wav" synth 0.2 sine 1000 vol 0.25
  start_server
  build/olvarn-clock-mic --ppm 0 --delay-ms "${ROOM_DELAY_MS:-35}" --gain "${ROOM_GAIN:-0.7}" > "$work/mic.log" 2>&1 &
  for _ in $(seq 50); do pw-cli ls Node | grep -q 'node.name = "clockmic"' && break; sleep 0.1; done
  pactl load-module module-echo-cancel aec_method=webrtc source_master=clockmic sink_master=spk \
    source_name=ec-source sink_name=ec-sink >/dev/null
  AUDIO_INPUT_DEVICE=clockmic IPC_SOCKET_PATH="$work/s.sock" VAD_MIN_SPEECH_MS=60000 VAD_MAX_UTTERANCE_MS=30000 \
    build/olvarn-audio > "$work/daemon.log" 2>&1 &
  daemon=$!
  sleep 1.5
  build/olvarn-listen --socket "$work/s.sock" --json --record "$work/socket.wav" > "$work/listen.log" 2>&1 &
  listen=$!
  record clockmic "$work/raw.wav"; record olvarn-clean-mic "$work/clean_pw.wav"
  record olvarn-clean-mic "$work/clean_pw2.wav"; record ec-source "$work/ec.wav"
  parecord --raw --device=olvarn-clean-mic --rate=16000 --channels=1 --format=s16le --latency-msec=20 \
    "$work/clean_pa.raw" &
  sleep 2
  t0=$(now)
  pw-play --target clockmic-near "$work/marker.wav"
  : > "$work/events.txt"
  echo "marker 0 0.2" >> "$work/events.txt"
  sleep 1
  for i in $(seq 0 $((sentences - 1))); do
    s="$work/s$((i % 4)).wav"
    at=$(since "$t0")
    if [ $((i % 3)) = 2 ]; then
      echo "both $at $(length_of "$s")" >> "$work/events.txt"
      ( sleep 1; pw-play --target clockmic-near "$work/near.wav" ) &
    else
      echo "far $at $(length_of "$s")" >> "$work/events.txt"
    fi
    pw-play --target ec-sink "$s"
    wait_until=$(awk -v a="$at" 'BEGIN{print a + 8}')
    if [ "$i" = 0 ]; then  # the near end alone, between the first two
      sleep 1
      echo "near $(since "$t0") $(length_of "$work/near.wav")" >> "$work/events.txt"
      pw-play --target clockmic-near "$work/near.wav"
    fi
    while awk -v w="$wait_until" -v n="$(since "$t0")" 'BEGIN{exit !(n < w)}'; do sleep 0.1; done
  done
  sleep 1
  kill -INT $(jobs -p | grep -v "^$daemon$" | grep -v "^$listen$") 2>/dev/null || true
  kill -INT "$listen"; wait "$listen" || true
  sleep 0.5
  kill -INT "$daemon"; wait "$daemon" || true
  grep -E "^\[source\]|Echo reference" "$work/daemon.log" || true
  python3 bench/clean_source.py "$work"
  ;;

latency)
  for q in 256 1024; do
    start_server --echo
    pw-metadata -n settings 0 clock.force-quantum "$q" >/dev/null
    IPC_SOCKET_PATH="$work/s.sock" build/olvarn-audio > "$work/daemon.log" 2>&1 &
    daemon=$!
    sleep 1.5
    record olvarn-clean-mic "$work/rec.wav"; rec=$!
    sleep 20
    kill -INT "$rec"; wait "$rec" || true
    kill -INT "$daemon"; wait "$daemon" || true
    echo "quantum $q: $(grep -E '^\[source\] Served' "$work/daemon.log")"
    grep -E "^\[source\] (Underrun|Backlog)" "$work/daemon.log" || true
    scripts/pw-private stop "$work/pw"
  done
  ;;

cost)
  secs="${1:-60}"
  ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
  hz=$(getconf CLK_TCK)
  start_server
  tests/support/make_fixtures.sh "$work/fx"
  sox $(for i in 1 2 3 4; do echo "$work/fx/phrase$i.wav"; done) "$work/loop.wav" pad 0 1
  ( while true; do pw-play --target micfeed "$work/loop.wav"; done ) &
  # pw-record beside the daemon records the microphone throughout, as the
  # reference for the cost of taking one stream.
  record vmic "$work/ref.wav"; ref=$!
  phase() {  # phase NAME DAEMON_PID
    local d0 d1 r0 r1
    sleep 2
    d0=$(ticks "$2"); r0=$(ticks "$ref")
    sleep "$secs"
    d1=$(ticks "$2"); r1=$(ticks "$ref")
    printf "%-34s daemon %.2f%% CPU, pw-record %.2f%% CPU\n" "$1" \
      "$(awk "BEGIN{print ($d1-$d0)/$hz/$secs*100}")" "$(awk "BEGIN{print ($r1-$r0)/$hz/$secs*100}")"
  }
  IPC_SOCKET_PATH="$work/s.sock" build/olvarn-audio > "$work/daemon.log" 2>&1 &
  daemon=$!
  record olvarn-clean-mic "$work/clean.wav"; rec=$!
  phase "clean source recorded:" "$daemon"
  kill -INT "$rec"; wait "$rec" || true
  phase "clean source idle:" "$daemon"
  kill -INT "$daemon"; wait "$daemon" || true
  CLEAN_SOURCE=0 IPC_SOCKET_PATH="$work/s.sock" build/olvarn-audio > "$work/daemon0.log" 2>&1 &
  daemon=$!
  phase "clean source off (CLEAN_SOURCE=0):" "$daemon"
  kill -INT "$daemon"; wait "$daemon" || true
  ;;

reconnect)
  minutes="${1:?minutes}"; ppm="${2:-100}"; quantum="${QUANTUM:-1024}"
  # A chirp: its cross-correlation has one peak, where a tone's repeats every period.
  sox -n -r 16000 -c 1 -b 16 "$work/tone.wav" synth 0.3 sine 300-3000 vol 0.25
  start_server
  # One quantum throughout: a player or recorder that asks for another
  # latency changes it while it runs (pw-play's default of 100 ms makes it
  # 2048), and the chirp would time the delay planned for that quantum.
  pw-metadata -n settings 0 clock.force-quantum "$quantum" >/dev/null
  build/olvarn-clock-mic --ppm "$ppm" --gain 0 --name clockmic --driver-priority 3000 > "$work/clockmic.log" 2>&1 &
  sleep 1
  AUDIO_INPUT_DEVICE=clockmic IPC_SOCKET_PATH="$work/s.sock" build/olvarn-audio > "$work/daemon.log" 2>&1 &
  daemon=$!
  sleep 2
  both() {  # both FILE SECONDS: raw left, clean right, linked by hand
    pw-record --target 0 --rate 16000 --channels 2 --format s16 -P '{ node.name = olvarn-both }' "$1" &
    local rec=$!
    for _ in $(seq 50); do pw-link -i | grep -q '^olvarn-both:input_FR' && break; sleep 0.1; done
    pw-link "$(pw-link -o | grep '^clockmic:' | head -1)" olvarn-both:input_FL
    pw-link "$(pw-link -o | grep '^olvarn-clean-mic:' | head -1)" olvarn-both:input_FR
    local t=0
    while [ "$t" -lt "$2" ]; do
      # The player's latency in the chirp's 16 kHz samples, a third of the
      # quantum rounded up: the server rounds a latency down to a power of two.
      sleep 5; pw-play --latency "$(((quantum + 2) / 3))" --target clockmic-near "$work/tone.wav"; sleep 25; t=$((t + 30))
    done
    kill -INT "$rec"; wait "$rec" || true
  }
  both "$work/first.wav" $((minutes * 60))
  sleep 1
  both "$work/again.wav" 120
  kill -INT "$daemon"; wait "$daemon" || true
  grep '^\[source\]\|^\[capture\] Linked' "$work/daemon.log" || true
  grep -c . "$work/clockmic.log" >/dev/null && sort "$work/clockmic.log" | uniq -c
  # Debian's interpreter, which has Debian's numpy.
  /usr/bin/python3 - "$work" <<'PY'
import sys, wave
import numpy as np
d = sys.argv[1]
def load(p):
    with wave.open(p, "rb") as w:
        a = np.frombuffer(w.readframes(w.getnframes()), dtype=np.int16).astype(float)
        return a[0::2], a[1::2]
def onsets(x):
    # The chirps: the first sample past -30 dBFS, 20 s apart at least.
    out, i = [], 0
    loud = np.flatnonzero(np.abs(x) > 1000)
    for k in loud:
        if not out or k - out[-1] > 16000 * 20:
            out.append(int(k))
    return out
for name in ("first", "again"):
    raw, clean = load(d + "/" + name + ".wav")
    for r in onsets(raw):
        a = raw[max(0, r - 800):r + 4800]
        b = clean[max(0, r - 800):r + 4800 + 8000]
        if len(b) < len(a) + 8000:
            continue
        c = np.correlate(b, a, mode="valid")
        lag = int(np.argmax(c))
        peak = c[lag] / (np.sqrt(np.sum(a * a) * np.sum(b[lag:lag + len(a)] ** 2)) + 1e-9)
        print("%s recording, chirp at %7.1f s: clean %.2f ms after raw (correlation %.2f)"
              % (name, r / 16000.0, lag * 1000.0 / 16000, peak))
PY
  ;;
hours)
  hours="${1:?hours}"; ppm="${2:-}"
  sox -n -r 16000 -c 1 -b 16 "$work/tone.wav" synth 0.2 sine 1000 vol 0.25
  start_server
  mic=vmic; feed=micfeed
  if [ -n "$ppm" ]; then
    build/olvarn-clock-mic --ppm "$ppm" --gain 0 --name clockmic > "$work/clockmic.log" 2>&1 &
    sleep 1
    mic=clockmic; feed=clockmic-near
  fi
  AUDIO_INPUT_DEVICE="$mic" IPC_SOCKET_PATH="$work/s.sock" build/olvarn-audio > "$work/daemon.log" 2>&1 &
  daemon=$!
  sleep 1.5
  record "$mic" "$work/raw.wav"
  record olvarn-clean-mic "$work/clean.wav"
  sleep 1
  t0=$(now)
  : > "$work/tones.txt"
  end=$(awk -v h="$hours" 'BEGIN{print h * 3600}')
  m=0
  while awk -v e="$end" -v n="$(since "$t0")" 'BEGIN{exit !(n < e)}'; do
    pw-play --target "$feed" "$work/tone.wav"
    echo "$m $(since "$t0") rss_kb $(awk '/VmRSS/{print $2}' /proc/$daemon/status) fds $(ls /proc/$daemon/fd | wc -l)" \
      >> "$work/tones.txt"
    m=$((m + 1))
    sleep 59.5
  done
  kill -INT $(jobs -p | grep -v "^$daemon$") 2>/dev/null || true
  sleep 1
  kill -INT "$daemon"; wait "$daemon" || true
  python3 - "$work" <<'PY'
import array, sys, wave
d = sys.argv[1]
def load(p):
    with wave.open(p, "rb") as w:
        a = array.array("h"); a.frombytes(w.readframes(w.getnframes())); return a
raw, clean = load(d + "/raw.wav"), load(d + "/clean.wav")
def onsets(x):
    out, f, quiet = [], 0, True
    while f + 160 <= len(x):
        e = sum(v * v for v in x[f:f + 160]) / 160
        if quiet and e > (0.01 * 32768) ** 2:
            # to the sample within the frame
            s = f
            while abs(x[s]) < 300 and s < f + 160: s += 1
            out.append(s); quiet = False
        elif e < (0.001 * 32768) ** 2:
            quiet = True
        f += 160
    return out
a, b = onsets(raw), onsets(clean)
lines = open(d + "/tones.txt").read().split("\n")
n = min(len(a), len(b))
first = None
for i in range(n):
    delay = (b[i] - a[i]) / 16.0
    first = delay if first is None else first
    info = lines[i] if i < len(lines) else ""
    print("tone %3d: clean - raw %.2f ms (change %+.2f)   %s" % (i, delay, delay - first, info))
PY
  grep -E "^\[source\]|overflow|gaps" "$work/daemon.log" || true
  ;;
*) echo "unknown mode $mode" >&2; exit 2 ;;
esac
