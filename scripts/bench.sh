#!/usr/bin/env bash
# Installs what the benchmarks need when it is missing, builds a Release tree
# and runs the benchmarks; each prints its measurements and ratios. Run as
# root. BUILD_DIR chooses the build directory (build-release); the settings
# of bench/http/http_bench.sh pass through the environment.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build-release}

bash scripts/install-deps.sh
missing=()
command -v wrk >/dev/null || missing+=(wrk)
command -v nginx >/dev/null || missing+=(nginx-light)
if [ "${PROFILE:-0}" = 1 ] && ! command -v perf >/dev/null; then missing+=(linux-perf); fi
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  if ! apt-get install -y --no-install-recommends "${missing[@]}"; then
    apt-get install -y --no-install-recommends "${missing[@]/nginx-light/nginx}"
  fi
fi

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$BUILD_DIR" kestrum create_bench allocation_bench preload_peers flood

bash bench/http/http_bench.sh "$BUILD_DIR"
echo "== address allocation"
"$BUILD_DIR/bench/allocation_bench"
bash bench/peers/peer_bench.sh "$BUILD_DIR"
bash bench/http/limits_bench.sh "$BUILD_DIR"
