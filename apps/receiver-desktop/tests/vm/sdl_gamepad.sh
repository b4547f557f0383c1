#!/usr/bin/env bash
# SDL2 opens the pad as a game would and must see an Xbox 360 controller following our states.
# Usage: sdl_gamepad.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: sdl_gamepad.sh BUILD_DIR}
root=$(cd "$(dirname "$0")/../../../.." && pwd)
program=$(cd "$build" && pwd)/tests/sdl_gamepad_check
[ -x "$program" ] || { echo "sdl_gamepad.sh: $program not built (libsdl2-dev missing?)" >&2; exit 1; }
exec "$root/scripts/vm/run" "$build" "$program"
