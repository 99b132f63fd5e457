#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds and runs every test
# twice, once optimised and once under AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs the gates (layer order, formatting,
# warnings as errors in the optimised and sanitizer builds, clang-tidy); then
# every reader of outside input is fuzzed for a minute (scripts/fuzz.sh) and the
# concurrency tests run under ThreadSanitizer (scripts/tsan.sh). Any failure,
# finding or sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=${JOBS:-$(nproc)}

# Gates: every include follows the layer order of src/CMakeLists.txt; every
# C++ file is formatted as .clang-format says (checked, never rewritten); the
# builds treat warnings as errors; clang-tidy finds nothing (scripts/tidy.sh).
python3 scripts/check_layers.py
git ls-files -z '*.cc' '*.h' '*.inc' | xargs -0 clang-format --dry-run --Werror

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVRA_WERROR=ON >/dev/null
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure -j "$jobs")
JOBS=$jobs bash scripts/tidy.sh build

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cmake -S . -B build-san -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DTOVRA_SANITIZE=ON -DTOVRA_BENCH=OFF -DTOVRA_WERROR=ON >/dev/null
cmake --build build-san -j "$jobs"
(cd build-san && ctest --output-on-failure -j "$jobs")

# Fuzzing and races, each in a build of its own (build-fuzz, build-tsan).
bash scripts/fuzz.sh ci 60
bash scripts/tsan.sh
