#!/usr/bin/env bash
# The packages as a user gets them: scripts/package writes the archive and the Debian package of the
# build; the archive's files and modes are checked, the receiver runs its self-test from an unpacked
# copy in another folder, installs itself for a scratch user (the real xdg-mime and
# desktop-file-validate), runs from the installation and removes it again; the Debian package's
# files, fields and lintian are checked, and the receiver runs from its unpacked tree.
#   package.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/../../../.." && pwd)
build=$(cd "${1:-build}" && pwd)
for tool in xdg-mime desktop-file-validate lintian dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || { echo "package.sh: $tool is missing (scripts/install-deps)" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-package-XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
check() {  # check DESCRIPTION COMMAND...: runs the command, reports and counts a failure
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}
same() { [ "$1" = "$2" ] || { printf 'expected:\n%s\ngot:\n%s\n' "$2" "$1"; return 1; }; }

"$root/scripts/package" "$build" "$work/out"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
archive=$work/out/corvane-receiver-$version-linux-$(uname -m).tar.gz
deb=$work/out/corvane-receiver_${version}_$(dpkg --print-architecture).deb
gui=
[ -e "$build/bin/libcorvane-gui.so" ] && gui=yes

# ---- the archive: exactly these files, with these modes --------------------------------------------
top=corvane-receiver-$version-linux-$(uname -m)
expected_archive="drwxr-xr-x $top/
-rw-r--r-- $top/70-corvane-uinput.rules
-rw-r--r-- $top/BuiltInProfiles.json
-rw-r--r-- $top/CorvaneBridge-$version.zip
-rw-r--r-- $top/Icon.png
-rw-r--r-- $top/README.md
-rwxr-xr-x $top/corvane-receiver
-rw-r--r-- $top/corvane-uinput.conf
drwxr-xr-x $top/docs/
-rw-r--r-- $top/docs/pairing-window.png
-rw-r--r-- $top/libcorvane-core.so${gui:+
-rw-r--r-- $top/libcorvane-gui.so}"
check "archive files and modes" same "$(tar -tvzf "$archive" | awk '{print $1, $6}')" "$expected_archive"
# The bridge addon: one folder, as Interface/AddOns takes it, the .toc naming this version.
check "bridge addon zip" same "$(unzip -Z1 "$work/out/CorvaneBridge-$version.zip")" "CorvaneBridge/
CorvaneBridge/CorvaneBridge.lua
CorvaneBridge/CorvaneBridge.toc
CorvaneBridge/Json.lua
CorvaneBridge/Snapshot.lua"
check "bridge addon version" same "$(unzip -p "$work/out/CorvaneBridge-$version.zip" CorvaneBridge/CorvaneBridge.toc |
  sed -n 's/^## Version: //p')" "$version"
check "archive owned by root" same "$(tar -tvzf "$archive" | awk '{print $2}' | sort -u)" "0/0"

# ---- unpacked in a download folder, run from elsewhere ---------------------------------------------
downloads="$work/my downloads"
mkdir -p "$downloads"
tar -xzf "$archive" -C "$downloads"
unpacked="$downloads/$top"
guide_links() {  # the guide's relative links to files that are missing beside it
  (cd "$1" && grep -o '](\([^):#]*\))' README.md | sed 's/^](//; s/)$//' | while read -r f; do [ -e "$f" ] || echo "$f"; done)
}
check "every file the guide links to is beside it" same "$(guide_links "$unpacked")" ""
check "the binaries carry no debugging information" bash -c "! file '$unpacked/corvane-receiver' '$unpacked/libcorvane-core.so' | grep -q 'not stripped'"
check "self-test from the unpacked copy" bash -c "cd / && '$unpacked/corvane-receiver' --self-test | grep -q '^PASS: TLS, certificate pin'"
if [ -n "$gui" ]; then
  check "the window module loads from the unpacked copy" bash -c \
    "cd / && QT_QPA_PLATFORM=offscreen '$unpacked/corvane-receiver' --gui-smoke '$work/window.png' 2>/dev/null | grep -q '^PASS:'"
fi

# ---- a per-user installation for a scratch user ----------------------------------------------------
user=$work/user
mkdir -p "$user/home" "$user/state/corvane"
echo '{"wowDirs": []}' >"$user/state/corvane/settings.json"
as_user() {
  env HOME="$user/home" XDG_DATA_HOME="$user/data" XDG_CONFIG_HOME="$user/config" XDG_STATE_HOME="$user/state" \
    PATH=/usr/bin:/bin "$@"
}
installed=$user/data/corvane/receiver/$version
check "install prints its line" same "$(as_user "$unpacked/corvane-receiver" --install-user)" \
  "Installed Corvane Receiver for this user. Open it from your applications menu."
check "the installed folder is the package" same "$(cd "$installed" && ls)" "$(cd "$unpacked" && ls)"
check "xdg-mime names our entry" same "$(as_user xdg-mime query default x-scheme-handler/corvane-receiver)" \
  "corvane-receiver.desktop"
check "the application entry is valid" desktop-file-validate --no-hints "$user/data/applications/corvane-receiver.desktop"
check "the entry starts the installed copy" grep -qxF "Exec=\"$installed/corvane-receiver\" %u" \
  "$user/data/applications/corvane-receiver.desktop"
check "self-test through the command link" bash -c "cd / && '$user/home/.local/bin/corvane-receiver' --self-test | grep -q '^PASS:'"
check "the scheme registered again from the installation" as_user "$installed/corvane-receiver" --register-protocol
check "removal says what it kept and where" same "$(as_user "$user/home/.local/bin/corvane-receiver" --uninstall-user)" \
  "Removed Corvane Receiver for this user. Your profiles and the other files in its data directory were kept.
