#!/usr/bin/env bash
# Chat typed into real X11 windows: the X11 chat tests inside a private X session.
#   chat.sh BUILD_DIR [gtest options]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
shift || true
exec bash "$(dirname "$0")/../support/x11_session.sh" "$build/tests/chat_x11_test" "$@"
