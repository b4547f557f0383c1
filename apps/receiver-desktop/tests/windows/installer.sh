#!/usr/bin/env bash
# The Windows setup program and the portable zip, as scripts/package-windows builds them from the
# Windows receiver folder, under Wine in a throwaway prefix inside a private network namespace
# (10.78.0.1 on its loopback, for a headless receiver that keeps running):
# - an older version installed silently, then the current one while that older receiver runs (refused,
#   nothing changed) and after it ended (the upgrade): the files exactly the zip's, the older
#   version's own file gone, the Start-menu shortcut, the link handler as the receiver itself writes
#   it, the apps-list entry; the installed receiver's self-test passes and its window (under a private
#   Xvfb) renders a pairing code;
# - the uninstaller, as the apps list starts it: nothing of the installation is left, start at
#   sign-in included, and the data directory stays;
# - a second installation whose link handler and start at sign-in another copy (the portable zip)
#   has taken over since, and a file the user put into the folder: all three stay after removal.
#   installer.sh [BIN_DIR] (default: build-windows/bin; built with make windows when missing)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../../.." && pwd)
cd "$root"
bin=${1:-build-windows/bin}
if [ -z "${CORVANE_INSTALLER_NS:-}" ]; then
  for tool in wine wineserver winepath makensis zip unzip unshare ip x86_64-w64-mingw32-g++-posix Xvfb openbox zbarimg; do
    command -v "$tool" >/dev/null || { echo "installer.sh: $tool is missing (scripts/install-deps)" >&2; exit 1; }
  done
  [ -e "$bin/corvane-receiver.exe" ] || make --no-print-directory windows
  userns=()
  [ "$(id -u)" -eq 0 ] || userns=(-r)
  exec unshare "${userns[@]}" -n env CORVANE_INSTALLER_NS=1 bash "$here/installer.sh" "$bin"
fi

