#!/usr/bin/env bash
# The installed program as a user meets it, without touching the system:
#   check_install.sh --build BUILD_DIR PREFIX   installs the build into a temporary folder
#                                               (DESTDIR) and checks that tree;
#   check_install.sh --deb FILE                 lists the package's fields and files, unpacks
#                                               it into a temporary folder and checks that tree.
# A tree's checks: its files, the validators of the desktop entry and the metainfo where they
# are installed, then the program started offscreen against its own map service on loopback,
# once with its folder writable (the tiles land beside it) and once with the folder read-only
# and a fresh data home (the tiles land in the data folder); each run ends by SIGTERM, cleanly.
# As root, where every folder is writable, the read-only folder is a read-only bind mount in
# a mount table of the script's own, or where the machine allows no mounts, a folder without
# write permission for a program run without the capabilities that override it.
set -Eeuo pipefail

readonly app_id=org.tilestash.Tilestash
readonly tiles_wanted=3
readonly skip_status=77

if [ "$(id -u)" -eq 0 ] && [ -z "${TILESTASH_OWN_MOUNTS:-}" ] &&
  unshare --mount --propagation private true 2>/dev/null; then
  TILESTASH_OWN_MOUNTS=1 exec unshare --mount --propagation private "$0" "$@"
fi

fail() {
  echo "check_install: $*" >&2
  exit 1
}
# A command that fails outside a check ends the script (set -e); it says which, once.
trap '[ "$BASH_SUBSHELL" -gt 0 ] || echo "check_install: line $LINENO: a command failed with status $?" >&2' ERR

# The processes that use anything under a folder, one line each: their program, working
# folder, open files or mapped files.
users_of() {
  local folder=$1 proc link
  for proc in /proc/[0-9]*; do
    for link in "$proc/exe" "$proc/cwd" "$proc"/fd/*; do
      case "$(readlink "$link" 2>/dev/null || true)" in
      "$folder" | "$folder"/*)
        echo "  ${proc#/proc/}: $(tr '\0' ' ' <"$proc/cmdline" 2>/dev/null) ($link)"
        break
        ;;
      esac
    done
  done
}

work=$(mktemp -d "${TMPDIR:-/tmp}/tilestash-install-XXXXXX")
service=
program=
mounted=
cleanup() {
  for pid in $program $service; do
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ -n "$mounted" ]; then
    umount "$mounted" || true
  fi
  chmod -R u+w "$work" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

check_package() {
  local deb=$1
  [ -f "$deb" ] || fail "no package $deb"
  local name version arch depends
  name=$(dpkg-deb -f "$deb" Package)
  version=$(dpkg-deb -f "$deb" Version)
  arch=$(dpkg-deb -f "$deb" Architecture)
  depends=$(dpkg-deb -f "$deb" Depends)
  echo "package: $name $version $arch"
  echo "depends: $depends"
  [ "$name" = tilestash ] || fail "package name $name"
  [ "$arch" = "$(dpkg --print-architecture)" ] || fail "architecture $arch"
  [ "$(basename "$deb")" = "tilestash_${version}_${arch}.deb" ] || fail "file name $(basename "$deb")"
  [ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "no maintainer"
  [ -n "$(dpkg-deb -f "$deb" Description)" ] || fail "no description"
  # Read from the libraries the programs link, with their versions.
  for library in libc6 libqt6widgets6 libqt6gui6 libqt6core6 libfreeimage3 libcurl4 zlib1g libcpp-httplib libmicrohttpd; do
    grep -Eq "(^|, )$library[^ ,]* \(>= " <<<"$depends" || fail "no versioned dependency on $library*"
  done
  # Nothing but files under the prefix, no scripts and no configuration files: removing the
  # package takes everything it brought.
  local contents
  contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
  for path in ./usr/bin/tilestash ./usr/bin/tilestash-mapservice ./usr/share/applications/$app_id.desktop \
    ./usr/share/metainfo/$app_id.metainfo.xml ./usr/share/icons/hicolor/256x256/apps/$app_id.png; do
    grep -qx "$path" <<<"$contents" || fail "package lacks $path"
  done
  if grep -v '^\./usr/' <<<"$contents" | grep -qvx '\./'; then
    fail "package holds files outside /usr: $(grep -v '^\./usr/' <<<"$contents" | grep -vx '\./' | head -3)"
  fi
  local control
  control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||' | grep -v '^$' | sort | tr '\n' ' ')
  [ "$control" = "control md5sums " ] || fail "control archive holds more than control and md5sums: $control"
  dpkg -x "$deb" "$work/root"
}

check_files() {
  local bin=$1 share=$2
  for path in "$bin/tilestash" "$bin/tilestash-mapservice"; do
    [ -x "$path" ] || fail "missing program $path"
  done
  for size in 16 32 48 256; do
    local icon=$share/icons/hicolor/${size}x${size}/apps/$app_id.png
    [ -f "$icon" ] || fail "missing icon $icon"
    file "$icon" | grep -q "PNG image data, $size x $size" || fail "icon $icon: $(file -b "$icon")"
  done
  local desktop=$share/applications/$app_id.desktop
  local metainfo=$share/metainfo/$app_id.metainfo.xml
  [ -f "$desktop" ] || fail "missing desktop entry $desktop"
  [ -f "$metainfo" ] || fail "missing metainfo $metainfo"
  for line in "Type=Application" "Name=Tilestash" "Exec=tilestash" "Icon=$app_id" \
    "Categories=Education;Geography;" "StartupWMClass=Tilestash"; do
    grep -qx "$line" "$desktop" || fail "desktop entry lacks $line"
  done
  grep -q "^Comment=." "$desktop" || fail "desktop entry has no comment"
  grep -q "<description>" "$metainfo" || fail "metainfo has no description"
  grep -q "<image>https://[^<]*/screenshot.png</image>" "$metainfo" || fail "metainfo names no screenshot"
  if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$desktop" || fail "desktop-file-validate refused $desktop"
  else
    echo "desktop-file-validate not installed: desktop entry not validated"
  fi
  if command -v appstreamcli >/dev/null; then
    appstreamcli validate --no-net --strict "$metainfo" >"$work/appstream.log" 2>&1 ||
      { cat "$work/appstream.log" >&2; fail "appstreamcli refused $metainfo"; }
  else
    echo "appstreamcli not installed: metainfo not validated"
  fi
}

