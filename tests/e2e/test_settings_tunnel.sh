#!/usr/bin/env bash
# A camera's 3GPP settings through an HTTP tunnel, on the NAT testbed (as root): the
# phone's UDP to the rendezvous server is dropped by nftables, so the service reaches
# the server only through a tunnel to its tunnel server on TCP port 80 (never with the
# relay request). A read returns the camera's values, a write then a read the new ones;
# a refused write gives code 4, a refused read code 5, a silent camera the time-out
# reply (code 5). After each exchange the tunnel is released and window 1 closed.
#
# Usage: bash tests/e2e/test_settings_tunnel.sh BUILD_DIR   (as root)
# shellcheck source-path=SCRIPTDIR source=relay_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/relay_lib.sh"
# shellcheck source=settings_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/settings_lib.sh"
settings_natbed_init "$@"

natbed_e2e_bed masq masq 0
natbed_e2e_p2pd --stun-list ""
SETTINGS_FAIL_LOGS=("$P2PD_LOG")
e2e_poll 10 relay_rdv_tcp_bound "$NATBED_RDV_IP" 80 || play_give_up "p2pd-sim's tunnel server listens" "$P2PD_LOG"
natbed_e2e_camera cam 001002003 --settings "$FILE"
natbed_e2e_camera refuser 001002004 --port 11111 --refuse-settings-write
natbed_e2e_camera unreadable 001002005 --port 11112 --refuse-settings-read
natbed_e2e_camera silent 001002006 --port 11113 --silent-settings

# The phone's UDP to the rendezvous server goes nowhere; its TCP (the tunnel) passes.
natbed_exec phone nft -f - <<EOF2 || play_give_up "the phone's UDP to the rendezvous server is dropped"
table ip rdvudp {
  chain output {
    type filter hook output priority filter; policy accept;
    ip daddr $NATBED_RDV_IP meta l4proto udp counter drop
  }
}
EOF2
udp_dropped() {
  natbed_exec phone nft list chain ip rdvudp output | sed -n 's/.*counter packets \([0-9]*\).*/\1/p'
}

natbed_e2e_service
natbed_e2e_hello

# ended MARK [N]: since MARK the service released N (default 1) settings tunnels and
# closed window 1 as often. (The viewer's write reads the camera's values first.)
ended() {
  local since n=${2:-1}
  since=$(tail -n "+$(($1 + 1))" "$SVC_LOG")
  [[ $(grep -c "H1 ReleaseTunnel sock\[3Gsettings\]" <<<"$since") == "$n" &&
    $(grep -c "CloseWindowInfo 1 OK" <<<"$since") == "$n" ]]
}

# --- Read, write, read back ---------------------------------------------------------------
mark=$(play_log_mark)
settings "$OUT.get1" get 001002003
check_values "a read through the tunnel returns the camera's values" "$OUT.get1" \
  setting4=352 setting5=288 bitrate=128 setting7=12 setting18=1 setting19=2 setting69=3
if grep -q "rx tunnel=[0-9a-f]* frame=media op=GET_3GPP_SETTINGS_OP .* len=82" "$P2PD_LOG" &&
  grep -q "tx tunnel=[0-9a-f]* frame=media op=GET_3GPP_SETTINGS_OK_OP .* len=82" "$P2PD_LOG" &&
  grep -q "tunnel open id=" "$P2PD_LOG"; then
  e2e_pass "the read went to the rendezvous server's tunnel server (port 80) and its answer came back there"
else
  e2e_fail "the read went to the rendezvous server's tunnel server" "$P2PD_LOG"
fi
if ! grep -q "HTTP_TUNNEL_REQ_OP" "$P2PD_LOG" && (($(udp_dropped) > 0)); then
  e2e_pass "no relay request was made; the phone's UDP to the server was dropped ($(udp_dropped) datagrams)"
else
  e2e_fail "no relay request was made; the phone's UDP to the server was dropped" "$P2PD_LOG"
fi
if e2e_poll 5 ended "$mark"; then
  e2e_pass "after the read the tunnel is released and window 1 closed"
else
  e2e_fail "after the read the tunnel is released and window 1 closed" "$(play_svc)"
fi
if e2e_file_lacks "$SVC_LOG" "$PLAY_PASSWORD"; then
  e2e_pass "the password does not show in the service log"
else
  e2e_fail "the password does not show in the service log" "$(play_svc)"
fi

mark=$(play_log_mark)
settings "$OUT.set1" set 001002003 setting4=640 bitrate=256 setting19=9
e2e_check_line "a write through the tunnel is answered as written" "$OUT.set1" \
  "written: setting4=640 bitrate=256 setting19=9"
if e2e_poll 5 ended "$mark" 2; then
  e2e_pass "after the write the tunnel is released and window 1 closed"
else
  e2e_fail "after the write the tunnel is released and window 1 closed" "$(play_svc)"
fi
settings "$OUT.get2" get 001002003
check_values "a read after the write returns the new values and keeps the others" "$OUT.get2" \
  setting4=640 setting5=288 bitrate=256 setting7=12 setting18=1 setting19=9 setting69=3

# --- Refusals and a silent camera ---------------------------------------------------------
settings "$OUT.refused-write" set 001002004 setting7=1
check_code "a refused write through the tunnel gives code 4" "$OUT.refused-write" 4
settings "$OUT.refused-read" get 001002005
check_code "a refused read through the tunnel gives code 5" "$OUT.refused-read" 5
mark=$(play_log_mark)
settings "$OUT.silent" get 001002006
check_code "a silent camera behind the tunnel gives the time-out reply (code 5)" "$OUT.silent" 5
tries=$(grep -c "op=GET_3GPP_SETTINGS_OP" "$(e2e_output silent)")
if e2e_poll 5 ended "$mark" && ((tries >= 3)); then
  e2e_pass "the request was resent through the tunnel before the time-out, then the tunnel released"
else
  e2e_fail "the request was resent through the tunnel before the time-out ($tries sent)" \
    "$(e2e_output silent)" "$(play_svc)"
fi

e2e_finish
