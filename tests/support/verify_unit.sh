#!/usr/bin/env bash
# Checks the user unit with systemd-analyze, with ExecStart pointing at the
# built daemon (the installed path need not exist here).
#   verify_unit.sh UNIT DAEMON
set -euo pipefail
unit="$1"; daemon="$2"
work="$(mktemp -d)"; chmod 700 "$work"
trap 'rm -rf "$work"' EXIT
sed "s|^ExecStart=.*|ExecStart=$daemon|" "$unit" > "$work/olvarn-audio.service"
out="$(XDG_RUNTIME_DIR="$work" systemd-analyze --user verify "$work/olvarn-audio.service" 2>&1)" || { echo "$out"; exit 1; }
# verify also reports some problems without failing: none is acceptable.
[ -z "$out" ] || { echo "$out"; exit 1; }
echo "unit verified"
