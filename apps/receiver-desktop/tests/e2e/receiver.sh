#!/usr/bin/env bash
# The real receiver, headless with --dry-run, against a test phone, inside a private network
# namespace: loopback up, 10.77.0.1/32 on it and a default route through it, so the receiver's
# address detection and listening stay inside the namespace.
#   receiver.sh BUILD_DIR [gtest options]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
shift || true
for tool in zbarimg unshare ip; do
  command -v "$tool" >/dev/null || { echo "receiver.sh: $tool is missing (scripts/install-deps)" >&2; exit 1; }
done
exec "$(dirname "$0")/../support/private_net" \
  "$build/tests/receiver_e2e" --receiver "$build/bin/corvane-receiver" --agent "$build/tests/stand_in_agent" "$@"
