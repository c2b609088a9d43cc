#!/usr/bin/env bash
# The relay test peers on their own, on the NAT testbed (as root): p2pd-sim's HTTP tunnel
# server and UDP ports answer the relay request with a relay server, with none, or with
# "not registered here"; relay-sim joins a tunnel with a camera behind a symmetric NAT
# that keeps a link open to it, and the camera's port-information answer and greeting
# come back through it. The scripted client (relay-probe, the service's own tunnel
# transport) runs behind the phone's NAT, directly and through tinyproxy with a
# password. The relay's faults (filler, split frames, close, refused GET, stall) and
# the peers' frame checks (a frame above 2,048 bytes ends the tunnel) are checked too.
#
# Usage: bash tests/e2e/test_relay_peers.sh BUILD_DIR   (as root)
# shellcheck source-path=SCRIPTDIR source=relay_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/relay_lib.sh"
relay_e2e_init "$@"
command -v tinyproxy >/dev/null || e2e_die "tinyproxy is needed (scripts/install-deps.sh installs it)"

CAM=001002003        # linked to the relay
CAM_FAULTY=001002004 # linked to the relay with filler, split frames and a close
CAM_FAST=001002005   # linked to the relay, fast connect
CAM_NONE=001002009   # registered nowhere
RDV=$NATBED_RDV_IP
P2PD_NONE=198.51.100.11   # a second rendezvous server: no relay available
P2PD_UNREG=198.51.100.12  # a third: says the camera is not registered

relay_bed masq random
ip -n "$(natbed_ns rdv)" addr add "$P2PD_NONE/24" dev eth0
ip -n "$(natbed_ns rdv)" addr add "$P2PD_UNREG/24" dev eth0
relay_start_relay relay
relay_start_relay faulty --at 1 --fill 16 --split 3 --close-after 3
relay_start_relay refusing --at 2 --get-status 503
relay_start_relay old --at 3 --get-version 2.0
relay_start_relay stalled --at 4 --stall-after 0
relay_start_p2pd
RELAY_LOG=$(e2e_output relay)
FAULTY_LOG=$(e2e_output faulty)

# The other rendezvous servers know the camera from the command line.
cam_line="$CAM,$NATBED_CAM_WAN:11110,live,4,1,0,0x11"
e2e_start p2pd_none ip netns exec "$(natbed_ns rdv)" "$P2PD_SIM" --addr "$P2PD_NONE" --stun-list "" \
  --relay-server "$RELAY_IP:$RELAY_PORT" --relay-answer none --camera "$cam_line"
e2e_start p2pd_unreg ip netns exec "$(natbed_ns rdv)" "$P2PD_SIM" --addr "$P2PD_UNREG" --stun-list "" \
  --relay-server "$RELAY_IP:$RELAY_PORT" --relay-answer unregistered --camera "$cam_line"
for n in p2pd_none p2pd_unreg; do
  e2e_wait_log "$(e2e_output "$n")" "ready addr=" || play_give_up "$n starts" "$(e2e_output "$n")"
done

relay_start_camera cam "$CAM"
relay_start_camera cam_faulty "$CAM_FAULTY" --relay-at 1 --port 11111 --no-media
relay_start_camera cam_fast "$CAM_FAST" --port 11112 --fver 0x22 --no-media
CAM_LOG=$(e2e_output cam)

e2e_check_line "the camera's link reaches the relay from its NAT's public address" "$RELAY_LOG" \
  "link register from=$NATBED_CAM_WAN:" "cam=$CAM status=ok"

# --- Relay requests ------------------------------------------------------------------
# ask NAME WANT_KIND WANT_RELAY ARG...: one relay request and its answer's checks.
ask() {
  local name=$1 kind=$2 relay=$3
  shift 3
  relay_probe "$E2E_TMP/$name.out" ask "$@"
  e2e_check_rc "$name: an answer comes" 0 "$E2E_RC" "$E2E_TMP/$name.out"
  e2e_check_line "$name: HTTP_TUNNEL_REP_OP from the rendezvous server with the request's seqno and vtl_id, kind $kind" \
    "$E2E_TMP/$name.out" "result relay-answer op=36" "magic=0x99" "seq_match=1" "vtl_match=1" "relay=$relay" "kind=$kind"
}
ask tunnel relay "$RELAY_IP:$RELAY_PORT" --server "$RDV:80" --cam "$CAM"
e2e_check_line "tunnel: the answer carries the camera id and its function version" "$E2E_TMP/tunnel.out" \
  "cam=000102" "fver=0x11"
