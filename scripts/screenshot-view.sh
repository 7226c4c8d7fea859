#!/usr/bin/env bash
# Runs the program under Xvfb against the project's local map service, with the grid lines and
# labels switched on, in a program folder and settings store of its own, and saves a screenshot
# once tiles have arrived. With "source", the map comes from a second tile source of a
# sources.ini, the same service asked in the usual /{z}/{x}/{y}.png form. With "hidpi RATIO",
# the screen has RATIO device pixels to a pixel (QT_SCALE_FACTOR) and the source offers tiles
# for such screens ({r}): their 512-pixel tiles of the service's drawing, made beforehand into
# the source's cache for them, are shown as the cache holds them.
#   scripts/screenshot-view.sh [OUTPUT.png [source | hidpi RATIO]]     (default: screenshots/map-view.png)
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh --tests
out=$(realpath -m "${1:-screenshots/map-view.png}")
mkdir -p "$(dirname "$out")"

cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-release -j 8 --target tilestash tilestash-screengrab tilestash-mapservice tilestash-largetiles
service=build-release/tools/mapservice/tilestash-mapservice

work=$(mktemp -d /tmp/tilestash-shot-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The program works in the folder of its executable: a copy of its own, with an empty cache.
cp build-release/tilestash "$work/"
mkdir -p "$work/config/Tilestash"
cat > "$work/config/Tilestash/Tilestash.conf" <<CONF
[General]
downloadtiles=1
maptype=0
drawgrid=1
drawlabels=1
CONF

port=18017
while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
"$service" --port "$port" >"$work/service.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done

if [ "${2:-}" = source ]; then
  cat > "$work/config/Tilestash/sources.ini" <<INI
[local]
name=Local tile server
map=http://127.0.0.1:$port/{z}/{x}/{y}.png
satellite=http://127.0.0.1:$port/{z}/{x}/{y}.jpg
maxzoom=8
attribution="Tiles: the bundled map service, /{z}/{x}/{y}.png"
INI
  echo "source=local" >> "$work/config/Tilestash/Tilestash.conf"
fi

scale=1
if [ "${2:-}" = hidpi ]; then
  scale=${3:?the ratio, such as 2 or 1.5}
  cat > "$work/config/Tilestash/sources.ini" <<INI
[local]
name=Local tile server, tiles for dense screens
map=http://127.0.0.1:$port/{z}/{x}/{y}{r}.png
INI
  # What the window shows is what the cache holds: nothing is fetched.
  sed -i 's/^downloadtiles=1/downloadtiles=0/' "$work/config/Tilestash/Tilestash.conf"
  echo "source=local" >> "$work/config/Tilestash/Tilestash.conf"
  build-release/tools/largetiles/tilestash-largetiles "$work/sources/local@2x/cache" 14
fi

display=99
while [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done

DISPLAY=":$display" QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR="$scale" XDG_CONFIG_HOME="$work/config" \
  TILESTASH_MAP_HOST="127.0.0.1:$port" TILESTASH_SATELLITE_HOST="127.0.0.1:$port" \
  "$work/tilestash" >"$work/program.log" 2>&1 &
pids+=($!)

# Wait until the visible tiles are in the cache (or 20 s), then let the last ones be drawn.
for _ in $(seq 200); do
  [ "$scale" != 1 ] && break # the cache is full already
  count=$({ find "$work" -path '*/cache/*' -name '*.png' 2>/dev/null || true; } | wc -l)
  [ "$count" -ge 20 ] && break
  sleep 0.1
done
sleep 2
DISPLAY=":$display" QT_QPA_PLATFORM=xcb build-release/tools/screengrab/tilestash-screengrab "$out"
echo "tiles in the cache: $({ find "$work" -path '*/cache/*' -type f 2>/dev/null || true; } | wc -l); screenshot: $out"
