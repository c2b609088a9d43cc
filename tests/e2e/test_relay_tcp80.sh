#!/usr/bin/env bash
# A relayed play when the phone's network lets only TCP port 80 out (as root): nftables in
# the phone's namespace drops every UDP datagram that would leave it, so no rendezvous
# server answers over UDP. The service then opens a tunnel to the rendezvous server's
# tunnel server (TCP 80), asks for a relay through it, opens a tunnel to the relay server
# (also on port 80), logs in through it and plays; a real player (ffmpeg) decodes 100
# frames through the RTSP proxy. The filter counts what it dropped, so the test can tell
# that the service did try UDP and that nothing but TCP 80 left the phone.
#
# Usage: bash tests/e2e/test_relay_tcp80.sh BUILD_DIR   (as root)
# shellcheck source-path=SCRIPTDIR source=relay_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/relay_lib.sh"
relay_e2e_init "$@"
RELAY_PORT=80   # the only port the phone may reach

relay_bed masq random
relay_phone_only "tcp dport 80"
relay_start_one 001002003

out=$E2E_TMP/play
play_request 0 001002003 "$PLAY_PASSWORD" "$out"
relay_check_success "TCP 80 only" "$out" cam 0
e2e_check_line "TCP 80 only: the relay request comes through a tunnel to the rendezvous server's tunnel server" \
  "$P2PD_LOG" "tx tunnel=" "op=HTTP_TUNNEL_REP_OP" "cam=001002003" "answer=relay"
e2e_check_line "TCP 80 only: the relay joins the service's tunnel with the camera's link" "$RELAY_LOG" \
  "connect tunnel=" "cam=001002003"
e2e_check_line "TCP 80 only: the camera logged the service in through the relay" "$CAM_LOG" "ok=1 via=digest"
play_player "$out.frames" 100
play_check_player "TCP 80 only: a player decodes 100 frames through the relay and the proxy" "$out.frames" 100 \
  "$CAM_LOG" "$RELAY_LOG" "$(play_svc)"
relay_check_no_tunnel "TCP 80 only, after the player left"
relay_check_filter "TCP 80 only"

e2e_finish
