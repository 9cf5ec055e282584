#!/usr/bin/env bash
# CPU use of two daemon builds side by side in one run, beside pw-record on
# the same microphone: a private PipeWire server with a 200 ms echo path, a
# far end playing a sentence with a pause every few seconds (so the echo
# delay is measured and the canceller has work), speech into the
# microphone, and a client per daemon that keeps capture armed.
#   bench/cpu_beside.sh OLD_DAEMON NEW_DAEMON [SECONDS]   (default 120)
# Prints each process's CPU share over the same seconds and the new build's
# against the old one's.
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 2 ] || { awk 'NR > 1 && /^#/ {print; next} NR > 1 {exit}' "$0"; exit 2; }
old="$(realpath "$1")"; new="$(realpath "$2")"; secs="${3:-120}"
work="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null || true; scripts/pw-private stop "$work/pw"; rm -rf "$work"' EXIT
scripts/pw-private start "$work/pw" --echo --echo-delay 200 >/dev/null
eval "$(scripts/pw-private env "$work/pw")"
fx="$work/fx"; tests/support/make_fixtures.sh "$fx" >/dev/null
sox "$fx/phrase2.wav" "$fx/phrase4.wav" "$work/far.wav" pad 0 3
sox "$fx/phrase1.wav" "$fx/phrase3.wav" "$work/near.wav" pad 0 5

IPC_SOCKET_PATH="$work/old.sock" CLEAN_SOURCE_NAME=olvarn-clean-old "$old" > "$work/old.log" 2>&1 &
d_old=$!
IPC_SOCKET_PATH="$work/new.sock" CLEAN_SOURCE_NAME=olvarn-clean-new "$new" > "$work/new.log" 2>&1 &
d_new=$!
pw-record --target vmic --rate 16000 --channels 1 --format s16 "$work/rec.wav" &
rec=$!
( while true; do pw-play --target spk "$work/far.wav"; done ) &
( sleep 1; while true; do pw-play --target micfeed "$work/near.wav"; done ) &
sleep 2

client() { python3 bench/armed_client.py "$1" on & }
client "$work/old.sock"; client "$work/new.sock"
sleep 5

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
o0=$(ticks $d_old); n0=$(ticks $d_new); r0=$(ticks $rec)
sleep "$secs"
o1=$(ticks $d_old); n1=$(ticks $d_new); r1=$(ticks $rec)
pct() { awk "BEGIN{printf \"%.2f\", ($2-$1)/$hz/$secs*100}"; }
o=$(pct "$o0" "$o1"); n=$(pct "$n0" "$n1"); r=$(pct "$r0" "$r1")
echo "over ${secs} s: old daemon ${o}% CPU, new daemon ${n}% CPU, pw-record ${r}% CPU"
awk -v o="$o" -v n="$n" 'BEGIN{printf "new against old: %+.1f %%\n", (n / o - 1) * 100}'
grep -h "^\[aec\]" "$work/new.log" | head -3 || true
kill -TERM $d_old $d_new; wait $d_old $d_new 2>/dev/null || true
