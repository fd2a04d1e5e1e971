#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang and runs each one for a
# bounded time from its seed corpus in fuzz/corpus/<name>/. Any crash, leak,
# sanitizer report or failed property ends the run with status 1 and keeps
# the input that caused it in <build>/artifacts/.
#   KESTRUM_FUZZ_SECONDS   time per target (default 30)
#   KESTRUM_FUZZ_BUILD_DIR build directory (default build-fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

seconds=${KESTRUM_FUZZ_SECONDS:-30}
build=$root/${KESTRUM_FUZZ_BUILD_DIR:-build-fuzz}
cxx=clang++-16
command -v "$cxx" >/dev/null || { echo "fuzz: $cxx not found (scripts/install-deps.sh installs it)" >&2; exit 1; }

targets=()
for dir in fuzz/corpus/*/; do
  targets+=("$(basename "$dir")")
done

start=$SECONDS
CC=clang-16 CXX=$cxx cmake -S fuzz -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Fuzz \
  -DCMAKE_CXX_FLAGS="-O1 -g1" >/dev/null
ninja -C "$build" "${targets[@]/#/fuzz_}"
echo "fuzz: built ${#targets[@]} targets in $((SECONDS - start))s"

rm -rf "$build/artifacts" "$build/work"
mkdir -p "$build/artifacts"

# One target: new inputs go to a scratch corpus, never into the repository.
# fuzz/<name>.dict and fuzz/<name>.options, when present, add a dictionary
# and options. Paths are absolute: a target may change its directory.
run_one() {
  local name=$1 work="$build/work/$1"
  local extra=()
  mkdir -p "$work"
  [ -f "$root/fuzz/$name.dict" ] && extra+=(-dict="$root/fuzz/$name.dict")
  [ -f "$root/fuzz/$name.options" ] && read -r -a opts <"$root/fuzz/$name.options" && extra+=("${opts[@]}")
  if "$build/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$build/artifacts/$name-" "${extra[@]}" \
      "$work" "$root/fuzz/corpus/$name" >"$build/work/$name.log" 2>&1; then
    echo "fuzz: $name: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$build/work/$name.log" | grep -o '[0-9]*$') runs, no failure"
  else
    echo "fuzz: $name FAILED; input kept in $build/artifacts/" >&2
    tail -n 60 "$build/work/$name.log" >&2
    return 1
  fi
}
export -f run_one
export root build seconds
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
if [ -x /usr/lib/llvm-16/bin/llvm-symbolizer ]; then
  export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-16/bin/llvm-symbolizer
fi

start=$SECONDS
status=0
printf '%s\n' "${targets[@]}" | xargs -P "$(nproc)" -I{} bash -c 'run_one {}' || status=1
echo "fuzz: ran ${#targets[@]} targets for ${seconds}s each in $((SECONDS - start))s"
exit "$status"
