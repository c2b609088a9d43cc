#!/usr/bin/env bash
# A relayed play when only an HTTP proxy is reachable (as root): nftables in the phone's
# namespace drops every UDP datagram and every TCP connection that would leave it, but
# those to tinyproxy (BasicAuth) on the phone's router. The viewer's play request names
# the proxy with its user and password; the service's tunnels to the rendezvous
# server's tunnel server and to the relay go through it, and a real player (ffmpeg)
# decodes 100 frames. The service declares a small POST body (--tunnel-content-length
# 4096) and camera-control requests fill it, so a new POST joins the relay's tunnel
# through tinyproxy, and every frame the service wrote reaches the relay. A wrong
# password (the proxy answers 401) gives the viewer a failed play reply within 2 s, the
# service keeps serving and holds no tunnel afterwards; so does a play that names the
# proxy without credentials, which the service then uses without them (407). No output
# shows the password or its base64 form.
#
# Usage: bash tests/e2e/test_relay_proxy.sh BUILD_DIR   (as root)
# shellcheck source-path=SCRIPTDIR source=relay_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/relay_lib.sh"
# shellcheck source=proxy_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/proxy_lib.sh"
relay_e2e_init "$@"
command -v tinyproxy >/dev/null || e2e_die "tinyproxy is needed (scripts/install-deps.sh installs it)"

PROXY_PORT=8888
PROXY_USER=viewer
SECRET='pr0xy-Pass_w0rd'
SECRET_B64=$(printf '%s' "$PROXY_USER:$SECRET" | base64 -w0)

relay_bed masq random
relay_phone_only "ip daddr $PROXY_IP tcp dport $PROXY_PORT"
e2e_tinyproxy_conf "$E2E_TMP/tinyproxy.conf" "$PROXY_PORT" "$PROXY_USER" "$SECRET"
sed -i -e "s/^Listen .*/Listen $PROXY_IP/" -e "s|^Allow .*|Allow 10.1.0.0/24|" "$E2E_TMP/tinyproxy.conf"
e2e_start tinyproxy ip netns exec "$(natbed_ns r1)" tinyproxy -d -c "$E2E_TMP/tinyproxy.conf"
proxy_wait tinyproxy "$PROXY_PORT"
relay_start_one 001002003 --tunnel-content-length "$PROXY_BODY"
PROXY_LOG=$E2E_TMP/tinyproxy-file.log
printf '%s\n' "$SECRET" >"$E2E_TMP/proxy-password"
proxied_play() {  # OUT [FLAG...]: a play of the camera through the proxy as its user
  local out=$1
  shift
  proxy_play "$out" "$PROXY_PORT" --proxy-user "$PROXY_USER" "$@"
}

# --- The right password ---------------------------------------------------------------
out=$E2E_TMP/play
proxied_play "$out" --proxy-password-file "$E2E_TMP/proxy-password"
relay_check_success "through the proxy" "$out" cam 0
e2e_check_line "through the proxy: the relay request comes through the rendezvous server's tunnel server" \
  "$P2PD_LOG" "tx tunnel=" "op=HTTP_TUNNEL_REP_OP" "cam=001002003" "answer=relay"
e2e_check_line "through the proxy: the rendezvous server's tunnel comes from the proxy's host" "$P2PD_LOG" \
  "tunnel open" "post=$NATBED_PHONE_WAN:"
e2e_check_line "through the proxy: the relay's tunnel comes from the proxy's host" "$RELAY_LOG" \
  "tunnel open" "post=$NATBED_PHONE_WAN:"
e2e_check_line "through the proxy: the relay joins the tunnel with the camera's link" "$RELAY_LOG" \
  "connect tunnel=" "cam=001002003"
proxy_fill_body "through the proxy"
play_player "$out.frames" 100
play_check_player "through the proxy: a player decodes 100 frames through the relay and the proxy" "$out.frames" 100 \
  "$CAM_LOG" "$RELAY_LOG" "$PROXY_LOG" "$(play_svc)"
relay_check_no_tunnel "through the proxy, after the player left"
proxy_check_frames "through the proxy"

# --- A wrong password -----------------------------------------------------------------
out=$E2E_TMP/wrong
t0=$(proxy_ms)
POMREX_PROXY_PASSWORD=not-the-password proxied_play "$out"
proxy_check_refused "wrong password" "$out" "$(($(proxy_ms) - t0))" 401
relay_check_no_tunnel "wrong password"
e2e_viewer "$E2E_TMP/hello.after" hello --expect hello_ack --wait 5000
e2e_check_rc "wrong password: the service still answers the viewer" 0 "$E2E_RC" "$(play_svc)"

# --- And the right one again ------------------------------------------------------------
out=$E2E_TMP/again
proxied_play "$out" --proxy-password-file "$E2E_TMP/proxy-password"
relay_check_success "right password after a wrong one" "$out" cam 0
play_player "$out.frames" 100
play_check_player "right password after a wrong one: 100 frames" "$out.frames" 100 "$(play_svc)"
relay_check_no_tunnel "right password after a wrong one, after the player left"
relay_check_filter "only the proxy"

# --- No credentials: the play names the proxy only ----------------------------------------
# The service goes through the proxy without Proxy-Authorization; tinyproxy wants
# credentials (407), and the viewer hears at once that the play failed.
out=$E2E_TMP/nocred
t0=$(proxy_ms)
proxy_play "$out" "$PROXY_PORT"
proxy_check_refused "no credentials" "$out" "$(($(proxy_ms) - t0))" 407
relay_check_no_tunnel "no credentials"

leaks=0
for f in "$E2E_TMP"/*.log "$E2E_TMP"/play* "$E2E_TMP"/wrong* "$E2E_TMP"/nocred* "$E2E_TMP"/again* "$SVC_LOG" "$P2PD_LOG"; do
  [[ -f $f ]] && grep -qF -e "$SECRET" -e "$SECRET_B64" "$f" && { leaks=1; e2e_log "the secret shows in $f"; }
done
e2e_check "no output shows the proxy's password or its base64 form" test "$leaks" = 0

e2e_finish
