#!/usr/bin/env bash
# The two-clock fixture stopped at a random moment, alone on a private
# server: while it connects, while a recorder is linked to it, just after
# the recorder went, and (given the daemon) while the daemon hears it, as
# the tests use it: on the graph's clock under a daemon that groups its
# streams with the output, on its own clock under one that does not (the
# daemon then follows the fixture). Every run must exit 0.
#   tests/support/clock_mic_sigterm.sh CLOCK_MIC_BINARY [RUNS] [DAEMON]   (default 200 runs)
set -euo pipefail
cd "$(dirname "$0")/../.."
bin="$(realpath "$1")"; runs="${2:-200}"; daemon="${3:+$(realpath "$3")}"
work="$(mktemp -d)"
trap 'scripts/pw-private stop "$work/pw" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
scripts/pw-private start "$work/pw" --echo >/dev/null
eval "$(scripts/pw-private env "$work/pw")"
fails=0
for ((k = 1; k <= runs; ++k)); do
    cases=3; [ -n "$daemon" ] && cases=5
    what=$((RANDOM % cases)); clock=own; no_group=1
    if [ "$what" -eq 3 ]; then clock=graph; no_group=; fi
    "$bin" --name "clockmic-$k" --ppm 80 --clock "$clock" > "$work/out" 2> "$work/err" &
    pid=$!
    case $((what < 4 ? what : 3)) in
        0) ;;  # never linked
        1) sleep "0.15"; sleep "0.$((RANDOM % 4))"; timeout 1 pw-record --target "clockmic-$k" "$work/rec.wav" 2>/dev/null || true ;;
        2) sleep "0.15"; sleep "0.$((RANDOM % 4))"; pw-record --target "clockmic-$k" "$work/rec.wav" 2>/dev/null & r=$!
           sleep "0.$((RANDOM % 5))"; kill -TERM "$pid" "$r"; wait "$r" 2>/dev/null || true ;;
        3) sleep "0.15"
           env AUDIO_INPUT_DEVICE="clockmic-$k" IPC_SOCKET_PATH="$work/d.sock" ${no_group:+OLVARN_TEST_NO_GROUP=1} \
             "$daemon" > "$work/d.log" 2>&1 & d=$!
           sleep "0.$((RANDOM % 10))"; sleep "0.$((RANDOM % 10))"; kill -TERM "$pid"; sleep 0.2
           kill -TERM "$d"; wait "$d" 2>/dev/null || true ;;
    esac
    # From 0.15 s on: before that a sanitizer's start-up may not have reached
    # main(), where a SIGTERM is as good as any other.
    sleep "0.15"; sleep "0.$((RANDOM % 10))$((RANDOM % 10))"
    kill -TERM "$pid" 2>/dev/null || true
    rc=0; wait "$pid" || rc=$?
    if [ "$rc" -ne 0 ]; then
        fails=$((fails + 1))
        echo "run $k: exit $rc"; tail -3 "$work/err"
    fi
done
echo "$runs runs, $fails not exit 0"
[ "$fails" -eq 0 ]
