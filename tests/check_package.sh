#!/usr/bin/env bash
# Checks what the build made as the tools of a distribution check it: the Debian package with
# lintian, its desktop entry with desktop-file-validate and its metainfo with
# appstreamcli validate --strict --no-net, and that the window of its program carries the class
# the desktop entry names, so that a taskbar groups it under the entry. Fails on any error or
# warning.
#   tests/check_package.sh FILE.deb
set -euo pipefail
[ $# -eq 1 ] && [ -f "$1" ] || { echo "usage: $0 FILE.deb" >&2; exit 2; }
deb=$1
app_id=org.tilestash.Tilestash
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() {
  echo "check_package: $*" >&2
  status=1
}

echo "== lintian $(basename "$deb")"
# Tags the package overrides are listed, with the reason, in packaging/debian/lintian-overrides.
lintian_status=0
lintian --fail-on error,warning --pedantic --info "$deb" >"$work/lintian.log" 2>&1 || lintian_status=$?
grep -v '^running with root privileges' "$work/lintian.log" || true
if [ $lintian_status -ne 0 ] || grep -q '^[EW]: ' "$work/lintian.log"; then
  fail "lintian found errors or warnings"
fi

dpkg-deb -x "$deb" "$work/root"
desktop=$work/root/usr/share/applications/$app_id.desktop
metainfo=$work/root/usr/share/metainfo/$app_id.metainfo.xml
echo "== desktop-file-validate $app_id.desktop"
# It says warnings and hints without failing.
desktop-file-validate "$desktop" >"$work/desktop.log" 2>&1 || true
sed "s|$work/root||" "$work/desktop.log"
[ ! -s "$work/desktop.log" ] || fail "desktop-file-validate found problems"
echo "== appstreamcli validate --strict --no-net $app_id.metainfo.xml"
appstreamcli validate --strict --no-net "$metainfo" || fail "appstreamcli found problems"

echo "== the window's class and StartupWMClass"
class=$(sed -n 's/^StartupWMClass=//p' "$desktop")
[ -n "$class" ] || fail "the desktop entry names no StartupWMClass"
mkdir -p "$work/home"
# The program of the package, unpacked, on an X display of its own; a generous limit for a
# loaded machine, where it takes a second.
if HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share QT_QPA_PLATFORM=xcb \
  TILESTASH_MAP_HOST=127.0.0.1:9 TILESTASH_SATELLITE_HOST=127.0.0.1:9 timeout 120 xvfb-run -a sh -c '
    "$1" & program=$!
    xdotool search --sync --class "^$2\$" >/dev/null
    found=$?
    kill -TERM $program
    wait $program
    exit $found' sh "$work/root/usr/bin/tilestash" "$class" >"$work/window.log" 2>&1; then
  echo "a window of class $class"
else
  cat "$work/window.log" >&2
  fail "no window of the class $class"
fi
exit $status
