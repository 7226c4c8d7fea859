#!/usr/bin/env bash
# Runs the whole program under Xvfb against the project's local map service, in a program
# folder and settings store of its own, and drives it from the keyboard like a person:
# opens File > Precache > Map Tiles and saves a screenshot, File > Precache > Area... with
# typed coordinates and another, Help > About and a third, then leaves through File > Exit
# and checks that the settings were saved.
#   scripts/screenshot-shell.sh [OUTPUT-FOLDER]     (default: screenshots/)
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh --tests
outdir=$(realpath -m "${1:-screenshots}")
mkdir -p "$outdir"

cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-release -j 8 --target tilestash tilestash-screengrab tilestash-mapservice
service=build-release/tools/mapservice/tilestash-mapservice
grab=build-release/tools/screengrab/tilestash-screengrab

work=$(mktemp -d /tmp/tilestash-shell-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

cp build-release/tilestash "$work/"
mkdir -p "$work/config/Tilestash"
cat > "$work/config/Tilestash/Tilestash.conf" <<CONF
[General]
downloadtiles=1
maptype=0
drawgrid=1
drawlabels=0
CONF

port=18117
while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
"$service" --port "$port" >"$work/service.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done

display=109
while [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done
export DISPLAY=":$display"

# Started from another folder: the program still works beside its executable.
(cd / && QT_QPA_PLATFORM=xcb XDG_CONFIG_HOME="$work/config" \
  TILESTASH_MAP_HOST="127.0.0.1:$port" TILESTASH_SATELLITE_HOST="127.0.0.1:$port" \
  exec "$work/tilestash" >"$work/program.log" 2>&1) &
program=$!
pids+=($program)

window=$(xdotool search --sync --onlyvisible --name '^Tilestash$' | head -1)
for _ in $(seq 200); do
  count=$({ find "$work/cache" -name '*.png' 2>/dev/null || true; } | wc -l)
  [ "$count" -ge 20 ] && break
  sleep 0.1
done
sleep 1
xdotool windowfocus --sync "$window"

# File > Precache > Map Tiles, by their access letters.
xdotool key alt+f
sleep 0.5
xdotool key p
sleep 0.5
xdotool key m
sleep 1
"$grab" "$outdir/shell-menu.png"
xdotool key Escape Escape Escape
sleep 0.5
# File > Precache > Area..., with typed coordinates: the area drawn over the map, its counts.
xdotool key alt+f
sleep 0.5
xdotool key p
sleep 0.5
xdotool key r
sleep 1
# Aside, so that the area drawn over the map shows.
xdotool search --sync --onlyvisible --name '^Precache an Area$' windowmove 560 400
sleep 0.5
xdotool key alt+o
sleep 0.3
xdotool key Tab
sleep 0.3
# West, south, east, north, then the first and the last zoom.
for value in -125 25 -70 49 3 6; do
  xdotool key ctrl+a
  xdotool type -- "$value"
  sleep 0.3
  xdotool key Tab
  sleep 0.3
done
sleep 2
"$grab" "$outdir/shell-area.png"
xdotool key Escape
sleep 0.5

# Help > About Tilestash...
xdotool key alt+h
sleep 0.5
xdotool key a
sleep 1
"$grab" "$outdir/shell-about.png"
xdotool key Return
sleep 0.5

# File > Exit: the program ends by itself and saves the view's settings.
xdotool windowfocus --sync "$window"
xdotool key alt+f
sleep 0.5
xdotool key x
for _ in $(seq 100); do kill -0 "$program" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$program" 2>/dev/null; then
  echo "the program did not end through File > Exit" >&2
  exit 1
fi
grep -q '^zoom=' "$work/config/Tilestash/Tilestash.conf" || { echo "settings were not saved" >&2; exit 1; }
echo "screenshots: $outdir/shell-menu.png $outdir/shell-area.png $outdir/shell-about.png; settings saved:"
grep -E '^(zoom|left|top|left2|top2|maptype|drawgrid)=' "$work/config/Tilestash/Tilestash.conf"