ip link set lo up
ip addr add 10.78.0.1/32 dev lo
ip route add default dev lo
work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-installer-XXXXXX")
export WINEPREFIX=$work/prefix WINEDEBUG=-all
# Our account tool over Wine's (which ignores /user /fo csv /nh); no Mono or Gecko installers, and
# no menu entries of the installed shortcut on this machine's own desktop.
export WINEDLLOVERRIDES="whoami.exe=n;mscoree=;mshtml=;winemenubuilder.exe=d"
receiver_pid=
xvfb_pid=
wm_pid=
cleanup() {
  [ -n "$receiver_pid" ] && kill -9 "$receiver_pid" 2>/dev/null || true
  wineserver -k 2>/dev/null || true
  [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
started=$(date +%s)
failures=0
ok() { echo "ok - $1 ($(( $(date +%s) - started )) s)"; }
not_ok() { echo "not ok - $1" >&2; failures=$((failures + 1)); }
check() { local what=$1; shift; if "$@"; then ok "$what"; else not_ok "$what"; fi; }
# Polls a condition every 0.1 s for at most $1 s.
wait_for() {
  local limit=$(( $1 * 10 )); shift
  for _ in $(seq "$limit"); do "$@" && return 0; sleep 0.1; done
  "$@"
}

# ---- the packages ----------------------------------------------------------------------------------
version=$(sed -n 's/^project(corvane-receiver VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
scripts/package-windows "$bin" "$work/out" >/dev/null
setup=$work/out/corvane-receiver-$version-windows-x86_64-setup.exe
portable=$work/out/corvane-receiver-$version-windows-x86_64.zip
unzip -q "$portable" -d "$work/zip"
folder=$work/zip/corvane-receiver-$version-windows-x86_64
# The older version: what the headless receiver needs of the folder (no window module or Qt, which
# keeps its setup program quick to build), with a file and a folder of its own that the upgrade must
# remove.
mkdir -p "$work/old-bin/obsolete"
find "$bin" -maxdepth 1 -type f ! -name 'Qt6*' ! -name libcorvane-gui.dll -exec cp {} "$work/old-bin/" \;
echo "only in the older version" | tee "$work/old-bin/obsolete.txt" >"$work/old-bin/obsolete/old.txt"
PACKAGE_VERSION=0.0.9 scripts/package-windows "$work/old-bin" "$work/old" >/dev/null
old_setup=$work/old/corvane-receiver-0.0.9-windows-x86_64-setup.exe
ok "setup programs and zip built"

# ---- the prefix ------------------------------------------------------------------------------------
# An X server for the installed window's test, before the first Wine process.
Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 1280x1024x24 3>"$work/display" 2>/dev/null &
xvfb_pid=$!
wait_for 10 test -s "$work/display" || { echo "installer.sh: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(cat "$work/display")"
openbox --sm-disable >/dev/null 2>&1 &
wm_pid=$!
mkdir "$WINEPREFIX"
wineboot -i </dev/null >/dev/null 2>&1
x86_64-w64-mingw32-g++-posix -O2 -static "$here/standins/whoami.cpp" \
  -o "$WINEPREFIX/drive_c/windows/system32/whoami.exe"
win() { wine "$@" </dev/null 2>/dev/null | tr -d '\r'; }
account=$(win cmd /c 'echo %USERDOMAIN%\%USERNAME%')
export CORVANE_WHOAMI_OUTPUT="\"$account\",\"S-1-5-21-0-0-0-1000\""
export WINEPATH=  # nothing of this machine's search path
local_win=$(win cmd /c 'echo %LOCALAPPDATA%')
roaming_win=$(win cmd /c 'echo %APPDATA%')
inst_win="$local_win\\Programs\\Corvane Receiver"
exe_win="$inst_win\\corvane-receiver.exe"
inst=$(winepath -u "$inst_win" 2>/dev/null)
inst=${inst%/}
data=$(winepath -u "$local_win\\Corvane" 2>/dev/null)
data=${data%/}
shortcut="$(winepath -u "$roaming_win" 2>/dev/null)/Microsoft/Windows/Start Menu/Programs/Corvane Receiver.lnk"
ok "Wine prefix"

classes='HKCU\Software\Classes\corvane-receiver'
command_key="$classes\\shell\\open\\command"
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\CorvaneReceiver'
# Prints the data of a registry value (an empty name is the key's default); fails when it is missing.
reg_value() {
  local out
  if [ -z "$2" ]; then out=$(win reg query "$1" /ve) || return 1; else out=$(win reg query "$1" /v "$2") || return 1; fi
  printf '%s\n' "$out" | sed -n 's/^    .*    REG_[A-Z_]*    //p' | head -n 1
}
no_key() { ! win reg query "$1" >/dev/null; }
no_value() { ! reg_value "$1" "$2" >/dev/null; }
# expect_values KEY NAME DATA [NAME DATA ...]
expect_values() {
  local key=$1 name value good=0; shift
  while [ $# -gt 0 ]; do
    name=$1 value=$2; shift 2
    local got
    if ! got=$(reg_value "$key" "$name"); then
      echo "  $key: ${name:-(default)} missing" >&2; good=1
    elif [ "$got" != "$value" ]; then
      echo "  $key: ${name:-(default)} is '$got', not '$value'" >&2; good=1
    fi
  done
  return $good
}
installed_version() { reg_value "$uninstall_key" DisplayVersion; }
# The installed folder is the zip's folder plus the uninstaller, byte for byte.
same_files_as_zip() {
  [ -f "$inst/Uninstall.exe" ] || return 1
  diff -r -x Uninstall.exe "$folder" "$inst" >&2
}
shortcut_starts_receiver() { [ -f "$shortcut" ] && strings "$shortcut" | grep -Fxq "$exe_win"; }
quoted_exe="\"$exe_win\""

# ---- an older version, running, then the upgrade ---------------------------------------------------
win "$old_setup" /S
check "older version installed" test "$(installed_version)" = 0.0.9 -a -f "$inst/obsolete/old.txt"

# The older receiver keeps running, headless, with the default data directory.
wine "$exe_win" --headless --dry-run --address 10.78.0.1 </dev/null >"$work/receiver.out" 2>&1 &
receiver_pid=$!
if ! wait_for 60 test -e "$data/profiles/receiver-status.json"; then
  cat "$work/receiver.out" >&2
  not_ok "older receiver running"
fi
before=$(cd "$inst" && find . -type f -exec sha256sum {} + | sort)
status=0
win "$setup" /S || status=$?
check "setup refuses while the receiver runs (status 3)" test "$status" = 3
check "the running version is left as it was" test "$(cd "$inst" && find . -type f -exec sha256sum {} + | sort)" = "$before"

kill -9 "$receiver_pid"
wait "$receiver_pid" 2>/dev/null || true
receiver_pid=
status=0
win "$setup" /S || status=$?
check "upgrade after the receiver ended (status 0)" test "$status" = 0
check "installed files are the zip's, the older version's own files gone" same_files_as_zip
check "Start-menu shortcut starts the installed receiver" shortcut_starts_receiver
check "link handler" expect_values "$classes" "" "URL:Corvane Receiver" "URL Protocol" ""
check "link handler command" expect_values "$command_key" "" "$quoted_exe --oauth-callback \"%1\""
size=$(find "$folder" -type f -printf '%s\n' | awk '{ s += $1 } END { printf "%d", (s + 1023) / 1024 }')
check "apps-list entry" expect_values "$uninstall_key" \
  DisplayName "Corvane Receiver" DisplayVersion "$version" Publisher "Corvane" \
  DisplayIcon "$exe_win,0" InstallLocation "$inst_win" \
  UninstallString "\"$inst_win\\Uninstall.exe\"" QuietUninstallString "\"$inst_win\\Uninstall.exe\" /S" \
  NoModify 0x1 NoRepair 0x1 EstimatedSize "$(printf '0x%x' "$size")"

self_test=$(win "$exe_win" --self-test) || true
check "installed receiver's self-test passes" grep -q '^PASS' <<<"$self_test"
# The installed window with its Qt: the picture it renders holds a pairing code.
smoke_win="$local_win\\Temp\\smoke.png"
smoke=$(win "$exe_win" --gui-smoke "$smoke_win" --data-dir "$local_win\\Temp\\smoke-data") || true
window_ok() {
  [ "$smoke" = "PASS: desktop pairing window and QR rendering" ] &&
    [[ $(zbarimg -q --raw "$(winepath -u "$smoke_win" 2>/dev/null)" 2>/dev/null) == corvane://pair\?data=* ]]
}
check "installed window renders its pairing code" window_ok
# The receiver's own registration changes nothing the setup program wrote.
win "$exe_win" --register-protocol
check "the receiver registers the same link handler" \
  expect_values "$command_key" "" "$quoted_exe --oauth-callback \"%1\""

# ---- removal, as the apps list starts it -----------------------------------------------------------
win reg add "$run_key" /v CorvaneReceiver /d "$quoted_exe --background" /f >/dev/null
echo '{"syncEnabled": false}' >"$data/settings.json"
data_before=$(cd "$data" && find . -type f | sort)
quiet=$(reg_value "$uninstall_key" QuietUninstallString)
[[ $quiet =~ ^\"([^\"]+)\"\ (.*)$ ]] || not_ok "QuietUninstallString is a quoted program and its options"
win "${BASH_REMATCH[1]}" ${BASH_REMATCH[2]}
# The uninstaller runs from a copy of itself and returns at once: wait for the folder to go.
check "installation folder removed" wait_for 60 test ! -e "$inst"
check "shortcut removed" test ! -e "$shortcut"
check "link handler removed" no_key "$classes"
check "start at sign-in removed" no_value "$run_key" CorvaneReceiver
check "apps-list entry removed" no_key "$uninstall_key"
check "data directory kept" test "$(cd "$data" && find . -type f | sort)" = "$data_before"

# ---- what belongs to others stays ------------------------------------------------------------------
win "$setup" /S
check "installed again" same_files_as_zip
other_win='C:\Portable games'
other=$(winepath -u "$other_win" 2>/dev/null)
mkdir -p "$other"
cp -r "$folder" "$other/"
other_exe="$other_win\\corvane-receiver-$version-windows-x86_64\\corvane-receiver.exe"
win "$other_exe" --register-protocol
win reg add "$run_key" /v CorvaneReceiver /d "\"$other_exe\" --background" /f >/dev/null
echo "the user's own" >"$inst/ViGEmClient.dll"
win "$inst_win\\Uninstall.exe" /S
check "only the user's file is left in the folder" \
  wait_for 60 test "$(cd "$inst" 2>/dev/null && find . | sort | tr '\n' ' ')" = ". ./ViGEmClient.dll "
check "another copy's link handler stays" expect_values "$command_key" "" "\"$other_exe\" --oauth-callback \"%1\""
check "another copy's start at sign-in stays" expect_values "$run_key" CorvaneReceiver "\"$other_exe\" --background"
check "apps-list entry removed" no_key "$uninstall_key"

if [ "$failures" -gt 0 ]; then
  echo "installer.sh: $failures failed" >&2
  exit 1
fi
echo "installer.sh: all passed ($(( $(date +%s) - started )) s)"
