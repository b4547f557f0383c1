#!/usr/bin/env bash
# Runs a command inside a private X session: Xvfb (display chosen by the server, no TCP) with
# openbox, which xdotool's getactivewindow needs. Both are stopped by PID on every path; the
# command's exit status is the script's. KEEP=1 keeps the session's folder (server logs).
#   x11_session.sh COMMAND [ARGS...]
set -euo pipefail
for tool in Xvfb openbox xdotool xmodmap xprop; do
  command -v "$tool" >/dev/null || { echo "x11_session.sh: $tool is missing (scripts/install-deps)" >&2; exit 1; }
done
work=$(mktemp -d)
pids=()
# A window manager busy with a backlog of keymap changes ends only after it: it gets 2 s.
stop() {
  local i n
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    for ((n = 0; n < 40; n++)); do kill -0 "${pids[i]}" 2>/dev/null || break; sleep 0.05; done
    kill -KILL "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  if [ -n "${KEEP:-}" ]; then echo "x11_session.sh: kept $work" >&2; else rm -rf "$work"; fi
}
trap stop EXIT

Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 1280x1024x24 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
for _ in $(seq 200); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || { echo "x11_session.sh: Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(cat "$work/display")"

HOME="$work" XDG_CONFIG_HOME="$work" XDG_CACHE_HOME="$work" openbox --sm-disable >"$work/openbox.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.05
done

"$@"
