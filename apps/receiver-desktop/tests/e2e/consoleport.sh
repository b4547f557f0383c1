#!/usr/bin/env bash
# ConsolePort sync end to end: the real receiver, headless with --dry-run and --wow-dir, against a
# test phone, with scripts/fake-reload standing in for a /reload in the game; inside a private
# network namespace (loopback up, 10.77.0.1/32 on it and a default route through it) whose name
# resolver never answers (tests/support/silent_dns).
#   consoleport.sh BUILD_DIR [gtest options]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
shift || true
scripts=$(cd "$(dirname "$0")/../../../../scripts" && pwd)
for tool in zbarimg unshare ip python3 lua5.1; do
  command -v "$tool" >/dev/null || { echo "consoleport.sh: $tool is missing (scripts/install-deps)" >&2; exit 1; }
done
exec "$(dirname "$0")/../support/private_net" "$(dirname "$0")/../support/silent_dns" \
  "$build/tests/consoleport_e2e" --receiver "$build/bin/corvane-receiver" --fake-reload "$scripts/fake-reload" \
  --addon "$scripts/../apps/wow-addon" "$@"