Your data (the pairing key, settings and profiles) stays in $user/state/corvane; to remove it too, delete that folder once the receiver has ended."
check "mimeapps.list names the removed entry no more" bash -c "! grep -q 'corvane-receiver.desktop' '$user/config/mimeapps.list'"
check "removal took the version, its entry and the link" \
  bash -c "[ ! -e '$installed' ] && [ ! -e '$user/data/applications/corvane-receiver.desktop' ] && [ ! -L '$user/home/.local/bin/corvane-receiver' ]"
check "the data directory stays" same "$(cat "$user/state/corvane/settings.json")" '{"wowDirs": []}'
refused=$(as_user "$unpacked/corvane-receiver" --uninstall-user 2>&1) && status=0 || status=$?
check "the unpacked copy refuses removal, status 1" same "$status: $refused" "1: Receiver could not start: This executable is not in the per-user Corvane installation directory
See apps/receiver-desktop/README.md for driver setup."

# ---- the Debian package ----------------------------------------------------------------------------
expected_deb="-rw-r--r-- ./lib/udev/rules.d/70-corvane-uinput.rules
lrwxrwxrwx ./usr/bin/corvane-receiver -> ../lib/corvane-receiver/corvane-receiver
-rw-r--r-- ./usr/lib/corvane-receiver/BuiltInProfiles.json
-rw-r--r-- ./usr/lib/corvane-receiver/Icon.png
-rw-r--r-- ./usr/lib/corvane-receiver/README.md
-rwxr-xr-x ./usr/lib/corvane-receiver/corvane-receiver
-rw-r--r-- ./usr/lib/corvane-receiver/docs/pairing-window.png
-rw-r--r-- ./usr/lib/corvane-receiver/libcorvane-core.so${gui:+
-rw-r--r-- ./usr/lib/corvane-receiver/libcorvane-gui.so}
-rw-r--r-- ./usr/lib/modules-load.d/corvane-uinput.conf
-rw-r--r-- ./usr/share/applications/corvane-receiver.desktop
-rw-r--r-- ./usr/share/corvane-receiver/CorvaneBridge-$version.zip
-rw-r--r-- ./usr/share/doc/corvane-receiver/changelog.gz
-rw-r--r-- ./usr/share/doc/corvane-receiver/copyright
-rw-r--r-- ./usr/share/icons/hicolor/512x512/apps/corvane-receiver.png"
check "Debian package files and modes" same \
  "$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $6, $7, $8}' | sed 's/ *$//' | sort -k2)" "$expected_deb"
check "Debian package fields" same "$(dpkg-deb -f "$deb" Package Version Recommends)" \
  "Package: corvane-receiver
Version: $version
Recommends: xdg-utils"
check "Debian package depends on the libraries it links" bash -c "dpkg-deb -f '$deb' Depends | grep -q 'libssl3'"
dpkg-deb -e "$deb" "$work/control"
check "postinst names the group step left to the user" grep -qF 'sudo usermod -aG input' "$work/control/postinst"
# postrm on removal: each user's autostart entry of the packaged command goes, any other stays.
fake_home=$work/postrm-home
mkdir -p "$fake_home/a/.config/autostart" "$fake_home/b/.config/autostart"
printf '[Desktop Entry]\nExec=/usr/bin/corvane-receiver --background\n' >"$fake_home/a/.config/autostart/corvane-receiver.desktop"
printf '[Desktop Entry]\nExec=/opt/mine/corvane-receiver --background\n' >"$fake_home/b/.config/autostart/corvane-receiver.desktop"
# The accounts postrm sees: a password database of the two fake homes and one without a folder.
mkdir -p "$work/postrm-bin"
printf '#!/bin/sh\necho "a:x:1001:1001::%s/a:/bin/sh"\necho "b:x:1002:1002::%s/b:/bin/sh"\necho "c:x:1003:1003::%s/none:/bin/sh"\n' \
  "$fake_home" "$fake_home" "$fake_home" >"$work/postrm-bin/getent"
chmod +x "$work/postrm-bin/getent"
check "postrm takes the packaged command's autostart entries and says where the data stays" bash -c \
  "PATH='$work/postrm-bin':\$PATH sh '$work/control/postrm' remove | grep -q 'rm -rf ~/.local/state/corvane' &&
   [ ! -e '$fake_home/a/.config/autostart/corvane-receiver.desktop' ] && [ -e '$fake_home/b/.config/autostart/corvane-receiver.desktop' ]"
lintian_output=$(lintian "$deb" 2>/dev/null || true)
echo "$lintian_output" | sed 's/^/lintian: /'
check "lintian reports no error" bash -c "! grep -q '^E:' <<<\"\$1\"" _ "$lintian_output"
dpkg-deb -x "$deb" "$work/system"
check "the system menu entry is valid" desktop-file-validate --no-hints "$work/system/usr/share/applications/corvane-receiver.desktop"
check "every file the guide links to is beside it in the Debian tree" same "$(guide_links "$work/system/usr/lib/corvane-receiver")" ""
check "self-test from the unpacked Debian tree" bash -c "cd / && '$work/system/usr/bin/corvane-receiver' --self-test | grep -q '^PASS:'"
check "the udev rule and module-load file are the source tree's" bash -c \
  "cmp '$root/packaging/linux/70-corvane-uinput.rules' '$work/system/lib/udev/rules.d/70-corvane-uinput.rules' &&
   cmp '$root/packaging/linux/corvane-uinput.conf' '$work/system/usr/lib/modules-load.d/corvane-uinput.conf'"

if [ "$failures" -ne 0 ]; then
  echo "package.sh: $failures checks failed"
  exit 1
fi
echo "package.sh: all checks passed"
