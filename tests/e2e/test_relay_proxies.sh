#!/usr/bin/env bash
# A relayed play through standard HTTP proxies (as root): nftables in the phone's
# namespace drops every UDP datagram and every TCP connection that would leave it, but
# those to the proxies on the phone's router: squid with Basic authentication and
# privoxy without. Both read the tunnel's POST as a request with a body (its
# Content-Length) and squid passes the GET's answer on chunked; through each the
# service's tunnels reach the rendezvous server's tunnel server and the relay, and a
# real player (ffmpeg) decodes 100 frames. The service declares a small body
# (--tunnel-content-length 4096) and camera-control requests fill it, so a new POST
# joins the relay's tunnel through each proxy; every frame the service wrote reaches the
# relay. A wrong password and none at all get a failed
# play reply from squid's 407 within 2 s; privoxy named without credentials plays.
#
# Usage: bash tests/e2e/test_relay_proxies.sh BUILD_DIR   (as root)
# shellcheck source-path=SCRIPTDIR source=relay_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/relay_lib.sh"
# shellcheck source=proxy_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/proxy_lib.sh"
relay_e2e_init "$@"
for p in squid privoxy htpasswd; do
  command -v "$p" >/dev/null || e2e_die "$p is needed (scripts/install-deps.sh installs it)"
done

SQUID_PORT=3128
PRIVOXY_PORT=8118
PROXY_USER=viewer
SECRET='sq1d-Pass_w0rd'
SECRET_B64=$(printf '%s' "$PROXY_USER:$SECRET" | base64 -w0)

relay_bed masq random
relay_phone_only "ip daddr $PROXY_IP tcp dport { $SQUID_PORT, $PRIVOXY_PORT }"
proxy_start_squid squid "$SQUID_PORT" "$PROXY_USER" "$SECRET"
proxy_start_privoxy privoxy "$PRIVOXY_PORT"
relay_start_one 001002003 --tunnel-content-length "$PROXY_BODY"
(umask 077 && printf '%s\n' "$SECRET" >"$E2E_TMP/proxy-password")
SQUID_ACCESS=$E2E_TMP/squid/access.log
PRIVOXY_LOG=$(e2e_output privoxy)

# proxied_case NAME PORT DESC [FLAG...]: a play through the proxy on PORT that succeeds,
# and 100 frames through it.
proxied_case() {
  local name=$1 port=$2 desc=$3 out=$E2E_TMP/play-$1
  shift 3
  proxy_play "$out" "$port" "$@"
  relay_check_success "$desc" "$out" cam 0
  e2e_check_line "$desc: the relay's tunnel comes from the proxy's host, with a declared body" "$RELAY_LOG" \
    "tunnel post id=" "from=$NATBED_PHONE_WAN:" "length=$((PROXY_BODY - 1))"
  proxy_fill_body "$desc"
  play_player "$out.frames" 100
  play_check_player "$desc: a player decodes 100 frames through the relay and the proxy" "$out.frames" 100 \
    "$CAM_LOG" "$RELAY_LOG" "$(play_svc)" "$E2E_TMP/squid/cache.log" "$(e2e_output privoxy)"
  relay_check_no_tunnel "$desc, after the player left"
  proxy_check_frames "$desc"
}

# --- squid, with the right password -------------------------------------------------
proxied_case squid "$SQUID_PORT" "squid" --proxy-user "$PROXY_USER" --proxy-password-file "$E2E_TMP/proxy-password"
e2e_check_line "squid: it carried the tunnels' POSTs" "$SQUID_ACCESS" "POST http://$RELAY_IP:$RELAY_PORT/index.html?" \
  "$PROXY_USER"
e2e_check "squid: it never took a tunnel's frames for a request of their own" \
  e2e_file_lacks "$E2E_TMP/squid/cache.log" "transaction-end-before-headers"

# --- squid, with a wrong password and with none ------------------------------------------
refused_case() {  # NAME DESC [FLAG...]
  local name=$1 desc=$2 out=$E2E_TMP/play-$1 t0
  shift 2
  t0=$(proxy_ms)
  # The camera is found over the tunnel only: the wait is the proxy's answer.
  proxy_play "$out" "$SQUID_PORT" "$@"
  proxy_check_refused "$desc" "$out" "$(($(proxy_ms) - t0))" 407
  relay_check_no_tunnel "$desc"
}
POMREX_PROXY_PASSWORD=not-the-password refused_case wrong "squid, wrong password" --proxy-user "$PROXY_USER"
refused_case nocred "squid, no credentials"
e2e_viewer "$E2E_TMP/hello.after" hello --expect hello_ack --wait 5000
e2e_check_rc "after the refusals the service still answers the viewer" 0 "$E2E_RC" "$(play_svc)"

# --- privoxy, no credentials ---------------------------------------------------------
proxied_case privoxy "$PRIVOXY_PORT" "privoxy"
e2e_check_line "privoxy: it carried the relay's tunnel" "$PRIVOXY_LOG" "Request: $RELAY_IP:$RELAY_PORT/index.html?crap="
relay_check_filter "only the proxies"

leaks=0
for f in "$E2E_TMP"/*.log "$E2E_TMP"/squid/*.log "$E2E_TMP"/play-* "$SVC_LOG" "$P2PD_LOG" "$RELAY_LOG"; do
  [[ -f $f ]] && grep -qF -e "$SECRET" -e "$SECRET_B64" "$f" && { leaks=1; e2e_log "the secret shows in $f"; }
done
e2e_check "no output shows the proxy's password or its base64 form" test "$leaks" = 0

e2e_finish
