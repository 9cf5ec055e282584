#!/usr/bin/env bash
# Echo cancellation on a private PipeWire server, measured at the canceller's
# input with olvarn-probe (the daemon's own pipeline with a probe).
#
#   bench/echo_measure.sh alignment [MINUTES]   (default 10)
#     The microphone stream is linked to the speaker's monitor, so both
#     streams carry the same signal: the lag at which the reference matches
#     the microphone, per second, shows whether each frame got the reference
#     of its own time. Speech plays throughout; every minute the quantum
#     moves through 256, 512 and 1024, two busy loops load both CPUs every
#     other minute, and each stream in turn loses its link for half a second.
#     QUANTA="512" keeps one quantum throughout.
#
#   bench/echo_measure.sh erle
#     An acoustic echo path (40 ms, unity gain), four far-end sentences, at
#     quanta 256, 512 and 1024, idle and with two busy loops. Beside the
#     daemon, a two-channel pw-record takes the microphone and the monitor
#     on one clock; olvarn-replay runs it through the same processor with
#     the reference perfectly aligned: the library's own ceiling. The
#     library's figures swing by tens of dB with the 10 ms frame phase alone,
#     so both recordings are also run again from nine starts, and the medians
#     are the figures to compare.
#
#   KEEP=DIR keeps the recordings of each run there.
#
#   bench/echo_measure.sh long [MINUTES]        (default 10)
#     Far-end speech every 20 s through the echo path; the busy loops on and
#     off every minute; the quantum forced to 1024 half-way. ERLE per burst.
set -euo pipefail
cd "$(dirname "$0")/.."
mode="${1:-}"; minutes="${2:-10}"
[ -n "$mode" ] || { awk 'NR > 1 && /^#/ {print; next} NR > 1 {exit}' "$0"; exit 2; }
scripts/build plain >/dev/null
work="$(mktemp -d)"
busy_pids=()
busy_on() { for _ in 1 2; do (while :; do :; done) & busy_pids+=($!); done; }
busy_off() { for p in "${busy_pids[@]}"; do kill "$p" 2>/dev/null || true; done; busy_pids=(); }
cleanup() {
  busy_off
  kill $(jobs -p) 2>/dev/null || true
  scripts/pw-private stop "$work/pw" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

. bench/far_end.sh
make_far() {  # four sentences, each followed by a second of silence
  local parts=()
  far_sentences "$work" en-gb
  for i in 0 1 2 3; do
    sox "$work/s$i.wav" "$work/p$i.wav" pad 0 1
    parts+=("$work/p$i.wav")
  done
  sox "${parts[@]}" "$work/far.wav"
}

start_server() { scripts/pw-private start "$work/pw" "$@" >/dev/null; eval "$(scripts/pw-private env "$work/pw")"; }
quantum() { pw-metadata -n settings 0 clock.force-quantum "$1" >/dev/null; }
start_probe() {  # start_probe OUT.wav
  rm -f "$work/s.sock"
  IPC_SOCKET_PATH="$work/s.sock" build/olvarn-probe record "$1" > "$work/probe.log" 2>&1 &
  probe=$!
  for _ in $(seq 50); do grep -q "monitor\] State: paused -> streaming" "$work/probe.log" && break; sleep 0.1; done
}
stop_probe() { kill -INT "$probe"; wait "$probe" || true; grep "^\[probe\]" "$work/probe.log"; }
# The first link out of the port named SRC: its id and the id of the port it feeds.
mic_link() { pw-link -l -I | awk -v src="$1" '$2 == src {getline; print $1, $3; exit}'; }

case "$mode" in
  alignment)
    make_far
    start_server
    start_probe "$work/align.wav"
    # Only the daemon's monitor stream takes from spk:monitor_MONO so far.
    read -r _ monport < <(mic_link spk:monitor_MONO)
    read -r link micport < <(mic_link vmic:capture_MONO)
    pw-link spk:monitor_MONO "$micport"; pw-link -d "$link"
    gap() { pw-link -d spk:monitor_MONO "$1" 2>/dev/null || true; sleep 0.5; pw-link spk:monitor_MONO "$1" 2>/dev/null || true; }
    ( while true; do pw-play --target spk "$work/far.wav"; done ) & player=$!
    read -r -a quanta <<< "${QUANTA:-256 512 1024}"
    for m in $(seq 0 $((minutes - 1))); do
      q=${quanta[$((m % ${#quanta[@]}))]}; quantum "$q"
      if [ $((m % 2)) = 1 ]; then busy_on; load="two busy loops"; else load=idle; fi
      echo "minute $m: quantum $q, $load; at 20 s the microphone loses its link, at 40 s the monitor"
      sleep 20; gap "$micport"; sleep 20; gap "$monport"; sleep 20
      busy_off
    done
    kill "$player" 2>/dev/null || true
    stop_probe
    build/olvarn-probe analyze "$work/align.wav" --max-lag 400 | sed -n '/^alignment/,/windows/p'
    ;;
  erle)
    make_far
    for q in ${QUANTA:-256 512 1024}; do
      for load in ${LOADS:-idle busy}; do
        start_server --echo --quantum "$q"
        start_probe "$work/d.wav"
        pw-record --rate 16000 --channels 2 --format s16 \
          -P '{ node.name = olvarn-ceiling node.autoconnect = false }' "$work/ceil.wav" & rec=$!
        sleep 1
        pw-link vmic:capture_MONO olvarn-ceiling:input_FL; pw-link spk:monitor_MONO olvarn-ceiling:input_FR
        [ "$load" = busy ] && busy_on
        sleep 2
        r0=$(awk '{print $14 + $15}' "/proc/$rec/stat"); d0=$(awk '{print $14 + $15}' "/proc/$probe/stat")
        pw-play --target spk "$work/far.wav"
        sleep 1
        r1=$(awk '{print $14 + $15}' "/proc/$rec/stat"); d1=$(awk '{print $14 + $15}' "/proc/$probe/stat")
        busy_off
        kill -INT "$rec"; wait "$rec" || true
        echo "== quantum $q, $load: CPU ticks during the far end: pipeline $((d1 - d0)), pw-record $((r1 - r0))"
        stop_probe
        sox "$work/ceil.wav" "$work/mic.wav" remix 1; sox "$work/ceil.wav" "$work/mon.wav" remix 2
        build/olvarn-replay "$work/mic.wav" --reference "$work/mon.wav" --processed "$work/out.wav" >/dev/null
        sox -M "$work/mic.wav" "$work/mon.wav" "$work/out.wav" "$work/offline.wav"
        [ -n "${KEEP:-}" ] && cp "$work/d.wav" "$KEEP/daemon-q$q-$load.wav" && cp "$work/offline.wav" "$KEEP/offline-q$q-$load.wav"
        echo "-- daemon (live; then its canceller input again from 9 starts):"
        build/olvarn-probe analyze "$work/d.wav" --no-alignment --phases 9
        echo "-- offline, aligned by one recording (as replayed; then from 9 starts):"
        build/olvarn-probe analyze "$work/offline.wav" --no-alignment --phases 9
        echo "-- alignment: lag of the reference behind the microphone, daemon then offline"
        build/olvarn-probe analyze "$work/d.wav" --max-lag 1200 | grep windows
        build/olvarn-probe analyze "$work/offline.wav" --max-lag 1200 | grep windows
        scripts/pw-private stop "$work/pw"
      done
    done
    ;;
  long)
    make_far
    start_server --echo
    start_probe "$work/long.wav"
    ( while true; do pw-play --target spk "$work/s1.wav" & sleep 20; done ) & player=$!
    for m in $(seq 0 $((minutes - 1))); do
      [ "$m" = $((minutes / 2)) ] && { quantum 1024; echo "minute $m: quantum forced to 1024"; }
      if [ $((m % 2)) = 1 ]; then busy_on; echo "minute $m: two busy loops"; else echo "minute $m: idle"; fi
      sleep 60
      busy_off
    done
    kill "$player" 2>/dev/null || true
    stop_probe
    build/olvarn-probe analyze "$work/long.wav" --no-alignment
    ;;
  *) echo "unknown mode $mode" >&2; exit 2 ;;
esac
