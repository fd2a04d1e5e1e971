#!/usr/bin/env bash
# Builds the tests with AddressSanitizer + UndefinedBehaviorSanitizer and with
# ThreadSanitizer and runs them. Any sanitizer report, from a test binary or
# from a kestrum process a black-box test started, fails the run.
#   bash scripts/sanitize.sh [asan] [tsan]     (default: both)
#   KESTRUM_SANITIZER_BUILD_PREFIX  build directories <prefix>-asan and
#                                   <prefix>-tsan (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

prefix=${KESTRUM_SANITIZER_BUILD_PREFIX:-build}
kinds=("$@")
[ "${#kinds[@]}" -gt 0 ] || kinds=(asan tsan)

# Tests that need a real network, packages or documents are not ours to check here.
excluded_labels='e2e|packaging|docs'
# The binaries whose tests run threads: what ThreadSanitizer looks at.
tsan_targets=(test_log test_process test_http test_sql test_db test_wg test_api test_blackbox)
# Seconds any one test may take, so that a wait that never ends under a
# slow sanitizer still ends the run.
test_timeout=900

# Our own assertions stay on. Boost's are off, as in the release build:
# Beast 1.81 asserts wrongly when a chunked body's last chunk arrives a byte
# at a time (fixed upstream, boostorg/beast pull request 2861), which would
# end the service under a slow caller; fuzz/boost_assert.cpp keeps the rest
# of them checked in the fuzz build.
configure() {  # <build dir> <sanitizers for KESTRUM_SANITIZE> [options after them...]
  local dir=$1 sanitizers=$2
  shift 2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUM_SANITIZE="$sanitizers" \
    -DKESTRUM_SANITIZE_OPTIONS="-fno-sanitize-recover=all $*" \
    -DCMAKE_CXX_FLAGS="-DBOOST_DISABLE_ASSERTS" >/dev/null
}

# The test executables the build defines (one per folder under tests/).
all_test_targets() {
  ninja -C "$1" -t targets all | sed -n 's|^tests/\(test_[A-Za-z0-9_]*\): CXX_EXECUTABLE_LINKER.*|\1|p'
}

# Only the wanted ones that exist in this tree.
existing() {  # <build dir> <target>...
  local dir=$1 t
  shift
  local have
  have=$(all_test_targets "$dir")
  for t in "$@"; do
    grep -qx "$t" <<<"$have" && echo "$t"
  done
  return 0
}

# Runs ctest on the built tests. ASan and TSan write their reports to files
# under <dir>/sanitizer-reports, so that those of child processes (whose
# standard error a test may discard) are seen too. UBSan, built in with ASan,
# writes to standard error whatever it is told; it ends the process, which
# the black-box fixtures check for.
run_tests() {  # <build dir> <runner...>
  local dir=$1
  shift
  local reports="$root/$dir/sanitizer-reports"
  rm -rf "$reports"
  mkdir -p "$reports"
  local status=0
  ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:log_path=$reports/asan" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$reports/tsan${tsan_suppressions:+:suppressions=$tsan_suppressions}" \
    "$@" ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" --timeout "$test_timeout" \
      -LE "$excluded_labels" -E '_NOT_BUILT$' || status=1
  if compgen -G "$reports/*" >/dev/null; then
    echo "sanitizer reports in $dir:" >&2
    for f in "$reports"/*; do
      echo "---- $f" >&2
      head -n 80 "$f" >&2
    done
    status=1
  fi
  return "$status"
}

status=0
for kind in "${kinds[@]}"; do
  start=$SECONDS
  dir="$prefix-$kind"
  case $kind in
    asan)
      # Without the vptr check: it reads an object's type information through
      # a pipe(2) probe, which fails while the process is out of descriptors
      # (as the server's accept-retry test makes it on purpose, and as the
      # service is whenever accept meets EMFILE); a valid object is then
      # reported as having an invalid vptr, and the process dies.
      configure "$dir" address,undefined -fno-sanitize=vptr
      mapfile -t targets < <(all_test_targets "$dir")
      ninja -C "$dir" kestrum "${targets[@]}"
      echo "sanitize: $kind build took $((SECONDS - start))s"
      start=$SECONDS
      tsan_suppressions=''
      run_tests "$dir" env || status=1
      ;;
    tsan)
      configure "$dir" thread
      mapfile -t targets < <(existing "$dir" "${tsan_targets[@]}")
      # ThreadSanitizer needs the fixed memory layout that disabling address
      # randomisation gives ("unexpected memory mapping" otherwise on kernels
      # with more random bits); the setting passes to every child process.
      setarch -R ninja -C "$dir" kestrum "${targets[@]}"
      echo "sanitize: $kind build took $((SECONDS - start))s"
      start=$SECONDS
      tsan_suppressions=''
      [ -f scripts/tsan.supp ] && tsan_suppressions="$root/scripts/tsan.supp"
      run_tests "$dir" setarch -R || status=1
      ;;
    *)
      echo "sanitize: unknown kind $kind (asan or tsan)" >&2
      exit 2
      ;;
  esac
  echo "sanitize: $kind tests took $((SECONDS - start))s"
done
exit "$status"
