#!/usr/bin/env bash
# `pw-private stop` ends the server it started and nothing else: a process
# that now holds the number one of the server's had (pid_max is often
# 32768, and a busy machine goes round it) is left alone.
set -euo pipefail
cd "$(dirname "$0")/../.."
work="$(mktemp -d)"
sleep 60 & bystander=$!
replaced=
trap 'kill "$bystander" $replaced 2>/dev/null || true; scripts/pw-private stop "$work/pw" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
scripts/pw-private start "$work/pw" >/dev/null
# The file's last process as if its number had gone to the bystander.
replaced="$(tail -n 1 "$work/pw/pids" | cut -d' ' -f1)"
mapfile -t servers < <(head -n -1 "$work/pw/pids" | cut -d' ' -f1)
sed -i "\$s/^[0-9]*/$bystander/" "$work/pw/pids"
scripts/pw-private stop "$work/pw"
kill -0 "$bystander" || { echo "pw-private stop killed a process it did not start"; exit 1; }
for pid in "${servers[@]}"; do
  # Gone, or a zombie no one has reaped yet.
  state="$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null || echo gone)"
  [ "$state" = gone ] || [ "$state" = Z ] || { echo "server process $pid still runs ($state)"; exit 1; }
done
echo "stop ended ${#servers[@]} server processes and left the bystander"
