#!/usr/bin/env bash
# The Windows receiver as built (build-windows/bin/) under Wine, end to end, inside a private
# network namespace (loopback up, 10.77.0.1/32 on it, a default route through it) with a throwaway
# Wine prefix whose server starts inside the namespace: --help, --self-test, the absent driver's
# failure, --native-self-test through the stand-in driver and XInput, the headless receiver paired
# by the Linux test phone with every report checked, the callback forwarder reaching it with a
# non-ASCII link, --register-protocol read back from the registry, and the windowed mode under
# Xvfb, openbox and trayer: its QR decoded from a screenshot, its tray icon, "Start when I sign in"
# read back from the registry. Every process it starts is stopped by its process id, the prefix by
# its own server.
#   receiver.sh [WINDOWS_BUILD_DIR] [LINUX_BUILD_DIR]
set -euo pipefail
win=$(cd "${1:-build-windows}" && pwd)
linux=$(cd "${2:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)

if [ "${CORVANE_IN_NAMESPACE:-}" != 1 ]; then
  for tool in wine wineserver Xvfb openbox trayer xdotool xwininfo import zbarimg unshare ip x86_64-w64-mingw32-windres; do
    command -v "$tool" >/dev/null || { echo "receiver.sh: $tool is missing (scripts/install-deps)" >&2; exit 1; }
  done
  for f in "$win/bin/corvane-receiver.exe" "$win/tests/ViGEmClient.dll" "$linux/tests/wine_phone"; do
    [ -e "$f" ] || { echo "receiver.sh: $f is missing (make windows; make build)" >&2; exit 1; }
  done
  userns=()
  [ "$(id -u)" -eq 0 ] || userns=(-r)
  exec env CORVANE_IN_NAMESPACE=1 unshare "${userns[@]}" -n bash "$0" "$win" "$linux"
fi

ip link set lo up
ip addr add 10.77.0.1/32 dev lo
ip route add default dev lo

work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-wine-receiver-XXXXXX")
pids=()
export WINEPREFIX=$work/prefix WINEDEBUG=-all
# Our account tool and XInput over Wine's; no Mono or Gecko installer at prefix creation.
export WINEDLLOVERRIDES="whoami.exe=n;xinput1_4=n,b;mscoree=;mshtml="
export CORVANE_WHOAMI_OUTPUT="\"$(hostname)\\$(id -un)\",\"S-1-5-21-0-0-0-1000\""
cleanup() {
  wineserver -k 2>/dev/null || true
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
failures=0
pass() { echo "receiver.sh: ok   $*"; }
fail() { echo "receiver.sh: FAIL $*"; failures=$((failures + 1)); }
# check WHAT COMMAND...: one line either way.
check() { local what=$1; shift; if "$@"; then pass "$what"; else fail "$what"; fi; }
# until_true SECONDS COMMAND...: polls every 0.1 s.
until_true() {
  local end=$((SECONDS + $1)); shift
  while [ $SECONDS -lt $end ]; do "$@" && return 0; sleep 0.1; done
  "$@"
}
# A Windows program ends its lines with \r\n.
unix_lines() { tr -d '\r' <"$1"; }
winpath() { echo "Z:${1//\//\\}"; }
# has FILE TEXT: the file holds the line (fixed text).
has() { unix_lines "$1" | grep -qxF -- "$2"; }
contains() { unix_lines "$1" | grep -qF -- "$2"; }
# The application folder as built, and a copy with the stand-in driver beside the executable.
app=$win/bin
standin_app=$work/app
cp -a "$app" "$standin_app"
cp "$win/tests/ViGEmClient.dll" "$standin_app/"
receiver=$app/corvane-receiver.exe

# The X server comes before the first Wine process: Wine's server keeps the display it started with.
Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 1280x1024x24 3>"$work/display" 2>/dev/null &
pids+=($!)
until_true 10 test -s "$work/display" || { echo "receiver.sh: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(cat "$work/display")"
openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)

mkdir "$WINEPREFIX"
wineboot -i </dev/null >/dev/null 2>&1
system32=$WINEPREFIX/drive_c/windows/system32
cp "$win/tests/whoami.exe" "$system32/whoami.exe"
cp "$win/tests/xinput1_4.dll" "$system32/xinput1_4.dll"

# ---- The executable's resource, read back as resource script ----
x86_64-w64-mingw32-windres -J coff -i "$receiver" -O rc >"$work/resource.rc" 2>/dev/null || true
version=$(sed -n 's/^project(corvane-receiver VERSION \([0-9.]*\).*/\1/p' "$here/../../../../CMakeLists.txt")
check "the executable carries its version information ($version)" \
  grep -qF "VALUE \"ProductVersion\", \"$version\"" "$work/resource.rc"
check "the executable carries its name in the version information" \
  grep -qF 'VALUE "FileDescription", "Corvane Receiver"' "$work/resource.rc"
check "the executable carries the icon in five sizes" grep -qF "Has 5 elements" "$work/resource.rc"
# The shipped files name no folder of the machine that built them: on Windows such a path names a
# folder on the user's drive that anyone may create.
libraries=$(sed -n 's/^CORVANE_WINDOWS_PREFIX:[A-Z]*=//p' "$win/CMakeCache.txt")
sources=$(cd "$here/../../../.." && pwd)/apps/
names_no_build_folder() { [ -n "$libraries" ] && ! grep -rlaF -e "$libraries" -e "$sources" "$app"; }
check "the shipped files name no folder of the build machine" names_no_build_folder

# ---- Terminal modes ----
wine "$receiver" --help >"$work/help" 2>&1 </dev/null || true
check "--help prints the usage" has "$work/help" "usage: corvane-receiver.exe [-h] [options] [uri]"
wine "$receiver" --self-test >"$work/selftest" 2>&1 </dev/null || true
check "--self-test passes" grep -q "^PASS: " "$work/selftest"
# No OpenSSL configuration file is read at start (one can load code into the process): one that
# allows no protocol the receiver speaks, named where OpenSSL would look first, changes nothing.
printf 'openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = tls\n[tls]\nMaxProtocol = TLSv1\n' \
  >"$work/openssl.cnf"
OPENSSL_CONF=$(winpath "$work/openssl.cnf") wine "$receiver" --self-test >"$work/selftest-conf" 2>&1 </dev/null || true
check "--self-test reads no OpenSSL configuration file" grep -q "^PASS: " "$work/selftest-conf"
status=0
wine "$receiver" --native-self-test >"$work/absent" 2>&1 </dev/null || status=$?
check "without ViGEmBus --native-self-test fails with the driver sentence (status $status)" \
  has "$work/absent" "Receiver could not start: Native gamepad unavailable. Check ViGEmBus on Windows or /dev/uinput access on Linux."
status=0
wine "$receiver" --headless --address 10.77.0.1 --data-dir "$(winpath "$work/absent-data")" >"$work/absent-run" 2>&1 </dev/null ||
  status=$?
check "without ViGEmBus the headless receiver stops with the driver sentence (status $status)" \
  has "$work/absent-run" "Receiver could not start: Native gamepad unavailable. Check ViGEmBus on Windows or /dev/uinput access on Linux."
wine "$standin_app/corvane-receiver.exe" --native-self-test >"$work/native" 2>&1 </dev/null || true
check "--native-self-test passes through the stand-in driver and XInput" grep -q "^PASS" "$work/native"
[ $failures -eq 0 ] || { cat "$work/help" "$work/selftest" "$work/absent" "$work/absent-run" "$work/native" | head -40; }

# ---- The headless receiver and the test phone ----
# Folder names outside every ANSI code page: the paths must reach the receiver as they are.
data=$work/data-é中 profiles=$work/profiles-ß中 log=$work/vigem.log
mkdir -p "$data" "$profiles"
# Started in a group whose own error output is discarded: Wine's server ends it with SIGKILL, which
# the shell would report.
{ CORVANE_VIGEM_LOG=$(winpath "$log") wine "$standin_app/corvane-receiver.exe" --headless --address 10.77.0.1 \
  --data-dir "$(winpath "$data")" --profile-dir "$(winpath "$profiles")" >"$work/headless.out" 2>&1 </dev/null || true; } 2>/dev/null &
headless_pid=$!
pids+=($headless_pid)
if "$linux/tests/wine_phone" "$profiles" "$log" >"$work/phone" 2>&1; then
  pass "paired by the test phone over TLS: ready, frames, acks, release at the deadline, profiles"
  sed 's/^/  /' "$work/phone"
else
  fail "the test phone's session"
  sed 's/^/  /' "$work/phone" "$work/headless.out"
fi

# The forwarder started by the link, with a non-ASCII callback: it reaches the running receiver,
# which refuses it (no sign-in waits for it), instead of failing before it is sent.
status=0
wine "$receiver" --oauth-callback "corvane-receiver://oauth/callback?code=é中&state=ß" \
  --data-dir "$(winpath "$data")" >"$work/forward" 2>&1 </dev/null || status=$?
check "the callback forwarder reaches the running receiver (status $status)" \
  has "$work/forward" "Receiver could not start: Callback was not accepted by the running receiver"
contains "$work/forward" "UTF-8" && fail "the forwarder's link was not UTF-8: $(unix_lines "$work/forward" | head -1)"

wine "$receiver" --register-protocol >"$work/register" 2>&1 </dev/null || true
wine reg query 'HKCU\Software\Classes\corvane-receiver\shell\open\command' /ve >"$work/reg-open" 2>&1 || true
check "--register-protocol writes the link handler's command" \
  contains "$work/reg-open" "$(winpath "$app")\\corvane-receiver.exe"
wine reg query 'HKCU\Software\Classes\corvane-receiver' /v "URL Protocol" >"$work/reg-url" 2>&1 || true
check "the link handler is marked as a URL protocol" contains "$work/reg-url" "URL Protocol"

# ---- The windowed mode ----
# The headless receiver ends with the prefix's server; the window runs on the same directories.
wineserver -k 2>/dev/null || true
wait "$headless_pid" 2>/dev/null || true
trayer --edge bottom --align left --widthtype pixel --width 200 --heighttype pixel --height 32 >/dev/null 2>&1 &
pids+=($!)
until_true 10 xdotool search --classname trayer >/dev/null || fail "trayer did not start"
rm -f "$profiles/pairing-code.json"
{ wine "$standin_app/corvane-receiver.exe" --address 10.77.0.1 --data-dir "$(winpath "$data")" \
  --profile-dir "$(winpath "$profiles")" >"$work/window.out" 2>&1 </dev/null || true; } 2>/dev/null &
window_pid=$!
pids+=($window_pid)
window_id() { xdotool search --onlyvisible --name '^Corvane Receiver$' 2>/dev/null | head -1; }
window_open() { [ -n "$(window_id)" ]; }
check "the window opens" until_true 60 window_open
shot=$work/window.png
qr_link() { import -window root "$shot" 2>/dev/null && zbarimg --raw -q "$shot" 2>/dev/null | tr -d '\r' | head -1; }
qr_shown() { [ -n "$(qr_link)" ]; }
check "the window shows a QR code that decodes from a screenshot" until_true 60 qr_shown
link=$(qr_link)
case "$link" in "corvane://pair?data="*) pass "the QR holds an invitation link" ;; *) fail "the QR holds \"$link\"" ;; esac
[ -n "${CORVANE_WINE_SCREENSHOT:-}" ] && cp "$shot" "$CORVANE_WINE_SCREENSHOT"
# Wine docks a tray icon into the tray host as an embedded window of its own.
tray_icons() { xwininfo -tree -id "$(xdotool search --classname trayer | head -1)" 2>/dev/null | grep -c '^ *0x' || true; }
tray_docked() { [ "$(tray_icons)" -gt 0 ]; }
check "the tray icon is docked in the tray" until_true 30 tray_docked

