#!/usr/bin/env bash
# Many play and stop cycles leave nothing behind: after the last cycle the service holds
# no more descriptors (sockets) than after the first, and its resident memory has not
# grown beyond a small margin. Each cycle is a play reply, then the stop.
#
# POMREX_E2E_CYCLES sets the number (default 200). A cycle takes some tens of
# milliseconds: the location query ends once the one rendezvous server has answered.
#
# Usage: bash tests/e2e/test_recovery_cycles.sh BUILD_DIR
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
# shellcheck source=play_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/play_lib.sh"
# shellcheck source=recovery_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/recovery_lib.sh"
e2e_init "$@"
play_init "$@"

CYCLES=${POMREX_E2E_CYCLES:-200}
RSS_MARGIN_KB=512
((CYCLES >= 2)) || e2e_die "POMREX_E2E_CYCLES must be 2 or more"

play_start_p2pd --quiet
rec_camera cam 001002003 11110 --no-media
play_wait_cameras cam
rec_service

# The figures once the service is at rest after a stop.
measure() {
  sleep 0.3
  fds=$(rec_fd_count "$SVC_PID") rss=$(rec_rss_kb "$SVC_PID")
}

played=0 stopped=0 fds1=0 rss1=0
started=$SECONDS
for ((i = 1; i <= CYCLES; i++)); do
  out=$E2E_TMP/cycle
  rec_play 0 001002003 "$out.play"
  rec_played "$out.play" && played=$((played + 1))
  rec_stop 0 "$out.stop"
  ((E2E_RC == 0)) && stopped=$((stopped + 1))
  if ((i == 1)); then
    measure
    fds1=$fds rss1=$rss
    cp "$out.play" "$E2E_TMP/first.play"
  fi
done
measure
echo "after cycle 1: $fds1 descriptors, VmRSS $rss1 kB"
echo "after cycle $CYCLES: $fds descriptors, VmRSS $rss kB ($((SECONDS - started)) s for the cycles)"

e2e_check "every play of the $CYCLES cycles succeeds ($played)" test "$played" -eq "$CYCLES"
e2e_check "every stop is answered ($stopped)" test "$stopped" -eq "$CYCLES"
e2e_check "no more descriptors after cycle $CYCLES than after cycle 1 ($fds1, then $fds)" \
  test "$fds" -le "$fds1"
e2e_check "resident memory grew by at most $RSS_MARGIN_KB kB ($rss1 kB, then $rss kB)" \
  test "$rss" -le $((rss1 + RSS_MARGIN_KB))
e2e_check "the service is still running" kill -0 "$SVC_PID"

e2e_finish
