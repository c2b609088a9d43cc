#!/usr/bin/env bash
# A relayed play when only an HTTP proxy is reachable (as root): nftables in the phone's
# namespace drops every UDP datagram and every TCP connection that would leave it, but
# those to tinyproxy (BasicAuth) on the phone's router. The viewer's play request names
# the proxy with its user and password; the service's tunnels to the rendezvous
# server's tunnel server and to the relay go through it, and a real player (ffmpeg)
# decodes 100 frames. A wrong password (the proxy answers 401) gives the viewer a
# failed play reply, the service keeps serving and holds no tunnel afterwards; so does a
# play that names the proxy without a password, which the service does not use then.
# No output shows the password or its base64 form.
#
# Usage: bash tests/e2e/test_relay_proxy.sh BUILD_DIR   (as root)
# shellcheck source-path=SCRIPTDIR source=relay_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/relay_lib.sh"
relay_e2e_init "$@"
command -v tinyproxy >/dev/null || e2e_die "tinyproxy is needed (scripts/install-deps.sh installs it)"

PROXY_IP=10.1.0.1   # the phone's router, on its LAN side
PROXY_PORT=8888
PROXY_USER=viewer
SECRET='pr0xy-Pass_w0rd'
SECRET_B64=$(printf '%s' "$PROXY_USER:$SECRET" | base64 -w0)

relay_bed masq random
relay_phone_only "ip daddr $PROXY_IP tcp dport $PROXY_PORT"
e2e_tinyproxy_conf "$E2E_TMP/tinyproxy.conf" "$PROXY_PORT" "$PROXY_USER" "$SECRET"
sed -i -e "s/^Listen .*/Listen $PROXY_IP/" -e "s|^Allow .*|Allow 10.1.0.0/24|" "$E2E_TMP/tinyproxy.conf"
e2e_start tinyproxy ip netns exec "$(natbed_ns r1)" tinyproxy -d -c "$E2E_TMP/tinyproxy.conf"
proxy_bound() { natbed_exec r1 ss -Hlnt "sport = :$PROXY_PORT" | awk '{print $4}' | grep -qx -- "$PROXY_IP:$PROXY_PORT"; }
e2e_poll 10 proxy_bound || play_give_up "tinyproxy listens" "$(e2e_output tinyproxy)"
relay_start_one 001002003
PROXY_LOG=$E2E_TMP/tinyproxy-file.log
printf '%s\n' "$SECRET" >"$E2E_TMP/proxy-password"
proxied_play() {  # OUT [FLAG...]: a play of the camera through the proxy
  local out=$1
  shift
  e2e_viewer "$out" play --window 0 --cam 001002003 --password "$PLAY_PASSWORD" --expect play_reply \
    --wait "$PLAY_WAIT_MS" --json --proxy "$PROXY_IP:$PROXY_PORT" --proxy-user "$PROXY_USER" "$@"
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
play_player "$out.frames" 100
play_check_player "through the proxy: a player decodes 100 frames through the relay and the proxy" "$out.frames" 100 \
  "$CAM_LOG" "$RELAY_LOG" "$PROXY_LOG" "$(play_svc)"
relay_check_no_tunnel "through the proxy, after the player left"

# --- A wrong password -----------------------------------------------------------------
out=$E2E_TMP/wrong
t0=$SECONDS
POMREX_PROXY_PASSWORD=not-the-password proxied_play "$out"
e2e_check_line "wrong password: the viewer gets a failed play reply (after $((SECONDS - t0)) s)" "$out" \
  '"type_name":"play_reply"' '"window":0,' '"failed":1'
e2e_check_line "wrong password: ... naming the camera" "$out" '"failed":1' '"cam_id":"001002003"'
e2e_check_line "wrong password: the proxy refused the service's tunnel (401)" "$(e2e_output svc)" "HTTP error 401"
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

# --- No password: the play names the proxy and its user only ------------------------------
# The service uses a proxy only with its credentials, so it goes straight to the servers,
# which the filter does not let through: the tunnel's creation times out and the viewer
# hears that window 0 closed, and the proxy never sees a request without credentials (407).
out=$E2E_TMP/nopass
proxy_requests=$(grep -c "Request (file descriptor" "$PROXY_LOG")
t0=$SECONDS
e2e_viewer "$out" play --window 0 --cam 001002003 --password "$PLAY_PASSWORD" --expect window_closed \
  --count 1 --wait "$PLAY_WAIT_MS" --json --var "26=t:$PROXY_IP" --var "27=t:$PROXY_PORT" --var "28=t:$PROXY_USER"
if e2e_has_line "$out" '"type_name":"play_reply"' '"window":0,' '"failed":1' ||
  e2e_has_line "$out" '"type_name":"window_closed"' '"window":0,'; then
  e2e_pass "no password: the viewer is told the play failed (after $((SECONDS - t0)) s)"
else
  e2e_fail "no password: the viewer is told the play failed" "$out" "$(play_svc)"
fi
e2e_check "no password: the proxy gets no request without credentials" \
  test "$(grep -c "Request (file descriptor" "$PROXY_LOG")" = "$proxy_requests"
relay_check_no_tunnel "no password"

leaks=0
for f in "$E2E_TMP"/*.log "$E2E_TMP"/play* "$E2E_TMP"/wrong* "$E2E_TMP"/nopass* "$E2E_TMP"/again* "$SVC_LOG" "$P2PD_LOG"; do
  [[ -f $f ]] && grep -qF -e "$SECRET" -e "$SECRET_B64" "$f" && { leaks=1; e2e_log "the secret shows in $f"; }
done
e2e_check "no output shows the proxy's password or its base64 form" test "$leaks" = 0

e2e_finish
