# Sourced by the echo measurements: four far-end sentences as 16 kHz mono
# WAV files DIR/s0.wav .. DIR/s3.wav, spoken by espeak-ng in VOICE.
#   far_sentences DIR VOICE
far_sentences() {
  local dir="$1" voice="$2" i
  local sentences=("The quick brown fox jumps over the lazy dog near the river bank."
                   "We are testing echo cancellation with a sentence that keeps going for a while."
                   "Numbers like one two three four five six seven eight nine ten are useful too."
                   "Please remind me to call the office tomorrow morning at half past nine.")
  for i in 0 1 2 3; do
    espeak-ng -v "$voice" -s 160 -w "$dir/raw$i.wav" "${sentences[$i]}"
    sox "$dir/raw$i.wav" -r 16000 -c 1 -b 16 "$dir/s$i.wav"
    rm -f "$dir/raw$i.wav"
  done
}
