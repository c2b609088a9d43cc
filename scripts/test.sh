#!/usr/bin/env bash
# The whole test run, each phase with its start and its time: installs what it needs, then
#   1. builds everything and runs the unit, end-to-end and install tests (ctest),
#   2. builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs the unit
#      tests and the play, failure, recovery, peer-check and pomrexd console end-to-end
#      tests against it,
#   3. builds everything with ThreadSanitizer and runs the unit tests and the relayed-play,
#      relay-failure, POST-rejoin, settings, NAT-class, peer-check and viewer-link end-to-end
#      tests on it,
#      failing on any report,
#   4. builds the libFuzzer targets with clang and runs them side by side for a short while.
# Environment: JOBS (parallel jobs, default: CPU count), FUZZ_SECONDS (per target, default 45).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=${JOBS:-$(nproc)}
FUZZ_SECONDS=${FUZZ_SECONDS:-45}

# Each phase says when it starts, how long it took and, at the end, all of them again;
# a failed phase is named with the time it ran.
RUN_T0=$SECONDS
PHASE=""
PHASE_T0=0
SUMMARY=()
took() { local s=$(($1)); if ((s >= 60)); then printf '%dm%02ds' $((s / 60)) $((s % 60)); else printf '%ds' "$s"; fi; }
phase() {
  phase_done
  PHASE=$*
  PHASE_T0=$SECONDS
  printf '\n=== %s (at %s)\n' "$PHASE" "$(took SECONDS-RUN_T0)"
}
phase_done() {
  [[ -n $PHASE ]] || return 0
  SUMMARY+=("$(printf '  %-8s %s' "$(took SECONDS-PHASE_T0)" "$PHASE")")
  printf '=== %s: done in %s\n' "$PHASE" "$(took SECONDS-PHASE_T0)"
  PHASE=""
}
SOAK_PID=""
phase_failed() {
  local rc=$?
  [[ -n $SOAK_PID ]] && kill -- "-$SOAK_PID" 2>/dev/null
  if [[ -n $PHASE ]]; then
    printf '\n=== FAILED: %s, after %s (status %d)\n' "$PHASE" "$(took SECONDS-PHASE_T0)" "$rc"
  fi
  return "$rc"  # the run's own status stays
}
trap phase_failed EXIT

phase "install the packages"
scripts/install-deps.sh

phase "build with warnings as errors"
cmake -S "$ROOT" -B "$ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPOMREX_TESTS=ON -DPOMREX_WERROR=ON >/dev/null
cmake --build "$ROOT/build" -j "$JOBS"
# The long plays (ctest label soak) take minutes of the real clock and little CPU: they run
# from their own ctest beside every later phase and are waited for at the end.
SOAK_LOG="$ROOT/build/soak.log"
# In a session of its own, so that a failed run stops it with all its processes.
(cd "$ROOT/build" && exec setsid ctest -V -L soak) >"$SOAK_LOG" 2>&1 &
SOAK_PID=$!
phase "unit, end-to-end and install tests (ctest)"
(cd "$ROOT/build" && ctest --output-on-failure -j "$JOBS" -LE soak)

phase "build with AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S "$ROOT" -B "$ROOT/build-asan" -DCMAKE_BUILD_TYPE=Debug -DPOMREX_TESTS=ON -DPOMREX_SANITIZE=ON >/dev/null
cmake --build "$ROOT/build-asan" -j "$JOBS"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
phase "unit tests under the sanitizers"
"$ROOT/build-asan/pomrex_tests" --gtest_brief=1
# The service, its peers and the viewer built with the sanitizers: play, failures,
# recovery (but the 200-cycle run), the peer checks, the camera settings, the relay peers, the
# relayed play and its failures and pomrexd's start and stop.
phase "end-to-end tests under the sanitizers"
(cd "$ROOT/build-asan" && ctest --output-on-failure -j "$JOBS" -L e2e -LE soak -R 'play_|recovery_|peer_checks|settings|relay_peers|relay_play|relay_failures|pomrexd_console' \
  -E recovery_cycles)
