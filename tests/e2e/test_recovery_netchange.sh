#!/usr/bin/env bash
# The phone's own network changes under a playing window: its local address goes away.
# The service hears it from the host's address events and closes the window at once
# with reason network, telling the camera to stop, instead of waiting for the keep-alive
# (15 s). An address added beside it, which no path takes, changes nothing.
#
# Usage: bash tests/e2e/test_recovery_netchange.sh BUILD_DIR
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
# shellcheck source=play_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/play_lib.sh"
# shellcheck source=recovery_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/recovery_lib.sh"
e2e_init "$@"
play_init "$@"

CLOSE_BOUND_MS=5000  # well before the keep-alive's 15 s

play_start_p2pd
rec_camera cam 001002003 11110 --no-media
play_wait_cameras cam
rec_service
CAM=$(e2e_output cam)
rec_play 0 001002003 "$E2E_TMP/play"
e2e_check "window 0 plays the camera" rec_played "$E2E_TMP/play"
e2e_start closes "$VIEWER" listen --expect window_closed --wait 20000 --json
sleep 0.5

ip addr add 10.77.0.1/24 dev e2e0
sleep 1.5
e2e_check "an address added beside the one in use closes nothing" \
  e2e_file_lacks "$(e2e_output closes)" '"type_name":"window_closed"'

t0=$(rec_now_us)
ip addr del "$E2E_LOCAL_IP/24" dev e2e0
if e2e_wait_exit closes 20; then
  ms=$((($(rec_now_us) - t0) / 1000))
  e2e_log "window_closed ${ms} ms after the address went away"
  e2e_check "the window closes at once (${ms} ms < $CLOSE_BOUND_MS ms)" test "$ms" -lt "$CLOSE_BOUND_MS"
else
  e2e_fail "the window closes when the address goes away" "$(play_svc)"
fi
reason=$(rec_close_reason "$(e2e_output closes)" 0)
e2e_check "window_closed gives reason network (${reason:-none})" test "$reason" = network
e2e_check_line "the service logs why" "$SVC_LOG" "path broken (local address gone)"
e2e_poll 5 e2e_has_line "$CAM" "rx " "op=CLOSE_OP"
e2e_check_line "the camera is told to stop" "$CAM" "rx " "op=STOP_OP"
e2e_check_line "... and to close" "$CAM" "rx " "op=CLOSE_OP"
e2e_finish
