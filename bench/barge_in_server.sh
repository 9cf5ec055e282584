#!/usr/bin/env bash
# The user heard over the far end on a real (private) PipeWire server, as
# applications hear the daemon: commands spoken into the room while TTS or
# music plays, the clean microphone and olvarn-aec-mic recorded with
# parecord, the socket's utterances taken by olvarn-listen, and PipeWire's
# own echo-cancel module (module-echo-cancel, WebRTC) on the same room,
# each scored by pocketsphinx against a grammar of the commands.
#   bench/barge_in_server.sh [DAEMON]     (default build/olvarn-audio)
#   BARGE_DB=-15 ...     the user this far under the echo (default -10)
#   BARGE_DELAYS="40 180" ...  the rooms' echo delays in ms (default 40 and 180)
#   BARGE_PPM=60 ...     the microphone on a crystal this far off (default 0: the server's clock)
#   BARGE_FAR=music ...  only that far end (tts, music, none; default all three);  BARGE_KEEP=DIR keeps the recordings and logs there
# The room is olvarn-clock-mic: the output heard DELAY ms later over a -60
# dBFS floor, the user played into its near-end sink. The user's words are
# at -28 dBFS and the echo `BARGE_DB` above them (the room's gain set to
# make it so; the echo at most -18 dBFS, the user lower under a louder one);
# far end "none" is the user alone, through the same daemon. The far end
# is played into the echo-cancel module's sink so that both cancellers hear
# it. Needs the packages bench/barge_in.sh installs.
set -euo pipefail
cd "$(dirname "$0")/.."
daemon_bin="$(realpath "${1:-build/olvarn-audio}")"
db="${BARGE_DB:--10}"
ppm="${BARGE_PPM:-0}"
. bench/barge_common.sh
barge_install pulseaudio-utils python3-numpy
[ -x build/olvarn-clock-mic ] && [ -x build/olvarn-listen ] || scripts/build plain olvarn-clock-mic olvarn-listen >&2
work="$(mktemp -d)"
cleanup() {
  kill $(jobs -p) 2>/dev/null || true
  sleep 0.3
  scripts/pw-private stop "$work/pw" >/dev/null 2>&1 || true
  [ -n "${BARGE_KEEP:-}" ] && cp -r "$work" "$BARGE_KEEP"
  rm -rf "$work"
}
trap cleanup EXIT
barge_grammar "$work/commands.gram"
# The user: alsa-utils' recorded voice, a command every 5 s from 10 s (the
# first 10 s of far end let the cancellers converge).
args=(); : > "$work/users.txt"
for i in "${!commands[@]}"; do
  sox "/usr/share/sounds/alsa/${files[$i]}.wav" -r 16000 -c 1 -b 16 "$work/u$i.wav" remix - norm -3
  at=$((10 + 5 * i)); args+=("|sox $work/u$i.wav -p pad $at 0"); echo "$at $i" >> "$work/users.txt"
done
sox -m "${args[@]}" -r 16000 -c 1 -b 16 "$work/users.wav" trim 0 52 2>/dev/null
barge_far_ends "$work" 52 -3
sox -n -r 16000 -c 1 -b 16 "$work/marker.wav" synth 0.2 sine 1000 vol 0.25

cat > "$work/scale.py" <<'EOF'
import sys, wave, array, math
def active_rms(p):
    w = wave.open(p); a = array.array('h', w.readframes(w.getnframes()))
    e = [sum(x * x for x in a[i:i + 160]) / 160 for i in range(0, len(a) - 159, 160)]
    loud = [v for v in e if v > (32768 * 10 ** (-50 / 20)) ** 2]
    return math.sqrt(sum(loud) / len(loud)) if loud else 32768.0
# The user's gain (their words at -28 dBFS) and the room's (the echo `db` above
# them, at most at -18 dBFS, the user lower under a louder one: at -13 dBFS
# the far end's peaks clipped in the room, and a clipped echo is one no
# linear filter can take out).
far, user, db = active_rms(sys.argv[1]) / 32768, active_rms(sys.argv[2]) / 32768, float(sys.argv[3])
echo_db = min(-28.0 - db, -18.0)
print(10 ** ((echo_db + db) / 20) / user, 10 ** (echo_db / 20) / far)
EOF
cat > "$work/marker.py" <<'EOF'
import sys, numpy as np
# Where the 1 kHz marker starts in a raw s16le or WAV recording, in seconds.
path = sys.argv[1]
raw = open(path, "rb").read()
if raw[:4] == b"RIFF":
    i = raw.find(b"data"); raw = raw[i + 8:]
