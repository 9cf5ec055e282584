#!/usr/bin/env bash
# Checks the user unit with systemd-analyze, with ExecStart pointing at the
# built daemon (the installed path need not exist here), and that enabling it
# links it to the audio server's unit, so that it starts again whenever
# pipewire.service does. No user manager runs here: the links are checked in
# a private root, as a package's enable would make them.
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

# What a user manager cannot apply (systemd.exec(5)): the file-system
# namespaces without PrivateUsers=yes, ProtectControlGroups= at all.
needs_users=(PrivateTmp ProtectSystem ProtectHome ProtectKernelTunables ProtectKernelModules ProtectKernelLogs
  ProtectClock ProtectHostname PrivateDevices PrivateNetwork PrivateIPC PrivateMounts ReadOnlyPaths
  InaccessiblePaths TemporaryFileSystem)
if ! grep -q '^PrivateUsers=\(yes\|true\|1\)' "$unit"; then
  for opt in "${needs_users[@]}"; do
    if grep -q "^$opt=" "$unit"; then echo "$opt= needs PrivateUsers= in a user unit"; exit 1; fi
  done
fi
if grep -q '^ProtectControlGroups=' "$unit"; then echo "ProtectControlGroups= is not for user units"; exit 1; fi

root="$work/root"
mkdir -p "$root/usr/lib/systemd/user"
cp "$unit" "$root/usr/lib/systemd/user/olvarn-audio.service"
systemctl --root="$root" --global enable olvarn-audio.service
for wants in pipewire.service.wants default.target.wants; do
  link="$root/etc/systemd/user/$wants/olvarn-audio.service"
  [ -L "$link" ] || { echo "enabling made no $wants link"; find "$root" >&2; exit 1; }
  echo "enable links $wants/olvarn-audio.service -> $(readlink "$link")"
done