e2e_check_line "tunnel: p2pd-sim logs the request with the tunnel server's address" "$P2PD_LOG" \
  "op=HTTP_TUNNEL_REQ_OP" "cam=$CAM" "server=$RDV:80"
ask udp relay "$RELAY_IP:$RELAY_PORT" --udp --server "$RDV:27540" --cam "$CAM"
e2e_check_line "udp: the answer goes to the request's sender" "$P2PD_LOG" \
  "tx port=27540 to=$NATBED_PHONE_WAN:" "op=HTTP_TUNNEL_REP_OP" "answer=relay"
ask unknown unregistered 0.0.0.0:0 --server "$RDV:80" --cam "$CAM_NONE"
e2e_check_line "unknown: a camera not in the table has cam_id zero" "$E2E_TMP/unknown.out" "cam=000000"
ask none none "$RELAY_IP:0" --server "$P2PD_NONE:80" --cam "$CAM"
ask none-udp none "$RELAY_IP:0" --udp --server "$P2PD_NONE:27540" --cam "$CAM"
ask unregistered unregistered 0.0.0.0:0 --server "$P2PD_UNREG:80" --cam "$CAM"
ask unregistered-udp unregistered 0.0.0.0:0 --udp --server "$P2PD_UNREG:27540" --cam "$CAM"

# --- Through the relay to the camera ---------------------------------------------------
relay_probe "$E2E_TMP/connect.out" connect --hello --server "$RELAY_IP:$RELAY_PORT" --cam "$CAM"
e2e_check_rc "connect: every answer comes" 0 "$E2E_RC" "$E2E_TMP/connect.out" "$RELAY_LOG" "$CAM_LOG"
e2e_check_line "connect: TUNNEL_CONNECT_RESP_OP from the relay as a connect frame, with seqno, vtl_id and cam_id" \
  "$E2E_TMP/connect.out" "result connect-answer" "magic=0xaa" "seq_match=1" "vtl_match=1" "cam=000102"
e2e_check_line "connect: the frame of the connect answer is a connect frame" "$E2E_TMP/connect.out" \
  "result frame code=0x08" "op=38"
e2e_check_line "connect: the camera's port-information answer comes through the relay" "$E2E_TMP/connect.out" \
  "result port-info-answer" "magic=0x77" "seq_match=1" "vtl_match=1" "cam=000102" "lan=$NATBED_CAM_IP"
e2e_check_line "connect: the camera's greeting comes through the relay" "$E2E_TMP/connect.out" \
  "result hello-answer" "magic=0x77" "seq_match=1" "vtl_match=1" "fver=0x11"
e2e_check_line "connect: the camera answered the port exchange on its relay link" "$CAM_LOG" \
  "tx to=relay:" "/media op=PORT_INFO_RESP_OP" "path=relay"
e2e_check_line "connect: the camera's channel ends with the tunnel" "$CAM_LOG" "end=tunnel-closed"

# The whole dialogue and the stream through the relay, as the service runs them.
POMREX_CAMERA_PASSWORD=$PLAY_PASSWORD relay_probe "$E2E_TMP/play.out" connect --play \
  --server "$RELAY_IP:$RELAY_PORT" --cam "$CAM"
e2e_check_rc "play: every answer comes through the relay" 0 "$E2E_RC" "$E2E_TMP/play.out" "$CAM_LOG"
e2e_check_line "play: the media channel logs in" "$E2E_TMP/play.out" "result media-login ok=1"
e2e_check_line "play: a control channel on the same tunnel logs in and keeps alive, on control frames" \
  "$E2E_TMP/play.out" "result control ok=1 keepalive=1"
e2e_check_line "play: the control channel's answers come as control frames" "$E2E_TMP/play.out" \
  "result frame code=0x09" "op=125"
