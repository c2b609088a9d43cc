#!/usr/bin/env bash
# A relayed window whose path breaks is re-opened as a direct one is (as root). On the
# NAT testbed both sides sit behind a symmetric NAT (masquerade random), so the play
# goes through the relay server (relay-sim) and a real player (ffmpeg) decodes through
# the RTSP proxy. Then, one after the other:
#   cut      the tunnel's TCP connections are reset (nftables in the phone's namespace
#            answers the service's segments on those connections, and only those, with
#            a TCP reset): the tunnel ends under the streaming window;
#   address  the phone's address goes away while another one on the same network is
#            there: the tunnel's connections leave from an address the phone no longer
#            has.
# Each time the window stays open, the service re-opens its path (the relay again: no
# hole crosses these NATs), the player decodes again on the same RTSP connection after a
# gap (printed), and the camera ends with one session.
#
# Usage: bash tests/e2e/test_recovery_relayed.sh BUILD_DIR   (as root)
# shellcheck source-path=SCRIPTDIR source=relay_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/relay_lib.sh"
# shellcheck source=recovery_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/recovery_lib.sh"
relay_e2e_init "$@"

BACK_BOUND_S=12  # within the recovery's 15-s limit
CAM_ID=001002003
NEW_IP=10.1.0.3

relay_bed random random
relay_start_one "$CAM_ID"
PHONE=$(natbed_ns phone)

play_request 0 "$CAM_ID" "$PLAY_PASSWORD" "$E2E_TMP/play"
relay_check_success "relayed play" "$E2E_TMP/play" cam 0
rec_player_decodes "the player decodes through the relay"
e2e_start closes "$VIEWER" listen --expect window_closed --wait 120000 --json

# tunnel_ports: the local ports of the service's tunnel connections, comma-separated.
tunnel_ports() {
  relay_svc_tcp | awk '{ n = split($3, a, ":"); printf "%s%s", s, a[n]; s = "," }'
}

# recovered CASE WHY T0_US: the path is back, the player decodes again, the window is
# still open and the camera streams one session; the gap is printed.
recovered() {
  local name=$1 why=$2 t0=$3 n0 gap left
  if e2e_poll "$BACK_BOUND_S" rec_count_after "$why"; then
    e2e_log "$name: the path is back $((($(rec_now_us) - t0) / 1000)) ms after the break"
  else
    e2e_fail "$name: the path comes back" "$(play_svc)"
  fi
  e2e_check_line "$name: the service logs why" "$SVC_LOG" "path broken ($why)"
  n0=$(wc -l <"$TIMES")
  e2e_poll 15 rec_frames_at_least $((n0 + 25)) || e2e_fail "$name: the player decodes again" "$(e2e_output player)" \
    "$(play_svc)"
  gap=$(play_longest_gap "$TIMES" "$t0" "$(rec_now_us)")
  e2e_log "$name: the player's longest gap without a frame: ${gap} ms"
  e2e_check "$name: the player is still the same process" kill -0 "$(e2e_pid player)"
  e2e_check "$name: the window stays open" e2e_file_lacks "$(e2e_output closes)" '"type_name":"window_closed"'
  e2e_check "$name: the viewer got one play reply" test "$(grep -c '"type_name":"play_reply"' "$E2E_TMP/play")" -eq 1
  e2e_poll 10 one_session_left
  left=$(rec_streams_left "$CAM_LOG" | wc -l)
  e2e_check "$name: the camera streams one session afterwards ($left)" test "$left" -eq 1
}
one_session_left() { (($(rec_streams_left "$CAM_LOG" | wc -l) == 1)); }
BACK_SEEN=0
rec_count_after() { (($(grep -c "path back after" "$SVC_LOG") > BACK_SEEN)); }

# cut: the old tunnel's connections get a reset; new connections pass.
ports=$(tunnel_ports)
[[ -n $ports ]] || play_give_up "the service holds its tunnel connections" "$(play_svc)"
e2e_log "cut: resetting the tunnel connections from ports $ports"
t0=$(rec_now_us)
natbed_exec phone nft -f - <<NFT || play_give_up "the phone's reset rule loads"
table inet tunnel_cut {
  chain out {
    type filter hook output priority 0; policy accept;
    ip daddr $RELAY_IP tcp sport { $ports } reject with tcp reset
  }
}
NFT
recovered cut "tunnel ended" "$t0"
natbed_exec phone nft delete table inet tunnel_cut
BACK_SEEN=$(grep -c "path back after" "$SVC_LOG")

# address: another address on the phone's network, then the one in use goes away (the
# other one takes its place as the interface's address).
natbed_exec phone sysctl -qw net.ipv4.conf.eth0.promote_secondaries=1
ip -n "$PHONE" addr add "$NEW_IP/24" dev eth0
sleep 1
t0=$(rec_now_us)
ip -n "$PHONE" addr del "$NATBED_PHONE_IP/24" dev eth0
ip -n "$PHONE" route replace default via 10.1.0.1
recovered address "local address gone" "$t0"
e2e_finish
