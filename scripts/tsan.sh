#!/usr/bin/env bash
# The tests that exercise concurrency, once more under ThreadSanitizer
# (build-tsan, g++ -fsanitize=thread): only their test programs are built,
# and of those only the tests that run threads. Any race or deadlock report
# fails the run. scripts/test.sh runs this; to add tests, add a line below.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}

# Test program, then a GoogleTest filter of its tests that run threads.
TESTS=(
  "tovra_base_test Chan.*:WorkerPool.*:Log.*:RWSpinLock.*"
  "tovra_cdf_test Data.ConcurrentReadersOnOneFile"
  "tovra_rtree_test RtreeTest.ConcurrentSearches"
  "tovra_proj_test Transform.SafeForManyThreads"
  "tovra_core_chemtest_test Calculations.*:Model.DeterministicAcrossWorkerCounts:Log.*:SteadyStateConvergenceCheck.*"
  "tovra_core_grid_test VarGridTest.GridIsTheSameWhateverTheWorkerCount:VarGridTest.RefinementConservesAtEveryLevel"
  "tovra_core_preproc_test Preprocess.*:FileSeries.ReadsEveryRecordOfEveryFileBeforeTheEnd:Stability.SameResultsForAnyWorkerCountAndEveryColumnAsAlone"
  "tovra_tovrautil_test RunTest.*"
  "tovra_cmdweb_test ServerTest.*:ProgramServerTest.*"
  "tovra_osm_test OsmTest.*"
  "tovra_requestcache_test *"
  "tovra_sr_test *"
)
# Programs the tests start.
EXTRA_TARGETS=(sr_stubworker)

export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
  -DTOVRA_TSAN=ON -DTOVRA_BENCH=OFF >/dev/null
targets=()
for t in "${TESTS[@]}"; do targets+=("${t%% *}"); done
cmake --build build-tsan -j "$jobs" --target "${targets[@]}" "${EXTRA_TARGETS[@]}"

# Every program at once, each in its own build directory (as CTest runs it).
mkdir -p build-tsan/logs
pids=()
for t in "${TESTS[@]}"; do
  name=${t%% *} filter=${t#* }
  bin=$(find build-tsan/src -name "$name" -type f -perm -u+x | head -1)
  [ -n "$bin" ] || { echo "tsan: $name was not built"; exit 1; }
  (cd "$(dirname "$bin")" && "./$name" --gtest_filter="$filter" >"$OLDPWD/build-tsan/logs/$name.log" 2>&1) &
  pids+=($!)
done
passed=0 failed=0
for i in "${!TESTS[@]}"; do
  name=${TESTS[$i]%% *}
  if wait "${pids[$i]}"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "tsan: $name failed (build-tsan/logs/$name.log):"
    grep -E -m 10 "WARNING: ThreadSanitizer|SUMMARY|FAILED|Failure" "build-tsan/logs/$name.log" ||
      tail -20 "build-tsan/logs/$name.log"
  fi
done
tests=$(cat build-tsan/logs/*.log | grep -c '^\[       OK \]' || true)
echo "tsan: $tests tests of ${#TESTS[@]} programs under ThreadSanitizer"
echo "tsan: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