unset ASAN_OPTIONS UBSAN_OPTIONS

phase "build with ThreadSanitizer"
cmake -S "$ROOT" -B "$ROOT/build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPOMREX_TESTS=ON -DPOMREX_TSAN=ON >/dev/null
cmake --build "$ROOT/build-tsan" -j "$JOBS"
# Any report fails the phase: the unit tests exit with TSan's status, and every process of
# the end-to-end tests writes its reports into one folder that must stay empty.
TSAN_REPORTS="$ROOT/build-tsan/tsan-reports"
rm -rf "$TSAN_REPORTS"
mkdir -p "$TSAN_REPORTS"
phase "unit tests under ThreadSanitizer"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" "$ROOT/build-tsan/pomrex_tests" --gtest_brief=1
phase "end-to-end tests under ThreadSanitizer"
export TSAN_OPTIONS="log_path=$TSAN_REPORTS/tsan second_deadlock_stack=1"
(cd "$ROOT/build-tsan" && ctest --output-on-failure -j "$JOBS" -L e2e -LE soak \
  -R 'relay_play|relay_failures|relay_rejoin|settings|nat_classes|peer_checks|viewer_link')
unset TSAN_OPTIONS
if compgen -G "$TSAN_REPORTS/*" >/dev/null; then
  cat "$TSAN_REPORTS"/*
  printf '\n=== ThreadSanitizer reports in %s\n' "$TSAN_REPORTS"
  false
fi

phase "build the fuzz targets"
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$ROOT/build-fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPOMREX_TESTS=OFF -DPOMREX_FUZZ=ON >/dev/null
cmake --build "$ROOT/build-fuzz" -j "$JOBS"
# The targets run side by side, one core each, at most JOBS at a time; each one's output is
# kept in its own log; once all have ended each shows its figures in name order (a failed
# one its last lines).
shopt -s nullglob
targets=()
for src in "$ROOT"/tests/fuzz/fuzz_*.cpp; do targets+=("$(basename "$src" .cpp)"); done
phase "fuzz ${#targets[@]} targets for ${FUZZ_SECONDS}s each, $JOBS at a time"
fuzz_one() {  # NAME: runs one target on its corpus and seeds; its status is the target's
  local name=$1 corpus="$ROOT/build-fuzz/corpus/$1" seeds="$ROOT/tests/fuzz/seeds/$1"
  mkdir -p "$corpus"
  [[ -d $seeds ]] || seeds=""
  "$ROOT/build-fuzz/$name" -max_total_time="$FUZZ_SECONDS" -print_final_stats=1 "$corpus" $seeds \
    >"$ROOT/build-fuzz/$name.log" 2>&1
}
declare -A fuzz_pid=()
failed=()
for name in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= JOBS)); do wait -n || true; done
  fuzz_one "$name" &
  fuzz_pid[$name]=$!
done
for name in "${targets[@]}"; do
  status=0
  wait "${fuzz_pid[$name]}" || status=$?
  printf '\n--- %s (status %d)\n' "$name" "$status"
  if ((status == 0)); then
    grep -E '^(Done |stat::)' "$ROOT/build-fuzz/$name.log" || true
  else
    tail -n 40 "$ROOT/build-fuzz/$name.log"
    failed+=("$name")
  fi
done
if ((${#failed[@]})); then
  printf '\n=== fuzz targets that failed: %s (logs in %s)\n' "${failed[*]}" "$ROOT/build-fuzz"
  false
fi

phase "the long plays (ctest label soak, started after the first build)"
soak_status=0
wait "$SOAK_PID" || soak_status=$?
SOAK_PID=""
if ((soak_status != 0)); then
  cat "$SOAK_LOG"
  false
fi
# Their checks, as each test printed them, and ctest's summary.
grep -E '(PASS|FAIL|SKIP): |tests passed|Total Test time' "$SOAK_LOG" || true
phase_done

printf '\n=== all tests passed in %s\n' "$(took SECONDS-RUN_T0)"
printf '%s\n' "${SUMMARY[@]}"
