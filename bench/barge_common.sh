# What the two barge-in benches share (sourced): the packages they need, the
# commands and their grammar, the recognizer, and the far ends.
#   barge_install [PACKAGE...]     installs those and the recognizer's when missing
#   barge_grammar FILE             the JSGF grammar of the commands
#   barge_decode WAV GRAMMAR|lm    what pocketsphinx hears, on one line
#   barge_far_ends DIR SECONDS PEAK_DBFS   DIR/tts.wav and DIR/music.wav
barge_model=/usr/share/pocketsphinx/model/en-us
commands=("front left" "front right" "front center" "rear left" "rear right" "rear center" "side left" "side right")
# alsa-utils' recordings of them (/usr/share/sounds/alsa).
files=(Front_Left Front_Right Front_Center Rear_Left Rear_Right Rear_Center Side_Left Side_Right)

barge_install() {
  local need=() p
  for p in pocketsphinx pocketsphinx-en-us alsa-utils asc-music libsox-fmt-mp3 sox espeak-ng "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
  done
  [ ${#need[@]} -eq 0 ] && return 0
  local sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${need[@]}" >/dev/null
}

barge_grammar() {
  {
    echo "#JSGF V1.0;"
    echo "grammar commands;"
    printf 'public <command> = '
    printf '%s | ' "${commands[@]:0:7}"
    echo "${commands[7]};"
  } > "$1"
}

barge_decode() {
  if [ "$2" = lm ]; then
    pocketsphinx_continuous -infile "$1" -hmm "$barge_model/en-us" -dict "$barge_model/cmudict-en-us.dict" \
      -lm "$barge_model/en-us.lm.bin" -logfn /dev/null 2>/dev/null
  else
    pocketsphinx_continuous -infile "$1" -hmm "$barge_model/en-us" -dict "$barge_model/cmudict-en-us.dict" \
      -jsgf "$2" -logfn /dev/null 2>/dev/null
  fi | tr -s ' \n' '  ' | sed 's/^ //;s/ $//'
}

# A weather-and-news TTS read by espeak-ng, repeated, and a music recording
# (a track of Debian's asc-music), each SECONDS long, peaks at PEAK_DBFS.
barge_far_ends() {
  local d="$1" secs="$2" peak="$3"
  espeak-ng -v en-gb -s 160 -w "$d/tts_raw.wav" \
    "Here is the weather for today. Cloudy in the morning with a chance of rain later on, \
     clearing in the evening. Tomorrow will be sunny and warmer, with highs around twenty degrees. \
     In the news, the city council approved the new park by the river, and the library opens late on Thursdays. \
     Your next meeting is at three o'clock. Traffic on the ring road is heavy near the bridge."
  sox "$d/tts_raw.wav" -r 16000 -c 1 -b 16 "$d/tts1.wav" norm "$peak"
  sox "$d/tts1.wav" "$d/tts1.wav" "$d/tts1.wav" "$d/tts1.wav" "$d/tts.wav" trim 0 "$secs"
  sox /usr/share/games/asc/music/machine_wars.mp3 -r 16000 -c 1 -b 16 "$d/music.wav" remix - trim 0 "$secs" \
    norm "$peak"
}
