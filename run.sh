#!/usr/bin/env bash
# Builds the program in Release and starts it. While it runs, the project's local map service
# answers in the background on 127.0.0.1:8017, unless the environment points both endpoints
# elsewhere (TILESTASH_MAP_HOST, TILESTASH_SATELLITE_HOST) or something already answers there.
# The service stops when the program ends; Ctrl+C ends both.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTILESTASH_TESTS=OFF -DTILESTASH_BENCH=OFF >/dev/null
cmake --build build-release -j "$(nproc)" --target tilestash tilestash-mapservice

service_host=127.0.0.1
service_port=8017

# Whether an endpoint setting ("host[:port]", unset meaning the default) names the local service.
names_local_service() {
  case "${1:-$service_host:$service_port}" in
    "$service_host:$service_port" | "localhost:$service_port") return 0 ;;
    *) return 1 ;;
  esac
}

port_answers() {
  (exec 3<>"/dev/tcp/$service_host/$service_port") 2>/dev/null
}

service=
stop_service() {
  if [ -n "$service" ]; then
    kill -TERM "$service" 2>/dev/null || true
    wait "$service" 2>/dev/null || true
    service=
  fi
}
trap stop_service EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

if { names_local_service "${TILESTASH_MAP_HOST:-}" || names_local_service "${TILESTASH_SATELLITE_HOST:-}"; } \
    && ! port_answers; then
  ./build-release/tools/mapservice/tilestash-mapservice --host "$service_host" --port "$service_port" &
  service=$!
  for _ in $(seq 100); do
    port_answers && break
    kill -0 "$service" 2>/dev/null || break
    sleep 0.1
  done
  if ! port_answers; then
    echo "run.sh: the local map service did not start; the program shows only what is already cached" >&2
  fi
fi

status=0
./build-release/tilestash "$@" || status=$?
exit "$status"