e2e_check_line "play: TRY_OP is confirmed" "$E2E_TMP/play.out" "result try ok=1"
e2e_check_line "play: DESCRIBE is answered with an SDP with video" "$E2E_TMP/play.out" \
  "result describe status_ok=1 video=1"
e2e_check_line "play: SETUP gives a session" "$E2E_TMP/play.out" "result setup status_ok=1 session=1"
e2e_check_line "play: PLAY is answered" "$E2E_TMP/play.out" "result play status_ok=1"
if e2e_has_line "$E2E_TMP/play.out" "result video rtp=100 pt96=100" &&
  ! e2e_has_line "$E2E_TMP/play.out" "sps=0" && ! e2e_has_line "$E2E_TMP/play.out" "idr=0"; then
  e2e_pass "play: 100 H.264 RTP packets come back with parameter sets and key frames"
else
  e2e_fail "play: 100 H.264 RTP packets come back with parameter sets and key frames" "$E2E_TMP/play.out"
fi

# Fast connect: the login in TRY_OP, control behind 99 99 99 99 on the media channel.
POMREX_CAMERA_PASSWORD=$PLAY_PASSWORD relay_probe "$E2E_TMP/fast.out" connect --fast \
  --server "$RELAY_IP:$RELAY_PORT" --cam "$CAM_FAST"
e2e_check_rc "fast connect: every answer comes through the relay" 0 "$E2E_RC" "$E2E_TMP/fast.out" "$(e2e_output cam_fast)"
e2e_check_line "fast connect: the greeting names a fast-connect camera" "$E2E_TMP/fast.out" "result hello-answer" "fver=0x22"
e2e_check_line "fast connect: TRY_OP with the digest is confirmed" "$E2E_TMP/fast.out" "result fast-try ok=1"
e2e_check_line "fast connect: a keep-alive behind the marker is answered behind the marker on a media frame" \
  "$E2E_TMP/fast.out" "result fast-keepalive code=0x02 marker=1 seq_match=1 vtl_match=1"
e2e_check_line "fast connect: the camera logged in by TRY_OP" "$(e2e_output cam_fast)" "ok=1 via=try"

relay_probe "$E2E_TMP/not-linked.out" connect --server "$RELAY_IP:$RELAY_PORT" --cam "$CAM_NONE"
e2e_check_rc "not linked: the relay ends the tunnel of a camera that has no link" 5 "$E2E_RC" "$E2E_TMP/not-linked.out"
e2e_check_line "not linked: the relay says why" "$RELAY_LOG" "cam=$CAM_NONE" "error=camera-not-linked"

# A proxy opens its two upstream connections side by side: a GET may come first.
# shellcheck disable=SC2016  # expanded by the inner shell
GET_FIRST='exec 3<>"/dev/tcp/$1/$2" || exit 1
printf "GET /index.html?crap=4242 HTTP/1.1\r\nHost: x\r\n\r\n" >&3
sleep 0.3
exec 4<>"/dev/tcp/$1/$2" || exit 1
printf "POST /index.html?crap=4242 HTTP/1.1\r\nHost: x\r\n\r\n" >&4
IFS= read -r -t 3 line <&3 || exit 1
[[ $line == "HTTP/1.1 200 OK"* ]]'
e2e_check "a GET that comes before its POST is answered once the POST comes" \
  ip netns exec "$(natbed_ns phone)" bash -c "$GET_FIRST" get-first "$RELAY_IP" "$RELAY_PORT"

# --- Frame checks and faults -----------------------------------------------------------
relay_probe "$E2E_TMP/oversize-relay.out" oversize --server "$RELAY_IP:$RELAY_PORT"
e2e_check_rc "oversize: the relay ends a tunnel with a frame above 2,048 bytes" 5 "$E2E_RC" "$E2E_TMP/oversize-relay.out"
e2e_check_line "oversize: the relay names the length" "$RELAY_LOG" "why=too-long len=2049"
relay_probe "$E2E_TMP/oversize-p2pd.out" oversize --server "$RDV:80"
e2e_check_rc "oversize: so does the rendezvous server's tunnel server" 5 "$E2E_RC" "$E2E_TMP/oversize-p2pd.out"

