#!/usr/bin/env bash
# How a relayed play fails (as root), each case on a NAT testbed of its own with both
# sides behind a symmetric NAT, so that only the relay can carry the play:
#   none        the rendezvous server has no relay to offer: a failed play reply, reason 3
#   unregistered  the rendezvous server says the camera is not registered there: a failed
#               play reply, reason 10 (there is no other server to ask)
#   close       the relay closes every tunnel 4 s after it opened: each end breaks the
#               streaming window's path, which is re-opened through a new tunnel; each
#               break comes soon after the path came back, so they are one break, and
#               once its limit is reached the viewer hears window 0 closed (network)
#   stall       the relay stops forwarding 4 s into every tunnel: the media silence breaks
#               the path (before the keep-alives over the tunnel time out), it is
#               re-opened and stalls again, until the viewer hears window 0 closed
#               (network), as for close
#   second      a second window plays a camera directly while window 0 plays another one
#               through the relay (port-preserving NATs on both sides; the relayed camera
#               reports NAT order 0): both play, and window 0's stream goes on
# In every case the service still answers the viewer afterwards and, once the window is
# gone, holds no tunnel connection. NAT_RELAY_JOBS (default 3) cases run side by side;
# NAT_RELAY_CASES picks some of them.
#
# Usage: bash tests/e2e/test_relay_failures.sh BUILD_DIR   (as root)
# shellcheck source-path=SCRIPTDIR source=relay_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/relay_lib.sh"
relay_e2e_init "$@"
JOBS=${NAT_RELAY_JOBS:-3}
CAM=001002003

# still_serving DESC: the viewer's hello is answered.
still_serving() {
  e2e_viewer "$E2E_TMP/hello.after" hello --expect hello_ack --wait 5000
  e2e_check_rc "$1: the service still answers the viewer" 0 "$E2E_RC" "$(play_svc)"
}

# refused ANSWER: the rendezvous server answers the relay request with ANSWER.
refused() {
  local answer=$1 out=$E2E_TMP/play
  relay_bed random random
  relay_start_relay relay
  relay_start_p2pd --relay-answer "$answer"
  relay_start_camera cam "$CAM"
  natbed_e2e_service
  natbed_e2e_hello
  play_request 0 "$CAM" "$PLAY_PASSWORD" "$out"
  e2e_check_line "$answer: the rendezvous server answered the relay request so" "$P2PD_LOG" \
    "op=HTTP_TUNNEL_REP_OP" "answer=$answer"
  # No relay free: reason 3; registered nowhere else: the connection failed, reason 10.
  play_check_failure "$answer" "$out" 0 "$([[ $answer == none ]] && echo 3 || echo 10)"
  e2e_check_line "$answer: the reply names the camera" "$out" '"type_name":"play_reply"' "\"cam_id\":\"$CAM\""
  if e2e_has_line "$(e2e_output relay)" "tunnel accept"; then
    e2e_fail "$answer: no tunnel goes to the relay" "$(e2e_output relay)"
  else
    e2e_pass "$answer: no tunnel goes to the relay"
  fi
  relay_check_no_tunnel "$answer"
  still_serving "$answer"
}

