#!/usr/bin/env bash
# The native self-test in a real kernel, in one VM boot: the gamepad probe's own checks (read-back,
# an extra key refused, a removed pad), then `corvane-receiver --native-self-test` end to end, which
# must print its PASS line and leave no virtual controller and no temporary directory behind.
# Usage: native_selftest.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: native_selftest.sh BUILD_DIR}
root=$(cd "$(dirname "$0")/../../../.." && pwd)
bin=$(cd "$build" && pwd)
# shellcheck disable=SC2016  # expanded inside the VM
exec "$root/scripts/vm/run" "$build" bash -c '
  bin=$1
  status=0
  "$bin/tests/native_probe_check" --gtest_brief=1 || status=1

  expected="PASS: native OS gamepad, TLS, certificate pin, pairing, input, watchdog, profile selection, cloud adoption, layout acknowledgement"
  # A temporary folder of this run alone: the VM sees the host /tmp, where other runs may have left
  # directories of their own.
  tmp=$(mktemp -d /tmp/vm-selftest.XXXXXX)
  out=$(TMPDIR=$tmp "$bin/bin/corvane-receiver" --native-self-test 2>"$tmp.err") && code=0 || code=$?
  echo "native self-test: exit $code"
  echo "$out"
  cat "$tmp.err"
  if [ "$code" -ne 0 ] || [ "$out" != "$expected" ] || [ -s "$tmp.err" ]; then
    echo "native self-test: FAILED"
    status=1
  fi
  if grep -qx "Corvane Xbox Controller" /sys/class/input/input*/name 2>/dev/null; then
    echo "native self-test: the virtual controller is still there"
    status=1
  fi
  if [ -n "$(ls -A "$tmp")" ]; then
    echo "native self-test: a temporary directory was left behind"
    status=1
  fi
  [ "$status" -eq 0 ] && echo "native self-test: PASSED"
  exit "$status"
' _ "$bin"
