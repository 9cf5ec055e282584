#!/usr/bin/env bash
# The Python client (clients/python) on the daemon's stream at real-time pace
# on a private PipeWire server: capture on throughout (a level and a frame
# every 10 ms), a phrase into the microphone every 10 s (an utterance each,
# re-armed by the client). Prints each minute the levels, frames and
# utterances received, how far the client is behind the frames' pace (its
# latest and worst) and its CPU; then the daemon's "[ipc]" lines (none when
# the client kept up).
#
#   bench/python_client.sh [SECONDS]   (default 600)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-600}"
scripts/build plain >/dev/null 2>&1
work="$(mktemp -d)"
cleanup() {
  kill $(jobs -p) 2>/dev/null || true
  scripts/pw-private stop "$work/pw" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
scripts/pw-private start "$work/pw" >/dev/null
eval "$(scripts/pw-private env "$work/pw")"
tests/support/make_fixtures.sh "$work/fixtures" >/dev/null 2>&1
IPC_SOCKET_PATH="$work/audio.sock" AUDIO_INPUT_DEVICE=vmic CLEAN_SOURCE=0 build/olvarn-audio > "$work/daemon.log" 2>&1 &
for _ in $(seq 100); do [ -S "$work/audio.sock" ] && break; sleep 0.1; done
( while sleep 10; do pw-play --target micfeed "$work/fixtures/phrase1.wav" 2>/dev/null || true; done ) &
PYTHONPATH=clients/python /usr/bin/python3 bench/python_client.py "$work/audio.sock" "$seconds"
echo "daemon [ipc] lines:"; grep '\[ipc\]' "$work/daemon.log" || echo "  none"