# broken WHY TEXT FLAG...: the relay (with FLAG...) breaks the tunnel while a player
# plays, and logs TEXT when it does.
broken() {
  local why=$1 text=$2 out=$E2E_TMP/play
  shift 2
  relay_bed random random
  relay_start_relay relay "$@"
  relay_start_p2pd
  relay_start_camera cam "$CAM"
  natbed_e2e_service
  natbed_e2e_hello
  e2e_start viewer "$VIEWER" play --window 0 --cam "$CAM" --password "$PLAY_PASSWORD" \
    --expect play_reply,window_closed --wait 90000 --json
  e2e_wait_log "$(e2e_output viewer)" '"type_name":"play_reply"' 20
  relay_check_success "$why" "$(e2e_output viewer)" cam 0
  play_player_start player "$out.frames"
  if play_wait_frames "$out.frames" 10; then
    e2e_pass "$why: the player decodes frames through the relay first"
  else
    e2e_fail "$why: the player decodes frames through the relay first" "$out.frames.err" "$(play_svc)"
  fi
  if e2e_wait_exit viewer 90 && e2e_has_line "$(e2e_output viewer)" '"type_name":"window_closed"' '"window":0,'; then
    e2e_pass "$why: the viewer hears that window 0 closed"
  else
    e2e_fail "$why: the viewer hears that window 0 closed" "$(e2e_output viewer)" "$(play_svc)"
  fi
  e2e_check_line "$why: the relay broke the tunnel as told" "$(e2e_output relay)" "$text"
  if [[ $why == stall ]]; then
    e2e_check_line "stall: the media silence broke the path" "$SVC_LOG" "path broken (media silent)"
  else
    e2e_check_line "close: the tunnel's end broke the path" "$SVC_LOG" "path broken (tunnel ended)"
  fi
  e2e_check_line "$why: the path was re-opened" "$SVC_LOG" "re-opens its path"
  # The recovery's bound holds (PATH_RECOVERY_ATTEMPTS re-opens at most, from the first
  # break), and the window ends for the network, not when the player gives up.
  local reopens
  reopens=$(grep -c "re-opens its path" "$SVC_LOG")
  e2e_check "$why: at most 4 re-opens in all ($reopens)" test "$reopens" -le 4
  e2e_check_line "$why: window 0 closed with reason network" "$(e2e_output viewer)" '"type_name":"window_closed"' \
    '"close_reason":"network"'
  relay_check_no_tunnel "$why"
  still_serving "$why"
}

# second: window 0 relayed, window 1 direct, side by side.
second() {
  local out=$E2E_TMP/play
  relay_bed masq masq
  relay_start_relay relay
  relay_start_p2pd
  relay_start_camera relayed "$CAM" --nat 0
  relay_start_camera direct 001002004 --port 11111
  natbed_e2e_service
  natbed_e2e_hello
  play_request 0 "$CAM" "$PLAY_PASSWORD" "$out.0"
  relay_check_success "window 0 relayed" "$out.0" relayed 0
  play_player_start player "$out.frames"
  play_wait_frames "$out.frames" 10 || e2e_fail "window 0 relayed: the player decodes frames" "$out.frames.err" "$(play_svc)"
  play_request 1 001002004 "$PLAY_PASSWORD" "$out.1"
  play_check_success "window 1 direct beside it" "$out.1" direct 1
  e2e_check_line "window 1 direct beside it: the camera hears the service's greeting from the phone's public address" \
    "$(e2e_output direct)" "rx from=$NATBED_PHONE_WAN:" "op=HELLO_OP"
  local n
  n=$(play_frames "$out.frames" 0)
  if play_wait_frames "$out.frames" $((n + 50)); then
    e2e_pass "window 0 relayed: its stream goes on while window 1 plays ($n, then $(play_frames "$out.frames" 0) frames)"
  else
    e2e_fail "window 0 relayed: its stream goes on while window 1 plays" "$out.frames.err" "$(play_svc)"
  fi
  e2e_viewer "$out.stop1" stop --window 1 --expect stop_reply --wait 5000
  e2e_check_rc "window 1: its stop is answered" 0 "$E2E_RC" "$(play_svc)"
  n=$(play_frames "$out.frames" 0)
  if play_wait_frames "$out.frames" $((n + 25)); then
    e2e_pass "window 0 relayed: its stream goes on after window 1 stopped"
  else
    e2e_fail "window 0 relayed: its stream goes on after window 1 stopped" "$out.frames.err" "$(play_svc)"
  fi
  e2e_stop player
  e2e_poll 5 play_log_order 0 "rtsp client close the connection" "CloseWindowInfo 0 OK!"
  relay_check_no_tunnel "window 0 relayed, once its player left"
  still_serving "two windows"
}

run_case() {
  case $1 in
    none | unregistered) refused "$1" ;;
    close) broken close "why=close-after" --close-after 4 ;;
    stall) broken stall "tunnel stall id=" --stall-after 4 ;;
    second) second ;;
  esac
}

# shellcheck disable=SC2086  # the case names
natbed_e2e_cases "$JOBS" run_case ${NAT_RELAY_CASES:-none unregistered close stall second}
e2e_finish
