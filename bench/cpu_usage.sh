#!/usr/bin/env bash
# CPU use of the daemon at steady state, capture off and on, beside
# pw-record capturing the same source in the same run; peak resident memory.
#   bench/cpu_usage.sh [SECONDS]      (default 60 per phase)
# Runs against a private PipeWire server with speech playing into the
# virtual microphone, so the detector and the socket have work to do.
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-60}"
scripts/build plain >/dev/null
work="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null || true; scripts/pw-private stop "$work/pw"; rm -rf "$work"' EXIT
scripts/pw-private start "$work/pw" >/dev/null
eval "$(scripts/pw-private env "$work/pw")"
tests_fixtures="$work/fx"; tests/support/make_fixtures.sh "$tests_fixtures"
sox $(for i in 1 2 3 4; do echo "$tests_fixtures/phrase$i.wav"; done) "$work/loop.wav" pad 0 1

IPC_SOCKET_PATH="$work/s.sock" build/olvarn-audio > "$work/daemon.log" 2>&1 &
daemon=$!
pw-record --target vmic --rate 16000 --channels 1 --format s16 "$work/rec.wav" &
rec=$!
( while true; do pw-play --target micfeed "$work/loop.wav"; done ) &
sleep 2

# A client that reads everything and, in "on" mode, keeps capture armed.
client() { python3 bench/armed_client.py "$work/s.sock" "$1" & }

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
for mode in off on; do
  client "$mode"; cl=$!
  sleep 2
  d0=$(ticks $daemon); r0=$(ticks $rec)
  sleep "$secs"
  d1=$(ticks $daemon); r1=$(ticks $rec)
  kill $cl
  d=$(awk "BEGIN{print ($d1-$d0)/$hz/$secs*100}"); r=$(awk "BEGIN{print ($r1-$r0)/$hz/$secs*100}")
  printf "capture %-3s: daemon %.2f%% CPU, pw-record %.2f%% CPU, ratio %.2f\n" "$mode" "$d" "$r" "$(awk "BEGIN{print $d/($r>0?$r:0.001)}")"
done
echo "daemon peak RSS: $(awk '/VmHWM/{print $2, $3}' /proc/$daemon/status)"
echo "pw-record peak RSS: $(awk '/VmHWM/{print $2, $3}' /proc/$rec/status)"
kill -TERM $daemon; wait $daemon || true
