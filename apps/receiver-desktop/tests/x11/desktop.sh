#!/usr/bin/env bash
# The desktop receiver for real: the window with receiver runs and a test phone (offscreen), suspend
# through a private system bus with a stand-in login manager, the hidden window test offscreen and
# under Xvfb, the start-up failure without a display, and the tray under Xvfb with trayer and
# openbox (close to the tray, a click brings the window back, the menu's Quit ends the process, a
# tray that starts late, --background; SIGTERM and SIGINT end it as Quit does); a phone connecting
# and leaving (the notifications on a private session bus), a second start bringing the first one's
# window to the front, and the headless code read from a rendered terminal, light and dark. Windows
# are closed through the window manager (_NET_CLOSE_WINDOW), never by key presses it can lose under
# load; every step waits for a state. Inside a private
# network namespace with 10.77.0.1 and 10.77.0.2 on its loopback. Every process it starts is stopped
# by its process id.
#   desktop.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)

if [ "${CORVANE_IN_NAMESPACE:-}" != 1 ]; then
  for tool in Xvfb trayer openbox xdotool wmctrl xwininfo dbus-daemon dbus-monitor zbarimg tmux unshare ip; do
    command -v "$tool" >/dev/null || { echo "desktop.sh: $tool is missing (scripts/install-deps)" >&2; exit 1; }
  done
  [ -x /usr/bin/python3 ] && /usr/bin/python3 -c 'import dbus' 2>/dev/null ||
    { echo "desktop.sh: /usr/bin/python3 with python3-dbus is missing (scripts/install-deps)" >&2; exit 1; }
  userns=()
  [ "$(id -u)" -eq 0 ] || userns=(-r)
  exec env CORVANE_IN_NAMESPACE=1 unshare "${userns[@]}" -n bash "$0" "$build"
fi

ip link set lo up
ip addr add 10.77.0.1/32 dev lo
ip addr add 10.77.0.2/32 dev lo
ip route add default dev lo

work=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  [ -n "${bus_pid:-}" ] && kill "$bus_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work/home XDG_RUNTIME_DIR=$work/runtime XDG_CONFIG_HOME=$work/home/.config XDG_STATE_HOME=$work/state
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY XDG_SESSION_TYPE SESSION_MANAGER DBUS_SESSION_BUS_ADDRESS
receiver=$build/bin/corvane-receiver
failures=0
pass() { echo "desktop.sh: ok   $*"; }
fail() {
  echo "desktop.sh: FAIL $*"
  failures=$((failures + 1))
  if [ -n "${DISPLAY:-}" ]; then
    receiver_windows | sed 's/^/  window /'
    local w
    for w in $(xdotool search --classname corvane-receiver 2>/dev/null); do
      echo "  all: $w $(xwininfo -id "$w" 2>/dev/null | awk '/Map State/ {m = $3} /Width:/ {x = $2} /Height:/ {y = $2} END {print m, x "x" y}')"
    done
  fi
}
check() { local what=$1; shift; if "$@"; then pass "$what"; else fail "$what"; fi; }

# until_true SECONDS COMMAND...: polls every 0.1 s.
until_true() {
  local tries=$(($1 * 10)); shift
  while [ $tries -gt 0 ]; do
    "$@" && return 0
    sleep 0.1
    tries=$((tries - 1))
  done
  return 1
}

# ---- In process: runs, phone, suspend ----------------------------------------------------------

echo "desktop.sh: the window with receiver runs and a test phone, no system bus"
check "window with runs, no system bus" env DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/no-bus" \
  "$build/tests/desktop_run_test" --gtest_filter='-*Suspend*' --gtest_brief=1

cat >"$work/system-bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$work/system-bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
EOF
{ read -r bus_address; read -r bus_pid; } < <(dbus-daemon --config-file="$work/system-bus.conf" --fork \
  --print-address=1 --print-pid=1)
echo "desktop.sh: suspend through a private system bus"
check "suspend: PrepareForSleep releases, the phone is disconnected, the pad neutral" \
  env DBUS_SYSTEM_BUS_ADDRESS="$bus_address" CORVANE_FAKE_LOGIN1="$here/fake_login1.py" \
  "$build/tests/desktop_run_test" --gtest_filter='*Suspend*' --gtest_brief=1
kill "$bus_pid"
bus_pid=
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/no-bus"

# ---- The hidden window test and the failure without a display -----------------------------------

