#!/usr/bin/env bash
# Installs what is needed, builds with warnings as errors, and runs every
# test; checks the formatting (scripts/format.sh --check) and runs clang's
# thread-safety analysis (scripts/analyze.sh); then runs the tests again under
# AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer
# (scripts/sanitize.sh), and each fuzz target for a bounded time
# (scripts/fuzz.sh). KESTRUM_SKIP_SANITIZERS=1 leaves out those last two
# stages, for a quicker local run; CI runs them.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUM_WERROR=ON >/dev/null
ninja -C build
ctest_log=build/ctest-summary.log
ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 600 | tee "$ctest_log"

# The main run's summary again, last, so it is not buried under the later stages.
summary() {
  local total failed
  total=$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$ctest_log" | tail -n 1)
  failed=$(sed -n 's/.* \([0-9]*\) tests failed out of.*/\1/p' "$ctest_log" | tail -n 1)
  echo "ctest: $((total - failed)) passed, ${failed} failed"
}

# A failing check fails the run, after the test summary is out.
checks=0
bash scripts/format.sh --check || checks=1
bash scripts/analyze.sh || checks=1
[ "$checks" = 0 ] || { summary; echo "test: the formatting or the thread-safety analysis failed" >&2; exit 1; }

if [ "${KESTRUM_SKIP_SANITIZERS:-0}" = 1 ]; then
  echo "test: sanitizer and fuzzing stages skipped (KESTRUM_SKIP_SANITIZERS=1)"
  summary
  exit 0
fi
status=0
start=$SECONDS
bash scripts/sanitize.sh || status=1
echo "test: sanitizer stage took $((SECONDS - start))s"
start=$SECONDS
bash scripts/fuzz.sh || status=1
echo "test: fuzzing stage took $((SECONDS - start))s"
summary
[ "$status" = 0 ] || echo "test: the sanitizer or the fuzzing stage failed" >&2
exit "$status"