start_service() {
  local bin=$1
  # Made before the service starts, so that it is there to be read at once.
  : >"$work/service.log"
  "$bin/tilestash-mapservice" --host 127.0.0.1 --port 0 >"$work/service.log" 2>&1 &
  service=$!
  for _ in $(seq 200); do
    port=$(sed -n 's|.*serving http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$work/service.log")
    [ -n "$port" ] && return 0
    kill -0 "$service" 2>/dev/null || break
    sleep 0.1
  done
  cat "$work/service.log" >&2
  fail "the map service did not start"
}

tiles_in() {
  find "$1/cache" -type f \( -name '*.png' -o -name '*.jpg' \) 2>/dev/null | wc -l
}

# Starts the program with a home and data home of its own, waits for tiles in the expected
# folder, ends it by SIGTERM and checks that it closed cleanly, having saved its settings.
run_program() {
  local what=$1 bin=$2 expected=$3 unexpected=$4 home=$5 data_home=$6
  shift 6
  echo "== $what"
  mkdir -p "$home"
  HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$data_home QT_QPA_PLATFORM=offscreen \
    TILESTASH_MAP_HOST=127.0.0.1:$port TILESTASH_SATELLITE_HOST=127.0.0.1:$port \
    "$@" "$bin/tilestash" >"$work/program.log" 2>&1 &
  program=$!
  # A generous limit for a loaded machine; a healthy run takes a second or two.
  for _ in $(seq 1200); do
    [ "$(tiles_in "$expected")" -ge "$tiles_wanted" ] && break
    kill -0 "$program" 2>/dev/null || break
    sleep 0.1
  done
  local found status=0
  found=$(tiles_in "$expected")
  kill -TERM "$program" 2>/dev/null || true
  wait "$program" || status=$?
  program=
  if [ "$found" -lt "$tiles_wanted" ] || [ "$status" -ne 0 ]; then
    cat "$work/program.log" >&2
    fail "$what: $found tiles in $expected, exit status $status"
  fi
  [ -f "$home/.config/Tilestash/Tilestash.conf" ] || fail "$what: settings not saved at close"
  [ ! -e "$unexpected/cache" ] || fail "$what: a cache appeared in $unexpected"
  echo "$found tiles in $expected; closed by SIGTERM with status 0"
}

# The program's folder cannot take a file for the length of one command, to which it appends
# a wrapper for the program where one is needed.
readonly no_override=(setpriv --inh-caps=-all --bounding-set=-dac_override,-dac_read_search,-fowner)
read_only_run() {
  local bin=$1 status=0
  shift
  if [ "$(id -u)" -ne 0 ]; then
    chmod a-w "$bin"
    "$@" || status=$?
    chmod u+w "$bin"
  elif [ -n "${TILESTASH_OWN_MOUNTS:-}" ] && mount --bind "$bin" "$bin" && mounted=$bin &&
    mount -o remount,bind,ro "$bin"; then
    "$@" || status=$?
    if ! umount "$bin"; then
      echo "check_install: the read-only mount of $bin is still in use after the program ended, by:" >&2
      users_of "$bin" >&2
      return 1
    fi
    mounted=
  elif "${no_override[@]}" true 2>/dev/null; then
    # Root without mounts of its own: the program runs without the capabilities that let root
    # write where the permission bits say no.
    echo "(no mounts of its own: the program runs without the capabilities overriding permission bits)"
    chmod a-w "$bin"
    "$@" "${no_override[@]}" || status=$?
    chmod u+w "$bin"
  else
    echo "read-only program folder not checked: root here can neither mount nor give up capabilities"
    return $skip_status
  fi
  return $status
}

case "${1:-}" in
--build)
  [ $# -eq 3 ] || fail "usage: $0 --build BUILD_DIR PREFIX"
  prefix=$3
  DESTDIR=$work/root cmake --install "$2" >"$work/install.log" || { cat "$work/install.log" >&2; fail "install failed"; }
  ;;
--deb)
  [ $# -eq 2 ] || fail "usage: $0 --deb FILE"
  prefix=/usr
  check_package "$2"
  ;;
*)
  fail "usage: $0 --build BUILD_DIR PREFIX | --deb FILE"
  ;;
esac

bin=$work/root$prefix/bin
share=$work/root$prefix/share
check_files "$bin" "$share"
start_service "$bin"

# Read-only first, while nothing lies beside the program yet.
status=0
read_only_run "$bin" run_program "read-only program folder" "$bin" "$work/fresh/data/Tilestash" "$bin" \
  "$work/fresh/home" "$work/fresh/data" || status=$?
[ "$status" -eq 0 ] || [ "$status" -eq "$skip_status" ] || exit "$status"
run_program "writable program folder" "$bin" "$bin" "$work/writable/data/Tilestash" \
  "$work/writable/home" "$work/writable/data"
[ ! -e "$work/writable/data" ] || fail "writable program folder: a data folder was made"
exit "$status"
