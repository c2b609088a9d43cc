#!/usr/bin/env bash
# The whole test run: installs what it needs, then
#   1. builds everything and runs the unit and end-to-end tests (ctest),
#   2. builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs the unit
#      tests and the play, failure, recovery and peer-check end-to-end tests against it,
#   3. builds the libFuzzer targets with clang and runs each for a short while.
# Environment: JOBS (parallel jobs, default: CPU count), FUZZ_SECONDS (per target, default 45).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=${JOBS:-$(nproc)}
FUZZ_SECONDS=${FUZZ_SECONDS:-45}

scripts/install-deps.sh

step() { printf '\n=== %s ===\n' "$*"; }

step "build and test"
cmake -S "$ROOT" -B "$ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPOMREX_TESTS=ON -DPOMREX_WERROR=ON >/dev/null
cmake --build "$ROOT/build" -j "$JOBS"
(cd "$ROOT/build" && ctest --output-on-failure -j "$JOBS")

step "unit and end-to-end tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S "$ROOT" -B "$ROOT/build-asan" -DCMAKE_BUILD_TYPE=Debug -DPOMREX_TESTS=ON -DPOMREX_SANITIZE=ON >/dev/null
cmake --build "$ROOT/build-asan" -j "$JOBS"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
"$ROOT/build-asan/pomrex_tests" --gtest_brief=1
# The service, its peers and the viewer built with the sanitizers: play, failures,
# recovery (but the 200-cycle run), the peer checks and the relay peers.
(cd "$ROOT/build-asan" && ctest --output-on-failure -j "$JOBS" -L e2e -R 'play_|recovery_|peer_checks|relay_peers' \
  -E recovery_cycles)
unset ASAN_OPTIONS UBSAN_OPTIONS

step "fuzz targets, ${FUZZ_SECONDS}s each"
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$ROOT/build-fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPOMREX_TESTS=OFF -DPOMREX_FUZZ=ON >/dev/null
cmake --build "$ROOT/build-fuzz" -j "$JOBS"
shopt -s nullglob
for src in "$ROOT"/tests/fuzz/fuzz_*.cpp; do
  name=$(basename "$src" .cpp)
  corpus="$ROOT/build-fuzz/corpus/$name"
  mkdir -p "$corpus"
  seeds="$ROOT/tests/fuzz/seeds/$name"
  [[ -d $seeds ]] || seeds=""
  echo "--- $name"
  "$ROOT/build-fuzz/$name" -max_total_time="$FUZZ_SECONDS" -print_final_stats=1 "$corpus" $seeds 2>&1 | tail -n 12
done

step "all tests passed"
