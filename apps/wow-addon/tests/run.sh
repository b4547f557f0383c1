#!/usr/bin/env bash
# The bridge addon's tests: its Lua against a stand-in of the game's API (lua5.1), then every
# saved file it wrote read back by the receiver's own reader.
#   run.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
command -v lua5.1 >/dev/null || { echo "run.sh: lua5.1 is missing (scripts/install-deps)" >&2; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
lua5.1 "$here/test_bridge.lua" "$here/../CorvaneBridge" "$out"
"$build/tests/bridge_snapshot_check" "$out"
