#!/usr/bin/env bash
# The user's guide's /dev/uinput set-up, tried as an ordinary user in a real kernel: without it the
# receiver refuses to start with the unavailable message; with the udev rule (and membership of the
# "input" group) it creates the pad and the pad's event device is readable; a user outside the group
# is still refused. Uses the machine's udev when installed; otherwise it sets the group and mode the
# rule would set, by hand, and says so.
# Usage: uinput_access.sh BUILD_DIR
set -euo pipefail

if [ "${1:-}" != --inside ]; then
  build=${1:?usage: uinput_access.sh BUILD_DIR}
  root=$(cd "$(dirname "$0")/../../../.." && pwd)
  here=$(cd "$(dirname "$0")" && pwd)
  exec "$root/scripts/vm/run" "$build" bash "$here/uinput_access.sh" --inside \
    "$(cd "$build" && pwd)/tests/native_output_check" "$root/packaging/linux/70-corvane-uinput.rules"
fi

# Inside the VM, as root, on a writable overlay of this machine's file system.
tool=$2
rules=$3
failures=0
expect() {  # expect STATUS USER DESCRIPTION
  local want=$1 user=$2 what=$3 got=0
  setpriv --reuid="$user" --regid="$user" --init-groups "$tool" || got=$?
  if [ "$got" -eq "$want" ]; then echo "ok: $what"; else echo "FAILED: $what (status $got, wanted $want)"; failures=$((failures + 1)); fi
}

getent group input >/dev/null || echo 'input:x:4200:' >>/etc/group
sed -i 's/^\(input:x:[0-9]*:\).*$/\1player/' /etc/group
echo 'player:x:4242:4242::/tmp:/bin/sh' >>/etc/passwd
echo 'outsider:x:4243:4243::/tmp:/bin/sh' >>/etc/passwd
echo 'player:x:4242:' >>/etc/group
echo 'outsider:x:4243:' >>/etc/group
echo "groups of player: $(id -nG player)"

echo "before set-up: $(stat -c '%U:%G %a' /dev/uinput)"
expect 3 player "without set-up an ordinary user gets the unavailable message"

udevd=$(command -v systemd-udevd || ls /lib/systemd/systemd-udevd 2>/dev/null || true)
if [ -n "$udevd" ] && command -v udevadm >/dev/null; then
  # udevadm declines to act inside a chroot unless told it is fine.
  export SYSTEMD_IGNORE_CHROOT=1
  mkdir -p /etc/udev/rules.d /run/udev
  "$udevd" --daemon
  udevadm trigger --action=add --subsystem-match=misc --subsystem-match=input
  udevadm settle --timeout=60
  mode=$(stat -c '%G %a' /dev/uinput)
  if [ "$mode" = "root 600" ]; then echo "ok: the system's own rules leave /dev/uinput to root"; else
    echo "FAILED: without our rule /dev/uinput is already $mode"; failures=$((failures + 1)); fi
  cp "$rules" /etc/udev/rules.d/
  udevadm control --reload
  udevadm trigger --action=add --subsystem-match=misc --subsystem-match=input
  udevadm settle --timeout=60
  echo "with the rule under udev: $(stat -c '%U:%G %a' /dev/uinput)"
else
  echo "no udev on this machine: applying the rule's group and mode by hand"
  chgrp input /dev/uinput
  chmod 0660 /dev/uinput
fi
mode=$(stat -c '%G %a' /dev/uinput)
if [ "$mode" = "input 660" ]; then echo "ok: /dev/uinput is group input, mode 660"; else
  echo "FAILED: /dev/uinput is $mode"; failures=$((failures + 1)); fi
if [ -n "$udevd" ]; then
  expect 0 player "a member of the input group creates the pad and reads its event device"
else
  # Without udev nobody re-groups the new event node: the pad is created but stays unreadable.
  expect 4 player "a member of the input group creates the pad"
fi
expect 3 outsider "a user outside the input group is still refused"
echo "$failures failed checks"
[ "$failures" -eq 0 ]
