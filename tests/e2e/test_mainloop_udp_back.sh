#!/usr/bin/env bash
# A service that starts while the rendezvous server is silent (p2pd-sim stopped with
# SIGSTOP: the start-up check finds no port answering) takes the tunnel path of a play at
# once, without first timing out the location and public-address queries over UDP; once
# the server answers again, the STUN-list requests, which go on meanwhile, notice it, and
# the next play goes the direct UDP way.
#
# Usage: bash tests/e2e/test_mainloop_udp_back.sh BUILD_DIR
# shellcheck source-path=SCRIPTDIR source=play_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/play_lib.sh"
# shellcheck source=stall_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/stall_lib.sh"
play_e2e_init "$@"
OUT=$E2E_TMP/out

play_start_p2pd --stun-list 127.0.0.1
play_start_camera cam 001002003 11110
play_wait_cameras cam
stall_server_silent
play_start_service
e2e_wait_log "$SVC_LOG" "No available port can be used" 20 ||
  play_give_up "the start-up check finds no rendezvous port answering" "$(play_svc)"

mark=$(play_log_mark)
play_request 0 001002003 "$PLAY_PASSWORD" "$OUT.play.silent"
e2e_check_line "with no UDP answer the play fails" "$OUT.play.silent" '"type_name":"play_reply"' '"failed":1'
if play_log_order "$mark" "RECVD Play request on window 0" "No P2Pd has answered over UDP: HTTP TUNNEL for window 0"; then
  e2e_pass "the play takes the tunnel path at once"
else
  e2e_fail "the play takes the tunnel path at once" "$(play_svc)"
fi

stall_server_back
if e2e_wait_log "$SVC_LOG" "got stun ip list" 60; then
  e2e_pass "the STUN-list requests notice that the server answers again"
else
  e2e_fail "the STUN-list requests notice that the server answers again" "$(play_svc)"
fi

mark=$(play_log_mark)
play_request 0 001002003 "$PLAY_PASSWORD" "$OUT.play.back"
e2e_check_line "with the server answering the play succeeds" "$OUT.play.back" '"type_name":"play_reply"' '"failed":0'
if play_log_order "$mark" "RECVD Play request on window 0" "LocateCamID, from ip"; then
  e2e_pass "the play locates the camera over UDP"
else
  e2e_fail "the play locates the camera over UDP" "$(play_svc)"
fi

e2e_finish