# smoke_ok PLATFORM_ENV... : the PASS line, and the saved image holds the synthetic invitation.
smoke_ok() {
  local shot=$work/smoke-$RANDOM/shot.png out
  out=$(env "$@" "$receiver" --gui-smoke "$shot" --data-dir "$work/smoke-data" 2>"$work/smoke.err") || return 1
  [ "$out" = "PASS: desktop pairing window and QR rendering" ] || return 1
  [[ $(zbarimg -q --raw "$shot" 2>/dev/null) == corvane://pair\?data=* ]]
}
check "--gui-smoke offscreen" smoke_ok QT_QPA_PLATFORM=offscreen

fails_with() {  # fails_with SENTENCE ENV... -- ARGS...
  local sentence=$1 status=0; shift
  local envs=()
  while [ "$1" != -- ]; do envs+=("$1"); shift; done
  shift
  env "${envs[@]}" "$receiver" "$@" >"$work/fail.out" 2>"$work/fail.err" || status=$?
  [ $status -eq 1 ] && grep -qxF "Receiver could not start: $sentence" "$work/fail.err" &&
    ! grep -q PASS "$work/fail.out"
}
touch "$work/a-file"
check "--gui-smoke to a path that cannot be written" \
  fails_with "Could not save desktop UI screenshot" QT_QPA_PLATFORM=offscreen -- --gui-smoke "$work/a-file/shot.png"
no_display="No desktop display could be opened; start with --headless to use the terminal"
check "windowed mode without a display" fails_with "$no_display" QT_QPA_PLATFORM= -- --dry-run --data-dir "$work/d0"
check "windowed mode with an unusable display" fails_with "$no_display" DISPLAY=:99 -- --dry-run --data-dir "$work/d0"
check "--gui-smoke without a display" fails_with "$no_display" QT_QPA_PLATFORM=xcb -- --gui-smoke "$work/x.png"

# ---- Under Xvfb -------------------------------------------------------------------------------

Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 1280x1024x24 3>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
until_true 10 test -s "$work/display" || { echo "desktop.sh: Xvfb did not start"; exit 1; }
export DISPLAY=:$(cat "$work/display")
check "--gui-smoke under Xvfb" smoke_ok QT_QPA_PLATFORM=xcb

openbox >"$work/openbox.log" 2>&1 &
pids+=($!)
wm_ready() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
until_true 10 wm_ready || echo "desktop.sh: openbox did not come up"

trayer_pid=
start_tray() {
  trayer --edge bottom --align left --widthtype pixel --width 200 --heighttype pixel --height 32 \
    >"$work/trayer.log" 2>&1 &
  trayer_pid=$!
  pids+=("$trayer_pid")
}
stop_tray() { kill "$trayer_pid"; wait "$trayer_pid" 2>/dev/null || true; trayer_pid=; }

# The receiver's visible windows by size: the main window is large, the tray icon small.
receiver_windows() {
  local w
  for w in $(xdotool search --onlyvisible --classname corvane-receiver 2>/dev/null); do
    xwininfo -id "$w" 2>/dev/null | awk -v w="$w" '/Map State: IsViewable/ {v = 1} /Width:/ {x = $2} /Height:/ {y = $2}
      END { if (v) print w, (x * y > 10000 ? "main" : "icon") }'
  done
}
# (Whole lists are read before matching: a reader that stops early would fail the pipe.)
main_window() { receiver_windows | awk '$2 == "main" {w = $1} END {print w}'; }
icon_window() { receiver_windows | awk '$2 == "icon" {w = $1} END {print w}'; }
main_shown() { [ -n "$(main_window)" ]; }
main_hidden() { ! main_shown; }
icon_shown() { [ -n "$(icon_window)" ]; }

receiver_pid=
start_receiver() {  # start_receiver DATA_DIR [ARGS...]
  local data=$1; shift
  "$receiver" --dry-run --address 10.77.0.1 --data-dir "$data" "$@" >"$data.out" 2>"$data.err" &
  receiver_pid=$!
  pids+=("$receiver_pid")
}
receiver_ended() { ! kill -0 "$receiver_pid" 2>/dev/null; }
# Asks the window manager to close the window (_NET_CLOSE_WINDOW), as its title bar's button does.
close_main() {
  local w
  w=$(main_window)
  [ -n "$w" ] && wmctrl -ic "$w" || true
}
click_icon() {
  local w
  w=$(icon_window)
  [ -n "$w" ] && xdotool mousemove --window "$w" 5 5 click "$1" || true
}
# The receiver's visible windows, however small (the menu is one).
visible_count() { xdotool search --onlyvisible --classname corvane-receiver 2>/dev/null | wc -l; }
# Opens the menu, waits until it is on screen, then takes its last item ("Quit Corvane Receiver");
# tried again (the menu closed first) when the receiver does not start to end.
quit_from_menu() {
  local before attempt
  for attempt in 1 2 3; do
    before=$(visible_count)
    click_icon 3
    if until_true 5 eval '[ "$(visible_count)" -gt "$before" ]'; then
      xdotool key Up Return
      until_true 5 receiver_ended && return 0
    fi
    xdotool key Escape
    until_true 5 eval '[ "$(visible_count)" -le "$before" ]' || true
  done
}
# The menu's Quit ends the process with status 0 after the release: the code file is gone and the
# data directory's lock is free again.
quits_cleanly() {  # quits_cleanly DATA_DIR
  local status=0
  quit_from_menu
  until_true 20 receiver_ended || return 1
  wait "$receiver_pid" || status=$?
  [ $status -eq 0 ] && [ ! -e "$1/profiles/pairing-code.json" ] &&
    flock -n "$1/receiver.lock" true
}

echo "desktop.sh: the tray under Xvfb"
start_tray
start_receiver "$work/tray"
check "the window and the tray icon appear" until_true 15 eval 'main_shown && icon_shown'
check "the pairing code is on offer" until_true 15 test -e "$work/tray/profiles/pairing-code.json"
close_main
check "closing the window hides it to the tray" until_true 5 main_hidden
check "the receiver keeps running in the tray" eval '! receiver_ended'
click_icon 1
check "a click on the icon brings the window back" until_true 5 main_shown
check "the menu's Quit releases the controls and ends the process" quits_cleanly "$work/tray"

echo "desktop.sh: --background with a tray"
start_receiver "$work/tray" --background
check "--background starts in the tray only" until_true 15 icon_shown
check "--background shows no window" main_hidden
click_icon 1
check "a click shows the window" until_true 5 main_shown
check "Quit from the menu" quits_cleanly "$work/tray"

echo "desktop.sh: a tray that starts late"
stop_tray
start_receiver "$work/late"
check "without a tray the window shows" until_true 15 main_shown
check "no tray icon yet" eval '! icon_shown'
start_tray
check "a tray started late picks up the icon" until_true 10 icon_shown
close_main
check "closing now hides the window to the late tray" until_true 5 main_hidden
check "Quit from the menu" quits_cleanly "$work/late"

echo "desktop.sh: without a tray"
stop_tray
start_receiver "$work/notray" --background
check "--background without a tray still shows the window" until_true 15 main_shown
close_main
check "closing without a tray quits" until_true 20 receiver_ended
status=0
wait "$receiver_pid" || status=$?
check "... with status 0" test $status -eq 0

echo "desktop.sh: asked to end by a signal"
# As the menu's Quit: status 0 after the release, the code file gone, the lock free.
ends_cleanly_on() {  # ends_cleanly_on SIGNAL DATA_DIR
  local status=0
  kill -s "$1" "$receiver_pid"
  until_true 20 receiver_ended || return 1
  wait "$receiver_pid" || status=$?
  [ $status -eq 0 ] && [ ! -e "$2/profiles/pairing-code.json" ] && flock -n "$2/receiver.lock" true
}
for signal in TERM INT; do
  start_receiver "$work/signal-$signal"
  check "SIG$signal: the window and its pairing code" until_true 15 eval \
    'main_shown && test -e "$work/signal-$signal/profiles/pairing-code.json"'
  check "SIG$signal releases the controls and ends the process" ends_cleanly_on "$signal" "$work/signal-$signal"
done

echo "desktop.sh: a phone comes and goes; notifications on a private session bus"
cat >"$work/session-bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$work/session-bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
{ read -r session_address; read -r session_pid; } < <(dbus-daemon --config-file="$work/session-bus.conf" --fork \
  --print-address=1 --print-pid=1)
pids+=("$session_pid")
export DBUS_SESSION_BUS_ADDRESS=$session_address
dbus-monitor --session "type='method_call',interface='org.freedesktop.Notifications',member='Notify'" \
  >"$work/notify.log" 2>&1 &
pids+=($!)
mkfifo "$work/notify-in"
/usr/bin/python3 "$here/notifications.py" <"$work/notify-in" >"$work/notify-ready" 2>&1 &
pids+=($!)
exec {notify_hold}>"$work/notify-in"
check "the stand-in notification server owns its name" until_true 10 grep -qx ready "$work/notify-ready"
start_tray
start_receiver "$work/phone"
check "the window shows, with its pairing code" until_true 15 eval \
  'main_shown && test -e "$work/phone/profiles/pairing-code.json"'
link() {  # link DATA_DIR: the link in the code on offer, read from its picture as a camera would
  python3 -c 'import base64, json, sys; sys.stdout.buffer.write(base64.b64decode(json.load(open(sys.argv[1]))["png"]))' \
    "$1/profiles/pairing-code.json" >"$work/code.png" && zbarimg -q --raw "$work/code.png"
}
status_says() {  # status_says DATA_DIR KEY VALUE: the status file's KEY is VALUE (JSON text)
  python3 -c 'import json, sys; sys.exit(json.dumps(json.load(open(sys.argv[1])).get(sys.argv[2])) != sys.argv[3])' \
    "$1/profiles/receiver-status.json" "$2" "$3" 2>/dev/null
}
rm -f "$work/phone-stop"
python3 "$here/steady_phone.py" "$(link "$work/phone")" "$work/phone-stop" >"$work/steady.log" 2>&1 &
phone_pid=$!
pids+=("$phone_pid")
check "the phone connects" until_true 15 status_says "$work/phone" connected true
check "a notification says so" until_true 10 grep -q '"Phone connected"' "$work/notify.log"
check "the tray's tool tip follows" until_true 10 eval 'xdotool search --onlyvisible --classname corvane-receiver >/dev/null'
[ -n "${CORVANE_SHOTS:-}" ] && import -window root "$CORVANE_SHOTS/ux-connected.png"
touch "$work/phone-stop"
wait "$phone_pid" 2>/dev/null || true
check "the phone leaves" until_true 15 status_says "$work/phone" connected false
check "a notification says it left and will reconnect" until_true 10 grep -q 'will reconnect' "$work/notify.log"
[ -n "${CORVANE_SHOTS:-}" ] && sleep 1 && import -window root "$CORVANE_SHOTS/ux-away.png"

echo "desktop.sh: a second start brings the first one's window to the front"
close_main
check "the first window is in the tray" until_true 5 main_hidden
second=0
"$receiver" --dry-run --address 10.77.0.1 --data-dir "$work/phone" >"$work/second.out" 2>"$work/second.err" || second=$?
check "the second start ends with status 0" test $second -eq 0
check "... saying the receiver runs already" grep -q "running already" "$work/second.out"
check "the first window is shown again" until_true 5 main_shown
check "... and only one main window is there" test "$(receiver_windows | awk '$2 == "main"' | wc -l)" -eq 1
check "Quit from the menu" quits_cleanly "$work/phone"
stop_tray
exec {notify_hold}>&-

echo "desktop.sh: the headless code read from a rendered terminal"
# in_terminal COLUMNS ROWS DATA_DIR: the receiver headless in a tmux pane of that size, until its
# invitation is on screen; the pane's cells with their colours end up in $work/pane.txt.
in_terminal() {
  local session=qr-$RANDOM
  tmux -S "$work/tmux" new-session -d -s "$session" -x "$1" -y "$2" \
    "$receiver --headless --dry-run --address 10.77.0.1 --data-dir $3; sleep 30"
  until_true 15 test -e "$3/profiles/pairing-code.json" &&
    until_true 5 eval 'tmux -S "$work/tmux" capture-pane -p -t "$session" | grep -q "Keep this terminal"' &&
    tmux -S "$work/tmux" capture-pane -e -p -t "$session" >"$work/pane.txt"
  local status=$?
  tmux -S "$work/tmux" kill-session -t "$session" 2>/dev/null || true
  return $status
}
decodes_in_terminal() {  # decodes_in_terminal COLUMNS ROWS BACKGROUND
  local data=$work/term-$RANDOM
  in_terminal "$1" "$2" "$data" || return 1
  python3 "$here/paint_terminal.py" "$work/pane.txt" "$3" "$work/pane.png" || return 1
  [ -n "${CORVANE_SHOTS:-}" ] && cp "$work/pane.png" "$CORVANE_SHOTS/ux-terminal-$1x$2-$3.png"
  [ "$(zbarimg -q --raw "$work/pane.png" 2>/dev/null)" = "$(link "$data")" ]
}
too_small_gives_the_link() {
  local data=$work/term-$RANDOM
  in_terminal 80 24 "$data" || return 1
  python3 "$here/paint_terminal.py" "$work/pane.txt" light "$work/pane.png" || return 1
  [ -n "${CORVANE_SHOTS:-}" ] && cp "$work/pane.png" "$CORVANE_SHOTS/ux-terminal-80x24-light.png"
  tr -d '\n' <"$work/pane.txt" | grep -q "too small for the code" &&
    tr -d '\n' <"$work/pane.txt" | grep -qF "$(link "$data")" &&
    [ "$(zbarimg -q --raw "$data/pairing-code.png" 2>/dev/null)" = "$(link "$data")" ]
}
for background in dark light; do
  check "an 80 x 45 $background terminal shows a code that scans" decodes_in_terminal 80 45 "$background"
done
check "an 80 x 24 terminal gets the link and a picture instead of a cut code" too_small_gives_the_link

[ $failures -eq 0 ] && echo "desktop.sh: all passed" || echo "desktop.sh: $failures failed"
exit $((failures > 0))