x = np.frombuffer(raw[: len(raw) // 2 * 2], dtype="<i2").astype(float)
t = np.arange(160) / 16000.0
c, s = np.cos(2 * np.pi * 1000 * t), np.sin(2 * np.pi * 1000 * t)
n = len(x) // 160
p = np.array([np.hypot(np.dot(x[k*160:(k+1)*160], c), np.dot(x[k*160:(k+1)*160], s)) for k in range(min(n, 1500))])
k = int(np.argmax(p > 0.3 * p.max())) if p.max() > 0 else 0
print(f"{k * 0.01:.2f}")
EOF

decode() { barge_decode "$1" "$work/commands.gram"; }
score() {  # recording (WAV) marker_s -> commands recognized
  local rec="$1" m="$2" n=0
  while read -r at i; do
    sox "$rec" "$work/seg.wav" trim "$(python3 -c "print(max(0, $m + 1 + $at - 0.3))")" 4 2>/dev/null || continue
    [ "$(decode "$work/seg.wav")" = "${commands[$i]}" ] && n=$((n + 1))
  done < "$work/users.txt"
  echo "$n"
}
score_sent() {  # the socket's utterance files, in order, with olvarn-listen's event log
  local n=0
  for f in "$work"/utt/*.wav; do
    [ -e "$f" ] || continue
    got=$(decode "$f")
    for c in "${commands[@]}"; do [ "$got" = "$c" ] && { n=$((n + 1)); break; }; done
  done
  echo "$n"
}

printf '%-6s %-6s %-5s %6s %6s %6s %6s %6s %6s\n' far delay user alone raw clean aec sent echo-cancel
delays=(${BARGE_DELAYS:-40 180})
for delay in "${delays[@]}"; do
  for far in ${BARGE_FAR:-tts music none}; do
    # The user alone is the same in every room: once.
    [ "$far" = none ] && [ "$delay" != "${delays[0]}" ] && continue
    [ "$far" = none ] && sox -n -r 16000 -c 1 -b 16 "$work/none.wav" trim 0 52
    read -r gain room_gain < <(python3 "$work/scale.py" "$work/$([ "$far" = none ] && echo tts || echo "$far").wav" \
                                       "$work/users.wav" "$db")
    scripts/pw-private start "$work/pw" >/dev/null
    eval "$(scripts/pw-private env "$work/pw")"
    build/olvarn-clock-mic --ppm "$ppm" --delay-ms "$delay" --gain "$room_gain" > "$work/mic.log" 2>&1 &
    for _ in $(seq 50); do pw-cli ls Node | grep -q 'node.name = "clockmic"' && break; sleep 0.1; done
    pactl load-module module-echo-cancel aec_method=webrtc source_master=clockmic sink_master=spk \
      source_name=ec-source sink_name=ec-sink >/dev/null
    AUDIO_INPUT_DEVICE=clockmic IPC_SOCKET_PATH="$work/s.sock" "$daemon_bin" > "$work/daemon.log" 2>&1 &
    daemon=$!
    for _ in $(seq 100); do grep -q "Pipeline ready" "$work/daemon.log" && break; sleep 0.1; done
    rm -rf "$work/utt"; mkdir -p "$work/utt"
    build/olvarn-listen --socket "$work/s.sock" --json --continuous --out "$work/utt" > "$work/listen.log" 2>&1 &
    rec=()
    for node in clockmic olvarn-clean-mic olvarn-aec-mic ec-source; do
      parecord --raw --device="$node" --rate=16000 --channels=1 --format=s16le --latency-msec=20 "$work/$node.raw" &
      rec+=($!)
    done
    sleep 2
    sox -v "$gain" "$work/users.wav" "$work/near.wav"
    pw-play --target clockmic-near "$work/marker.wav"
    sleep 0.8
    pw-play --target ec-sink "$work/$far.wav" &
    sleep 0.2
    pw-play --target clockmic-near "$work/near.wav"
    wait "$!" 2>/dev/null || true
    sleep 2
    kill -INT "${rec[@]}" 2>/dev/null || true
    sleep 0.5
    kill -INT $(jobs -p | grep -v "^$daemon$") 2>/dev/null || true
    kill -INT "$daemon"; wait "$daemon" || true
    line=$(printf '%-6s %-6s %-5s' "$far" "${delay}ms" "${db}dB")
    sox -v "$gain" "$work/users.wav" "$work/alone.wav"
    line+=$(printf ' %4s/8' "$(score "$work/alone.wav" -1)")
    for node in clockmic olvarn-clean-mic olvarn-aec-mic; do
      sox -t raw -r 16000 -e signed -b 16 -c 1 "$work/$node.raw" "$work/$node.wav"
      line+=$(printf ' %4s/8' "$(score "$work/$node.wav" "$(/usr/bin/python3 "$work/marker.py" "$work/$node.raw")")")
    done
    line+=$(printf ' %4s/8' "$(score_sent)")
    sox -t raw -r 16000 -e signed -b 16 -c 1 "$work/ec-source.raw" "$work/ec.wav"
    line+=$(printf ' %4s/8' "$(score "$work/ec.wav" "$(/usr/bin/python3 "$work/marker.py" "$work/ec-source.raw")")")
    echo "$line"
    scripts/pw-private stop "$work/pw" >/dev/null
    sleep 0.5
  done
done
