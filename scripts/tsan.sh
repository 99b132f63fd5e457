#!/usr/bin/env bash
# The tests that exercise concurrency, once more under ThreadSanitizer
# (build-tsan, g++ -fsanitize=thread): the tests labelled "concurrency" in
# CTest (the CONCURRENCY_TESTS of each package's tovra_package call, see
# cmake/tovra.cmake), JOBS at a time; only their test programs are built.
# Any race or deadlock report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}

export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
  -DTOVRA_TSAN=ON -DTOVRA_BENCH=OFF >/dev/null
cmake --build build-tsan -j "$jobs" --target concurrency_tests

# Each test in its own process, from its program's build directory.
rm -rf build-tsan/Testing/Temporary
if (cd build-tsan && ctest -L concurrency --no-tests=error -j "$jobs" --output-on-failure \
      --output-log Testing/Temporary/tsan.log >/dev/null); then
  rc=0
else
  rc=$?
fi
log=build-tsan/Testing/Temporary/tsan.log
if [ "$rc" -ne 0 ]; then
  echo "tsan: failed tests (whole output in $log):"
  sed -n '/The following tests FAILED/,$p' "$log"
  grep -E -m 20 "WARNING: ThreadSanitizer|SUMMARY: ThreadSanitizer" "$log" || true
fi
summary=$(grep -E "tests passed, [0-9]+ tests failed" "$log" | tail -1)
echo "tsan: ${summary:-no test ran} (label concurrency, under ThreadSanitizer)"
[ "$rc" -eq 0 ] && [ -n "$summary" ]
