#!/usr/bin/env bash
# A relayed play from end to end (as root): on the NAT testbed both sides sit behind a
# symmetric NAT (masquerade random), so no direct path can be made, while the
# rendezvous server answers over UDP. The service then asks it for a relay over UDP,
# opens a tunnel to the relay server it names (relay-sim), which joins the tunnel with
# the camera's link, logs in through it (normal login with a control channel, and fast
# connect) and plays; a real player (ffmpeg) decodes 100 frames through the RTSP proxy.
# A camera that reports NAT order 0 makes the service give up the direct path at once
# and take the relay too.
#
# Usage: bash tests/e2e/test_relay_play.sh BUILD_DIR   (as root)
# shellcheck source-path=SCRIPTDIR source=relay_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/relay_lib.sh"
relay_e2e_init "$@"

relay_bed random random
relay_start_relay relay
relay_start_p2pd
relay_start_camera normal 001002003
relay_start_camera fast 001002004 --port 11111 --fver 0x22
relay_start_camera order0 001002005 --port 11112 --nat 0
natbed_e2e_service
natbed_e2e_hello
RELAY_LOG=$(e2e_output relay)

# Each case: camera name, id, the camera's login line.
CASES=(
  "normal 001002003 ok=1 via=digest"
  "fast 001002004 ok=1 via=try"
  "order0 001002005 ok=1 via=digest"
)
declare -A LABEL=([normal]="normal login" [fast]="fast connect" [order0]="NAT order 0")
for c in "${CASES[@]}"; do
  read -r name id login1 login2 <<<"$c"
  label="relayed, ${LABEL[$name]}"
  cam_log=$(e2e_output "$name")
  out=$E2E_TMP/$name
  mark=$(play_log_mark)
  play_request 0 "$id" "$PLAY_PASSWORD" "$out.play"
  relay_check_success "$label" "$out.play" "$name" 0
  e2e_check_line "$label: the relay request goes over UDP and is answered with the relay" "$P2PD_LOG" \
    "tx port=" "op=HTTP_TUNNEL_REP_OP" "cam=$id" "answer=relay"
  e2e_check_line "$label: the relay joins the service's tunnel with the camera's link" "$RELAY_LOG" \
    "connect tunnel=" "cam=$id"
  e2e_check_line "$label: the camera logged the service in through the relay ($login1 $login2)" "$cam_log" \
    "$login1 $login2"
  play_player "$out.frames" 100
  play_check_player "$label: a player decodes 100 frames through the relay and the proxy" "$out.frames" 100 \
    "$cam_log" "$RELAY_LOG" "$(play_svc)"
  e2e_check_line "$label: the proxy's acknowledgements of the camera's RTSP answers reach the camera" "$cam_log" \
    "rx from=relay:" "relay=ack type=rtsp"
  if e2e_poll 5 play_log_order "$mark" "rtsp client close the connection" "CloseWindowInfo 0 OK!"; then
    e2e_pass "$label: the player's leaving closes window 0"
  else
    e2e_fail "$label: the player's leaving closes window 0" "$(play_svc)"
  fi
  relay_check_no_tunnel "$label, after the play"
done
if e2e_has_line "$(e2e_output normal)" "rx from=$NATBED_PHONE_WAN:" "op=HELLO_OP"; then
  e2e_fail "no greeting of the service crosses the two symmetric NATs directly" "$(e2e_output normal)"
else
  e2e_pass "no greeting of the service crosses the two symmetric NATs directly"
fi

e2e_finish
