#!/usr/bin/env bash
# A rendezvous server (on the Internet side of the NAT testbed) that names a relay the
# service must not connect to (as root). Each case on a testbed of its own, both sides
# behind port-preserving NATs: window 0 plays one camera directly to a player (ffmpeg),
# then window 1 asks for another camera that reports NAT order 0, so that only a relay
# could carry it, and p2pd-sim names the case's address as that relay:
#
#   rtsp-proxy   127.0.0.1:554, the service's own RTSP proxy, where window 0's player is
#   viewer-link  127.0.0.1:6037, the service's viewer link
#   unspecified  0.0.0.0 (the protocol's "no relay")
#   multicast    224.0.0.1
#   broadcast    the directed broadcast of the phone's network, 10.1.0.255
#   own          the phone's own address, 10.1.0.2
#   private      10.2.0.2, a private address named by a server that is not private
#
# Each time: the viewer gets a failed play reply for window 1 (reason 3, as with no
# relay), the phone sends no TCP connection request to the port named (an nftables
# counter in the phone's namespace, read before and after), the service holds no tunnel
# connection, it logs the refusal and counts the drop (but for 0.0.0.0, which is no
# relay at all), and window 0's player keeps decoding frames.
# NAT_REFUSED_JOBS (default 3) cases run side by side; NAT_REFUSED_CASES picks some.
#
# Usage: bash tests/e2e/test_relay_refused.sh BUILD_DIR   (as root)
# shellcheck source-path=SCRIPTDIR source=relay_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/relay_lib.sh"
relay_e2e_init "$@"
JOBS=${NAT_REFUSED_JOBS:-3}
DIRECT=001002004
RELAYED=001002003

# Each case: its name, the relay address and port p2pd-sim names, and whether the
# refusal is a drop (0.0.0.0 is the protocol's own "no relay").
CASES=(
  "rtsp-proxy 127.0.0.1 $PLAY_RTSP_PORT drop"
  "viewer-link 127.0.0.1 6037 drop"
  "unspecified 0.0.0.0 8000 none"
  "multicast 224.0.0.1 8000 drop"
  "broadcast 10.1.0.255 8000 drop"
  "own 10.1.0.2 8000 drop"
  "private 10.2.0.2 8000 drop"
)

# syn_count PORT: the TCP connection requests to PORT that left a socket of the phone
# (loopback included) since the filter was loaded.
syn_count() {
  natbed_exec phone nft list counter inet relay_refused "syn_$1" 2>/dev/null |
    awk '$1 == "packets" { print $2 }'
}

# refused NAME ADDR PORT DROP: one case.
refused() {
  local name=$1 addr=$2 port=$3 drop=$4 out=$E2E_TMP/play
  relay_bed masq masq
  # The phone's addresses are those of a host behind masquerade, as this case expects.
  [[ $NATBED_PHONE_IP == 10.1.0.2 ]] || play_give_up "$name: the phone is 10.1.0.2 (got $NATBED_PHONE_IP)"
  natbed_exec phone nft -f - <<NFT || play_give_up "$name: the phone's counter loads"
table inet relay_refused {
  counter syn_$port {}
  chain output {
    type filter hook output priority 0; policy accept;
    tcp dport $port tcp flags & (syn | ack) == syn counter name syn_$port
  }
}
NFT
  relay_start_relay relay
  relay_start_p2pd --relay-server "$addr:$port"
  relay_start_camera relayed "$RELAYED" --nat 0
  relay_start_camera direct "$DIRECT" --port 11111
  natbed_e2e_service
  natbed_e2e_hello

  play_request 0 "$DIRECT" "$PLAY_PASSWORD" "$out.0"
  play_check_success "$name: window 0 plays directly" "$out.0" direct 0
  play_player_start player "$out.frames"
  play_wait_frames "$out.frames" 10 ||
    play_give_up "$name: window 0's player decodes frames" "$out.frames.err" "$(play_svc)"

  local syns_before frames_before
  syns_before=$(syn_count "$port")
  frames_before=$(play_frames "$out.frames" 0)
  play_request 1 "$RELAYED" "$PLAY_PASSWORD" "$out.1"
  e2e_check_line "$name: the rendezvous server named $addr:$port as the relay" "$P2PD_LOG" \
    "op=HTTP_TUNNEL_REP_OP" "relay=$addr:$port"
  play_check_failure "$name" "$out.1" 1 3
  e2e_check "$name: no connection request to port $port left the phone ($syns_before before, $(syn_count "$port") after)" \
    test "$(syn_count "$port")" = "$syns_before"
  if e2e_has_line "$(e2e_output relay)" "tunnel accept"; then
    e2e_fail "$name: no tunnel goes to the relay server of the testbed either" "$(e2e_output relay)"
  else
    e2e_pass "$name: no tunnel goes to the relay server of the testbed either"
  fi
  relay_check_no_tunnel "$name"
  if [[ $drop == drop ]]; then
    e2e_check_line "$name: the service logs the refusal" "$SVC_LOG" "relay server $addr:$port refused"
    e2e_check_line "$name: and counts it as a drop" "$SVC_LOG" "Drop relay-address #1: relay address refused"
  else
    e2e_check "$name: address 0 is no relay, not a refusal" e2e_file_lacks "$SVC_LOG" "Drop relay-address"
  fi
  if play_wait_frames "$out.frames" $((frames_before + 50)); then
    e2e_pass "$name: window 0's player goes on ($frames_before, then $(play_frames "$out.frames" 0) frames)"
  else
    e2e_fail "$name: window 0's player goes on" "$out.frames.err" "$(play_svc)"
  fi
  e2e_viewer "$E2E_TMP/hello.after" hello --expect hello_ack --wait 5000
  e2e_check_rc "$name: the service still answers the viewer" 0 "$E2E_RC" "$(play_svc)"
}

run_case() {
  local c
  for c in "${CASES[@]}"; do
    # shellcheck disable=SC2086  # the words of the case
    [[ ${c%% *} == "$1" ]] && refused $c
  done
}

names=()
for c in "${CASES[@]}"; do names+=("${c%% *}"); done
# shellcheck disable=SC2086  # the case names
natbed_e2e_cases "$JOBS" run_case ${NAT_REFUSED_CASES:-${names[*]}}
e2e_finish
