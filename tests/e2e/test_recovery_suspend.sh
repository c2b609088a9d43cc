#!/usr/bin/env bash
# The service stops for 20 s (SIGSTOP, then SIGCONT, as a phone that suspends it) while
# window 0 streams real H.264 to a player. The camera streams on meanwhile; its media
# waits in the service's socket. After the resume the player gets a jump to the present,
# not a burst of the old video: the frames it decodes in the first second are about a
# second's worth (printed; bounded generously, 16 s of it arrived in one second before).
# The window stays open and the picture goes on.
#
# Usage: bash tests/e2e/test_recovery_suspend.sh BUILD_DIR
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
# shellcheck source=play_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/play_lib.sh"
# shellcheck source=recovery_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/recovery_lib.sh"
e2e_init "$@"
play_init "$@"

STOP_S=${SUSPEND_STOP_S:-20}
FPS=25
BURST_BOUND=$((3 * FPS))  # three seconds' worth in the first second is a burst

rec_direct_play

TIMES=$E2E_TMP/times
play_timed_player_start player "$TIMES"
e2e_poll 20 rec_frames_at_least 50 || e2e_fail "the player decodes before the stop" "$(e2e_output player)" "$(play_svc)"
e2e_start closes "$VIEWER" listen --expect window_closed --wait $(((STOP_S + 15) * 1000)) --json
sleep 0.5

kill -STOP "$SVC_PID"
sleep "$STOP_S"
resumed=$(rec_now_us)
kill -CONT "$SVC_PID"
sleep 4
first=$(rec_frames_between "$TIMES" "$resumed" $((resumed + 1000000)))
later=$(rec_frames_between "$TIMES" $((resumed + 2000000)) $((resumed + 4000000)))
e2e_log "frames decoded in the first second after a ${STOP_S}-s stop: $first ($later from the 2nd to the 4th second)"
e2e_check "the first second after the resume is no burst of old video ($first frames <= $BURST_BOUND)" \
  test "$first" -le "$BURST_BOUND"
e2e_check "the picture goes on after the resume ($later frames in 2 s)" test "$later" -ge "$FPS"
e2e_check_line "the service noticed that it did not run" "$SVC_LOG" "main loop did not run for"

e2e_wait_exit closes $((STOP_S + 20))
e2e_check "the window stays open" e2e_file_lacks "$(e2e_output closes)" '"type_name":"window_closed"'
e2e_finish
