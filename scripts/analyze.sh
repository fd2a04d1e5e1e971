#!/usr/bin/env bash
# Builds the service with clang and its thread-safety analysis
# (-Wthread-safety): every GUARDED_BY and REQUIRES of the code is checked,
# and any finding fails the build. Also fails on any other warning.
#   KESTRUM_ANALYZE_BUILD_DIR  build directory (default build-analyze)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${KESTRUM_ANALYZE_BUILD_DIR:-build-analyze}
cxx=clang++-16
command -v "$cxx" >/dev/null || { echo "analyze: $cxx not found (scripts/install-deps.sh installs it)" >&2; exit 1; }

# libstdc++ 12 offers std::expected only when __cpp_concepts says C++20
# concepts are complete; clang 16 implements what <expected> needs but still
# reports the older value.
CC=clang-16 CXX=$cxx cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRUM_BUILD_TESTS=OFF \
  -DCMAKE_CXX_FLAGS="-Wno-macro-redefined -D__cpp_concepts=202002L -Wthread-safety -Werror" >/dev/null
ninja -C "$build" kestrum
echo "analyze: clang's thread-safety analysis found nothing"
