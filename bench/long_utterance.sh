#!/usr/bin/env bash
# A long dictation reaches a client that reads, whole: the daemon with
# VAD_MAX_UTTERANCE_MS=150000 on a private server, olvarn-listen writing each
# utterance to a file, and SECONDS (default 148) of continuous speech spoken
# into the virtual microphone. Prints the utterance's length and whether the
# client was ever dropped.
#   bench/long_utterance.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-148}"
scripts/build plain >/dev/null 2>&1
work="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null || true; scripts/pw-private stop "$work/pw" 2>/dev/null || true; rm -rf "$work"' EXIT

# Sentences back to back: their pauses stay under the 800 ms end rule.
text=""
for _ in $(seq 60); do
  text+="We are dictating a long note about the garden, the weather and the plans for next week. "
done
espeak-ng -v en-us -s 170 -w "$work/raw.wav" "$text"
sox "$work/raw.wav" -r 16000 -c 1 -b 16 "$work/talk.wav" trim 0 "$secs"

scripts/pw-private start "$work/pw" >/dev/null
eval "$(scripts/pw-private env "$work/pw")"
VAD_MAX_UTTERANCE_MS=150000 IPC_SOCKET_PATH="$work/s.sock" build/olvarn-audio > "$work/daemon.log" 2>&1 &
for _ in $(seq 100); do grep -q "Pipeline ready" "$work/daemon.log" && break; sleep 0.1; done
mkdir "$work/out"
build/olvarn-listen --socket "$work/s.sock" --out "$work/out" --json > "$work/events.log" 2>&1 &
sleep 1
pw-play --target micfeed "$work/talk.wav"
sleep 3
f="$(ls "$work/out" | head -1)"
if [ -z "$f" ]; then echo "no utterance arrived"; cat "$work/daemon.log"; exit 1; fi
echo "spoken: $(soxi -D "$work/talk.wav") s; utterance received: $(soxi -D "$work/out/$f") s ($(stat -c %s "$work/out/$f") bytes)"
if grep -q "not reading" "$work/daemon.log"; then echo "the client was dropped"; exit 1; fi
echo "the client was never dropped"
