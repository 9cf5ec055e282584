#!/usr/bin/env bash
# The doctor's detector setting against the daemon's own behaviour: for each
# noise level, a microphone (olvarn-clock-mic, no echo, its -60 dBFS floor)
# hearing a room noise at that level (pink noise swelling and fading twice
# a second, as a fan with a rattle or traffic does, which the noise
# suppressor cannot simply learn), the doctor's recommended
# VAD_AGGRESSIVENESS, then the daemon restarted with that setting, given 3 s
# to settle as a running daemon has, and capture armed for 30 s of the same
# noise (olvarn-listen --continuous, re-arming after each utterance): how
# many utterances the noise opened.
#   bench/doctor_noise.sh [DBFS...]     (default: -50 -42 -38 -34 -30)
set -euo pipefail
cd "$(dirname "$0")/.."
levels=("$@")
[ ${#levels[@]} -gt 0 ] || levels=(-50 -42 -38 -34 -30)
scripts/build plain olvarn-audio olvarn-listen olvarn-doctor olvarn-clock-mic >/dev/null 2>&1
work="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null || true; scripts/pw-private stop "$work/pw" 2>/dev/null || true; rm -rf "$work"' EXIT
sox -n -r 16000 -c 1 -b 16 "$work/noise.wav" synth 100 pinknoise tremolo 2 90 norm -1
scripts/pw-private start "$work/pw" >/dev/null
eval "$(scripts/pw-private env "$work/pw")"

start_daemon() {  # start_daemon AGGRESSIVENESS
  AUDIO_INPUT_DEVICE=noisemic VAD_AGGRESSIVENESS="$1" IPC_SOCKET_PATH="$work/s.sock" build/olvarn-audio > "$work/daemon.log" 2>&1 &
  daemon=$!
  for _ in $(seq 100); do grep -q "capture\] State: paused -> streaming" "$work/daemon.log" && break; sleep 0.1; done
}

for level in "${levels[@]}"; do
  build/olvarn-clock-mic --gain 0 --name noisemic 2> "$work/mic.log" &
  mic=$!
  sleep 1
  # The file's RMS to the level wanted.
  rms=$(sox "$work/noise.wav" -n stat 2>&1 | awk '/RMS     amplitude/{print $3}')
  gain=$(awk "BEGIN{print $level - 20*log($rms)/log(10)}")
  sox "$work/noise.wav" "$work/level.wav" gain "$gain"
  pw-play --target noisemic-near "$work/level.wav" &
  player=$!
  start_daemon 3
  sleep 3
  build/olvarn-doctor --socket "$work/s.sock" --device noisemic --json > "$work/report.json" 2>/dev/null || true
  kill "$daemon"; wait "$daemon" 2>/dev/null || true
  read -r floor processed rec < <(python3 -c "
import json; r = json.load(open('$work/report.json'))
print('%.1f' % r['noise_floor_dbfs'], '%.1f' % r['processed_floor_dbfs'], r['recommended_aggressiveness'])")
  # With no setting recommended, the least sensitive one shows the verdict.
  setting="$rec"; [ "$rec" = "None" ] && setting=3
  start_daemon "$setting"
  sleep 3
  timeout 30 build/olvarn-listen --socket "$work/s.sock" --continuous --json > "$work/events.log" 2>/dev/null || true
  kill "$daemon"; wait "$daemon" 2>/dev/null || true
  opened=$(grep -c '"event":"speech_start"' "$work/events.log" || true)
  if [ "$rec" = "None" ]; then
    echo "noise $level dBFS: raw floor $floor dBFS, processed $processed dBFS, recommended: none (room too loud); at 3 the noise opened $opened utterances in 30 s"
  else
    echo "noise $level dBFS: raw floor $floor dBFS, processed $processed dBFS, recommended $rec, utterances opened in 30 s: $opened"
  fi
  kill "$player" "$mic"; wait "$player" "$mic" 2>/dev/null || true
done
