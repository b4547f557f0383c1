#!/usr/bin/env bash
# The Linux backend in a real kernel: identity, every table state read back, one frame per write,
# removal on close. Usage: native_backend.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: native_backend.sh BUILD_DIR}
root=$(cd "$(dirname "$0")/../../../.." && pwd)
exec "$root/scripts/vm/run" "$build" "$(cd "$build" && pwd)/tests/native_backend_check" --gtest_brief=0
