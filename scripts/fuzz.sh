#!/usr/bin/env bash
# The libFuzzer harnesses of fuzz/ (built with clang-14 in build-fuzz).
#
#   bash scripts/fuzz.sh ci [seconds]    every harness for `seconds` (60),
#                                        JOBS at a time, as the test suite
#                                        runs them; fails on any finding
#   bash scripts/fuzz.sh <name> <secs>   one harness for longer (Ctrl-C stops)
#   bash scripts/fuzz.sh list            the harness names
#   bash scripts/fuzz.sh seeds           rewrites the seed corpora fuzz/*/corpus
#
# Inputs a run finds are kept in build-fuzz/corpus/<name> (the committed seeds
# in fuzz/<name>/corpus are read, never written); a crash, sanitizer report,
# timeout, leak or allocation above the cap leaves its input in
# build-fuzz/artifacts/<name>/ and fails the run. To replay one:
#   build-fuzz/fuzz/fuzz_<name> build-fuzz/artifacts/<name>/crash-...
# A finding becomes a unit test of the package with that input, and the fix.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${JOBS:-$(nproc)}


# Limits of every run: a single input may take at most TIMEOUT seconds, a
# single allocation at most MALLOC_MB (inputs are at most a few tens of
# kilobytes, so a larger block is never justified by the input), the process
# at most RSS_MB.
TIMEOUT=10
MALLOC_MB=64
RSS_MB=1536

# configure: sets up build-fuzz and reads the harness names into NAMES
# (fuzz/CMakeLists.txt lists every harness it makes in build-fuzz/fuzz/harnesses).
configure() {
  bash scripts/setup.sh
  CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTOVRA_FUZZ=ON -DTOVRA_BENCH=OFF >/dev/null
  mapfile -t NAMES <build-fuzz/fuzz/harnesses
}

build() {
  configure
  cmake --build build-fuzz -j "$jobs" --target fuzz
}

# run <name> <seconds> [extra libFuzzer flags]: fuzzes one harness; its log
# goes to build-fuzz/logs/<name>.log.
run() {
  local name=$1 secs=$2
  shift 2
  local corpus=$root/build-fuzz/corpus/$name art=$root/build-fuzz/artifacts/$name
  mkdir -p "$corpus" "$art" "$root/build-fuzz/logs"
  local dict=()
  [ -f "fuzz/$name.dict" ] && dict=(-dict="$root/fuzz/$name.dict")
  "$root/build-fuzz/fuzz/fuzz_$name" -max_total_time="$secs" -timeout=$TIMEOUT \
    -malloc_limit_mb=$MALLOC_MB -rss_limit_mb=$RSS_MB -print_final_stats=1 \
    -close_fd_mask=1 -artifact_prefix="$art/" "${dict[@]}" "$@" \
    "$corpus" "$root/fuzz/$name/corpus"
}

case "${1:-}" in
  list)
    configure
    printf '%s\n' "${NAMES[@]}"
    ;;
  seeds)
    build
    for n in "${NAMES[@]}"; do rm -rf "fuzz/$n/corpus"; done
    ASAN_OPTIONS=hard_rss_limit_mb=2000 build-fuzz/fuzz/fuzz_seeds fuzz
    ;;
  ci)
    secs=${2:-60}
    build
    rm -rf build-fuzz/artifacts build-fuzz/logs
    mkdir -p build-fuzz/logs
    export ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:quarantine_size_mb=64
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=$root/fuzz/ubsan.supp
    # At most $jobs harnesses at once (each is one process on one core).
    for n in "${NAMES[@]}"; do
      while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
      (
        rc=0
        run "$n" "$secs" >"build-fuzz/logs/$n.log" 2>&1 || rc=$?
        echo "$rc" >"build-fuzz/logs/$n.rc"
      ) &
    done
    wait
    failed=()
    for n in "${NAMES[@]}"; do
      [ "$(cat "build-fuzz/logs/$n.rc" 2>/dev/null)" = 0 ] || failed+=("$n")
    done
    printf '%-18s %12s %10s\n' harness executions "exec/s"
    for n in "${NAMES[@]}"; do
      execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "build-fuzz/logs/$n.log")
      rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "build-fuzz/logs/$n.log")
      printf '%-18s %12s %10s\n' "$n" "${execs:-?}" "${rate:-?}"
    done
    if [ ${#failed[@]} -gt 0 ]; then
      for n in "${failed[@]}"; do
        echo "fuzz: $n found a problem (build-fuzz/logs/$n.log, inputs in build-fuzz/artifacts/$n):"
        grep -E -m 8 "ERROR|SUMMARY|Fatal reached|out-of-memory|timeout|leak" \
          "build-fuzz/logs/$n.log" || tail -20 "build-fuzz/logs/$n.log"
      done
      exit 1
    fi
    echo "fuzz: ${#NAMES[@]} harnesses, ${secs} s each: no crash, sanitizer report, timeout or allocation above ${MALLOC_MB} MB"
    ;;
  ""|-h|--help)
    sed -n '2,17p' "$0"
    ;;
  *)
    name=$1
    secs=${2:?usage: scripts/fuzz.sh <name> <seconds>}
    configure
    printf '%s\n' "${NAMES[@]}" | grep -qx -- "$name" ||
      { echo "fuzz: no harness $name (scripts/fuzz.sh list)"; exit 2; }
    build
    export ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:quarantine_size_mb=64
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=$root/fuzz/ubsan.supp
    run "$name" "$secs"
    ;;
esac
