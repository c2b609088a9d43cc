#!/usr/bin/env bash
# The phone's own network changes under a playing window: its local address goes away
# and another one is there. The service hears it from the host's address events, tells
# the camera to stop and close the old session, and re-opens the window's path at once
# from the new address instead of waiting for the keep-alive (15 s) or the media
# silence: the window stays open and the player (ffmpeg) decodes again after a gap
# (printed) on the same RTSP connection, and the camera streams one session afterwards.
# The camera checks Session ids: the player's requests reach its new session under the
# new session's id.
# An address added beside the one in use, which no path takes, changes nothing.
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

BACK_BOUND_S=10  # well before the keep-alive's 15 s
NEW_IP=10.77.0.1

rec_direct_play
CAM=$(e2e_output cam)
rec_player_decodes "the player decodes"
rec_listen_closes 60000

ip addr add "$NEW_IP/24" dev e2e0
sleep 1.5
e2e_check "an address added beside the one in use closes nothing" \
  e2e_file_lacks "$(e2e_output closes)" '"type_name":"window_closed"'
e2e_check "... and re-opens nothing" e2e_file_lacks "$SVC_LOG" "re-opens its path"

t0=$(rec_now_us)
ip addr del "$E2E_LOCAL_IP/24" dev e2e0
if e2e_poll "$BACK_BOUND_S" e2e_file_has "$SVC_LOG" "path back after"; then
  ms=$((($(rec_now_us) - t0) / 1000))
  e2e_log "the path is back ${ms} ms after the address went away"
else
  e2e_fail "the path comes back from the new address" "$(play_svc)"
fi
e2e_check_line "the service logs why" "$SVC_LOG" "path broken (local address gone)"
e2e_check_line "the re-open is at once, not after the media silence" "$SVC_LOG" "re-opens its path (local address gone)"
e2e_check_line "the camera is told to stop" "$CAM" "rx " "op=STOP_OP"
e2e_check_line "... and to close" "$CAM" "rx " "op=CLOSE_OP"
n0=$(wc -l <"$TIMES")
e2e_poll 10 rec_frames_at_least $((n0 + 25)) || e2e_fail "the player decodes again" "$(e2e_output player)"
gap=$(play_longest_gap "$TIMES" "$t0" "$(rec_now_us)")
e2e_log "the player's longest gap without a frame: ${gap} ms"
e2e_check "the player is still the same process" kill -0 "$(e2e_pid player)"
e2e_check "the window stays open" e2e_file_lacks "$(e2e_output closes)" '"type_name":"window_closed"'
e2e_check "the viewer got one play reply" test "$(grep -c '"type_name":"play_reply"' "$E2E_TMP/play")" -eq 1
left=$(rec_streams_left "$CAM" | wc -l)
e2e_check "the camera streams one session afterwards ($left)" test "$left" -eq 1
# The camera checks Session ids: its new session's id reached it in place of the
# player's, in the replayed requests and every later one.
e2e_check_line "the new session's id is mapped to the player's" "$SVC_LOG" "the camera's RTSP session has a new id"
e2e_check "the camera found every session it was asked for" e2e_file_lacks "$CAM" "status=454"
e2e_finish