relay_probe "$E2E_TMP/faulty.out" connect --hello --hold 6000 --server "$(relay_ip 1):$RELAY_PORT" --cam "$CAM_FAULTY"
e2e_check_line "filler and 3-byte segments: the camera's greeting still comes through" "$E2E_TMP/faulty.out" \
  "result hello-answer" "vtl_match=1"
e2e_check_rc "close after 3 s: the relay ends the tunnel" 5 "$E2E_RC" "$E2E_TMP/faulty.out" "$FAULTY_LOG"
e2e_check_line "close after 3 s: the relay says why" "$FAULTY_LOG" "why=close-after"

relay_probe "$E2E_TMP/refusing.out" connect --server "$(relay_ip 2):$RELAY_PORT" --cam "$CAM"
e2e_check_rc "GET answered 503: the tunnel does not open" 3 "$E2E_RC" "$E2E_TMP/refusing.out"
e2e_check_line "GET answered 503: the transport reports the status" "$E2E_TMP/refusing.out" "HTTP error 503"
relay_probe "$E2E_TMP/old.out" connect --server "$(relay_ip 3):$RELAY_PORT" --cam "$CAM"
e2e_check_rc "GET answered HTTP/2.0: the tunnel does not open" 3 "$E2E_RC" "$E2E_TMP/old.out"
e2e_check_line "GET answered HTTP/2.0: the transport reports the version" "$E2E_TMP/old.out" "unknown HTTP version: 2.0"
relay_probe "$E2E_TMP/stalled.out" connect --server "$(relay_ip 4):$RELAY_PORT" --cam "$CAM"
e2e_check_rc "stalled: the connect request gets no answer" 4 "$E2E_RC" "$E2E_TMP/stalled.out"
e2e_check_line "stalled: the relay says it stalled the tunnel" "$(e2e_output stalled)" "tunnel stall id="

# --- Through tinyproxy with a password -------------------------------------------------
SECRET='r3lay-Pass_w0rd'
PROXY_PORT=8888
e2e_tinyproxy_conf "$E2E_TMP/tinyproxy.conf" "$PROXY_PORT" viewer "$SECRET"
e2e_start tinyproxy ip netns exec "$(natbed_ns phone)" tinyproxy -d -c "$E2E_TMP/tinyproxy.conf"
e2e_poll 10 natbed_phone_port_bound tcp 127.0.0.1 "$PROXY_PORT" || play_give_up "tinyproxy listens" "$(e2e_output tinyproxy)"
export POMREX_PROXY_CREDENTIALS="viewer:$SECRET"
ask proxied-ask relay "$RELAY_IP:$RELAY_PORT" --server "$RDV:80" --cam "$CAM" --proxy "127.0.0.1:$PROXY_PORT"
relay_probe "$E2E_TMP/proxied-connect.out" connect --hello --server "$RELAY_IP:$RELAY_PORT" --cam "$CAM" \
  --proxy "127.0.0.1:$PROXY_PORT"
e2e_check_rc "proxied: every answer comes through tinyproxy and the relay" 0 "$E2E_RC" "$E2E_TMP/proxied-connect.out" \
  "$E2E_TMP/tinyproxy-file.log" "$RELAY_LOG"
e2e_check_line "proxied: the camera's greeting comes back" "$E2E_TMP/proxied-connect.out" "result hello-answer" "vtl_match=1"
unset POMREX_PROXY_CREDENTIALS
leaks=0
for f in "$E2E_TMP"/*.out "$RELAY_LOG" "$P2PD_LOG"; do
  grep -qF -e "$SECRET" -e "$(printf '%s' "viewer:$SECRET" | base64 -w0)" "$f" && leaks=1
done
e2e_check "proxied: no output shows the password or its base64 form" test "$leaks" = 0

# --- The camera's link survives a relay restart ------------------------------------------
e2e_stop relay
e2e_wait_log "$CAM_LOG" "relay-link down" 5
e2e_check_line "the camera notices the relay is gone" "$CAM_LOG" "relay-link down"
relay_start_relay relay2
e2e_poll 15 e2e_has_line "$(e2e_output relay2)" "link register" "cam=$CAM status=ok"
e2e_check_line "the camera links to the relay again once it is back" "$(e2e_output relay2)" "link register" "cam=$CAM status=ok"

e2e_finish
