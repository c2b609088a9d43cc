#!/usr/bin/env bash
# The main loop goes on serving a playing window while other requests wait on a silent
# rendezvous server (p2pd-sim stopped with SIGSTOP): window 0 plays to a real player
# (ffmpeg) and the longest gap between its decoded frames stays within 100 ms while
# window 1's play request runs its location and public-address queries, while a hello
# asks for the public address, and while a settings read locates the camera. A stop of
# window 1 while its queries run drops them: no play reply comes for that request.
#
# Usage: bash tests/e2e/test_mainloop_stall.sh BUILD_DIR
# shellcheck source-path=SCRIPTDIR source=play_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/play_lib.sh"
# shellcheck source=stall_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/stall_lib.sh"
play_e2e_init "$@"
OUT=$E2E_TMP/out

play_start_p2pd
play_start_camera cam 001002003 11110
play_wait_cameras cam
play_start_service

play_request 0 001002003 "$PLAY_PASSWORD" "$OUT.play0"
e2e_has_line "$OUT.play0" '"type_name":"play_reply"' '"window":0,' '"failed":0' ||
  play_give_up "window 0 plays" "$OUT.play0" "$(play_svc)"
stall_player_start

# check_gap DESC FROM TO: window 0's longest frame gap in the span is within the goal.
check_gap() {
  local desc=$1 gap frames
  gap=$(stall_longest_gap "$2" "$3")
  frames=$(stall_frames "$2" "$3")
  if ((frames > 0)) && stall_within_goal "$gap"; then
    e2e_pass "$desc: window 0's longest frame gap is $gap ms ($frames frames)"
  else
    e2e_fail "$desc: window 0's longest frame gap is $gap ms ($frames frames), goal $STALL_GOAL_MS ms" \
      "$(play_svc)"
  fi
}

stall_server_silent

# Window 1's play: the location passes and the public-address query wait on the server.
mark=$(play_log_mark)
from=$(stall_now_us)
e2e_start play1 "$VIEWER" play --port 0 --window 1 --cam 001002003 --password "$PLAY_PASSWORD" --expect play_reply \
  --wait 25000 --json
sleep 5
to=$(stall_now_us)
check_gap "window 1's play waits on the silent server" "$from" "$to"
e2e_check "window 1's play is still waiting on the server" e2e_file_lacks "$(e2e_output play1)" '"type_name":"play_reply"'

# Each viewer below runs beside another one: none takes the viewer port (--port 0).
# A stop drops the queries: the play request gets no reply, now or later.
e2e_viewer "$OUT.stop1" stop --port 0 --window 1 --expect stop_reply --wait 5000 --json
e2e_check_rc "the stop of window 1 is answered" 0 "$E2E_RC" "$OUT.stop1" "$OUT.stop1.err"
e2e_wait_exit play1 30 || e2e_die "the viewer of window 1's play does not end"
if e2e_file_lacks "$(e2e_output play1)" '"type_name":"play_reply"'; then
  e2e_pass "no play reply for window 1's dropped request"
else
  e2e_fail "no play reply for window 1's dropped request" "$(e2e_output play1)" "$(play_svc)"
fi
if e2e_poll 1 play_log_order "$mark" "CloseWindowInfo 1 OK!"; then
  e2e_pass "the stop closed window 1"
else
  e2e_fail "the stop closed window 1" "$(play_svc)"
fi

# A hello with the server silent: answered at once, its public-address query runs on.
from=$(stall_now_us)
e2e_viewer "$OUT.hello" hello --port 0 --expect hello_ack --wait 5000
e2e_check_rc "a hello with the server silent is answered" 0 "$E2E_RC" "$OUT.hello.err"
sleep 3
to=$(stall_now_us)
check_gap "a hello's public-address query waits on the silent server" "$from" "$to"

# A settings read with the server silent: its location passes wait on the server.
from=$(stall_now_us)
e2e_start read "$VIEWER" settings get 001002003 "$PLAY_PASSWORD" --port 0
sleep 6
to=$(stall_now_us)
check_gap "a settings read waits on the silent server" "$from" "$to"
e2e_stop read

stall_server_back
from=$(stall_now_us)
sleep 1
to=$(stall_now_us)
e2e_check "window 0 still plays once the server answers again" test "$(stall_frames "$from" "$to")" -gt 0

e2e_finish