# "Start when I sign in": the window's last control. Scrolled to the end (mouse wheel), the check box
# sits at the foot of the left column, 35 pixels above the window's lower edge at the X server's
# default fonts; clicked there, read back from the Run key.
run_value() { wine reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Run' /v CorvaneReceiver 2>/dev/null | tr -d '\r'; }
window=$(window_id)
if [ -n "$window" ]; then
  eval "$(xdotool getwindowgeometry --shell "$window")"
  box_y=$((HEIGHT - 35))
  to_the_end() { xdotool mousemove --window "$window" $((WIDTH / 2)) $((HEIGHT / 2)) click --repeat 30 --delay 10 5; }
  to_the_end
  xdotool mousemove --window "$window" 31 $box_y click 1
  startup_set() { run_value | grep -qF "$(winpath "$standin_app")\corvane-receiver.exe"; }
  if until_true 20 startup_set; then
    pass "\"Start when I sign in\" writes the Run value"
    # Ticked from a folder that is no installation, the window says so above: the column grows and
    # the check box leaves the end of the view, so it is scrolled to the end again. A click on the
    # window manager's title bar first: two clicks on one place could count as a double click.
    xdotool mousemove --window "$window" 31 -10 click 1
    to_the_end
    xdotool mousemove --window "$window" 31 $box_y click 1
    startup_cleared() { ! run_value | grep -qF corvane-receiver.exe; }
    check "unchecked, the Run value is removed" until_true 20 startup_cleared
  else
    fail "\"Start when I sign in\" writes the Run value"
  fi
fi

wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true
wait "$window_pid" 2>/dev/null || true

echo "receiver.sh: $failures failed"
[ $failures -eq 0 ]
