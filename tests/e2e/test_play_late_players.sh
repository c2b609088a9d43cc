#!/usr/bin/env bash
# Players that probe, that come late, and that leave, on a direct play with real
# programs: a player connecting before any play or after a failed one gets the proxy's
# RTSP error answer within 1 s and the connection closed; probes (OPTIONS, OPTIONS and
# DESCRIBE) that close before any SETUP leave window 0 playing, and the player after them
# (ffmpeg) decodes 100 frames; its leaving closes window 0 and tells the camera
# (STOP_OP, CLOSE_OP); a player after that is refused; a player killed mid-stream has
# the camera end the session within 1 s, and nothing of that session reaches the phone
# from 2 s after on.
#
# Usage: bash tests/e2e/test_play_late_players.sh BUILD_DIR
# shellcheck source-path=SCRIPTDIR source=play_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/play_lib.sh"
# shellcheck source=players_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/players_lib.sh"
play_e2e_init "$@"
OUT=$E2E_TMP/out
PLAYERS_IN_PHONE=()
# The camera's datagrams (from its port) to anything but the rendezvous server.
PLAYERS_COUNTED="udp sport 11110 udp dport != 27540"

play_start_p2pd
play_start_camera cam 001002003 11110 --log-time --log-media
play_wait_cameras cam
play_start_service
CAM_LOG=$(e2e_output cam)

players_check_refused "before any play"

play_request 0 001002003 wrong "$OUT.failed"
play_check_failure "a wrong password" "$OUT.failed" 0 1
players_check_refused "after a failed play"

# Probes, then the player.
mark=$(play_log_mark)
cam_mark=$(e2e_line_count "$CAM_LOG")
play_request 0 001002003 "$PLAY_PASSWORD" "$OUT.play"
play_check_success "play" "$OUT.play" cam 0
players_check_probe "a probe" OPTIONS
players_check_probe "a probe" OPTIONS DESCRIBE
if e2e_poll 3 play_log_order "$mark" "rtsp client sent no SETUP, window 0 stays" "rtsp client sent no SETUP, window 0 stays"; then
  e2e_pass "the probes' closes leave window 0 playing"
else
  e2e_fail "the probes' closes leave window 0 playing" "$(play_svc)"
fi
if play_log_order "$mark" "CloseWindowInfo 0 OK!"; then
  e2e_fail "no probe closes window 0" "$(play_svc)"
else
  e2e_pass "no probe closes window 0"
fi
play_player "$OUT.frames" 100
play_check_player "the player after the probes decodes 100 frames" "$OUT.frames" 100 "$CAM_LOG" "$(play_svc)"
if e2e_poll 5 play_log_order "$mark" "rtsp client close the connection" "CloseWindowInfo 0 OK!"; then
  e2e_pass "the player's leaving closes window 0"
else
  e2e_fail "the player's leaving closes window 0" "$(play_svc)"
fi
vtl=$(players_stream_vtl cam "$cam_mark")
if e2e_poll 3 players_session_closed "$CAM_LOG" "${vtl:-none}" && e2e_has_line "$CAM_LOG" "rx " "op=STOP_OP" "$vtl"; then
  e2e_pass "the camera gets STOP_OP and CLOSE_OP when the player leaves (channel $vtl)"
else
  e2e_fail "the camera gets STOP_OP and CLOSE_OP when the player leaves (channel ${vtl:-none})" "$CAM_LOG"
fi
players_check_refused "after the player left"

# A player killed mid-stream.
cam_mark=$(e2e_line_count "$CAM_LOG")
play_request 0 001002003 "$PLAY_PASSWORD" "$OUT.play2"
play_check_success "second play" "$OUT.play2" cam 0
e2e_start killed "$FFMPEG" -nostdin -loglevel error -rtsp_transport udp -i "$PLAY_URL" -map 0 -flush_packets 1 \
  -f framecrc "$OUT.frames2"
if play_wait_frames "$OUT.frames2" 100; then
  e2e_pass "the player to be killed decodes 100 frames ($(play_frames "$OUT.frames2" 0))"
else
  e2e_fail "the player to be killed decodes 100 frames" "$(e2e_output killed)" "$(play_svc)"
fi
vtl=$(players_stream_vtl cam "$cam_mark")
players_kill_check "killed mid-stream" killed cam "${vtl:-none}"
players_check_refused "after the killed player"

e2e_finish
