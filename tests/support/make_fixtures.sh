#!/usr/bin/env bash
# Speech fixtures for the tests, made with espeak-ng and sox: each phrase
# alone as 16 kHz mono 16-bit WAV.   make_fixtures.sh OUTDIR
set -euo pipefail
out="$1"
mkdir -p "$out"
phrases=(
  "turn on the kitchen lights"
  "what is the weather like tomorrow morning"
  "set a timer for ten minutes"
  "play some music in the living room"
)
i=0
for text in "${phrases[@]}"; do
  i=$((i + 1))
  [ -s "$out/phrase$i.wav" ] && continue
  espeak-ng -v en-us -s 150 -w "$out/raw$i.wav" "$text"
  sox "$out/raw$i.wav" -r 16000 -c 1 -b 16 "$out/phrase$i.wav"
  rm -f "$out/raw$i.wav"
done
# A far-end talker, different voice, for the echo tests.
if [ ! -s "$out/farend.wav" ]; then
  espeak-ng -v en-gb -s 160 -w "$out/raw_far.wav" \
    "This is the far end talking. The quick brown fox jumps over the lazy dog. \
     We are testing echo cancellation with a long sentence that keeps going for a while. \
     Numbers like one two three four five six seven eight nine ten are useful too."
  sox "$out/raw_far.wav" -r 16000 -c 1 -b 16 "$out/farend.wav"
  rm -f "$out/raw_far.wav"
fi
# A user talking over the far end: another voice again, for double talk.
users=(
  "stop"
  "turn it down please"
  "set a timer for five minutes"
)
i=0
for text in "${users[@]}"; do
  i=$((i + 1))
  [ -s "$out/user$i.wav" ] && continue
  espeak-ng -v en-us+f3 -s 140 -p 70 -w "$out/rawu$i.wav" "$text"
  sox "$out/rawu$i.wav" -r 16000 -c 1 -b 16 "$out/user$i.wav"
  rm -f "$out/rawu$i.wav"
done
