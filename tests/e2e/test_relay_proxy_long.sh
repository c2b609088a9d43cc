#!/usr/bin/env bash
# Ten minutes of relayed play through squid (as root), as test_relay_proxies.sh sets it
# up (only squid on the phone's router is reachable, Basic authentication). The service
# declares a small POST body (--tunnel-content-length 4096), so the keep-alives and the
# player's RTCP the tunnel carries to the camera pass it several times: each time the
# output connection is filled up, a new POST joins the tunnel through squid, and the
# relay takes its frames after the old body's. A real player (ffmpeg) decodes the
# stream the whole time, and when it leaves, the frames the service wrote into the relay
# tunnel are exactly the frames the relay received.
#
# Usage: bash tests/e2e/test_relay_proxy_long.sh BUILD_DIR   (as root; PROXY_LONG_S
# shortens the play, default 600 s)
# shellcheck source-path=SCRIPTDIR source=relay_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/relay_lib.sh"
# shellcheck source=proxy_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/proxy_lib.sh"
relay_e2e_init "$@"
for p in squid htpasswd; do
  command -v "$p" >/dev/null || e2e_die "$p is needed (scripts/install-deps.sh installs it)"
done

PLAY_S=${PROXY_LONG_S:-600}
SQUID_PORT=3128
PROXY_USER=viewer
SECRET='l0ng-Play_pw'

relay_bed masq random
relay_phone_only "ip daddr $PROXY_IP tcp dport $SQUID_PORT"
proxy_start_squid squid "$SQUID_PORT" "$PROXY_USER" "$SECRET"
relay_start_relay relay
relay_start_p2pd
relay_start_camera cam 001002003
natbed_e2e_service --tunnel-content-length "$PROXY_BODY"
natbed_e2e_hello
RELAY_LOG=$(e2e_output relay)
(umask 077 && printf '%s\n' "$SECRET" >"$E2E_TMP/proxy-password")

out=$E2E_TMP/play-long
proxy_play "$out" "$SQUID_PORT" --proxy-user "$PROXY_USER" --proxy-password-file "$E2E_TMP/proxy-password"
relay_check_success "long play through squid" "$out" cam 0

# The player for the whole time, one framecrc line per frame as it decodes.
frames=$E2E_TMP/long.frames
e2e_start player timeout $((PLAY_S + 60)) "$FFMPEG" -nostdin -loglevel error -rtsp_transport udp -i "$PLAY_URL" \
  -map 0 -t "$PLAY_S" -flush_packets 1 -f framecrc "$frames"
half=0
player_done() { ! kill -0 "$(e2e_pid player)" 2>/dev/null || e2e_is_zombie "$(e2e_pid player)"; }
for ((s = 0; s < PLAY_S + 60; s += 5)); do
  player_done && break
  if ((half == 0 && s >= PLAY_S / 2)); then
    half=$(play_frames "$frames" 0)
  fi
  sleep 5
done
rc=1
e2e_wait_exit player 30 && rc=${E2E_STATUS_OF[player]}
n=$(play_frames "$frames" 0)
want=$((PLAY_S * 25 * 9 / 10))  # the camera sends 25 frames/s
if ((rc == 0 && n >= want && half > 0 && half < n)); then
  e2e_pass "the player decoded for $PLAY_S s ($n video frames, $half at half time; at least $want)"
else
  e2e_fail "the player decoded for $PLAY_S s ($n video frames, $half at half time, status $rc; at least $want)" \
    "$(e2e_output player)" "$RELAY_LOG" "$(play_svc)" "$E2E_TMP/squid/cache.log"
fi

# The relay's tunnel: every POST through squid, each a declared body of PROXY_BODY - 1.
id=$(proxy_relay_tunnel)
e2e_check "the relay's tunnel came through squid with a declared body of $((PROXY_BODY - 1)) bytes" test -n "$id"
proxy_check_frames "ten minutes through squid"
joins=$(grep -c "tunnel join id=$id " "$RELAY_LOG") || joins=0
e2e_check "the output connection was filled and a new POST joined the tunnel ($joins times)" test "$joins" -ge 1
e2e_check "squid never took a tunnel's frames for a request of their own" \
  e2e_file_lacks "$E2E_TMP/squid/cache.log" "transaction-end-before-headers"
relay_check_no_tunnel "after the long play"

e2e_finish
