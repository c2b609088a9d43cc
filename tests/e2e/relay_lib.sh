# shellcheck shell=bash
# What the relayed-play scripts share, on top of lib.sh, play_lib.sh and nat_testbed.sh:
# the NAT testbed with a relay server (relay-sim) on its own address on the rendezvous
# host, p2pd-sim with its HTTP tunnel server (TCP 80) naming that relay, and cameras
# behind the camera's NAT that keep a link open to the relay. A relayed-play test then
# only adds the service and the player (this file sources the other three):
#
#   source "$(dirname "${BASH_SOURCE[0]}")/relay_lib.sh"
#   relay_e2e_init "$@"                # natbed_e2e_init, play_init, relay_init
#   relay_bed random random 0          # no pair of NATs a hole can be punched through
#   relay_start_relay relay            # relay-sim on $RELAY_IP
#   relay_start_p2pd                   # p2pd-sim naming $RELAY_IP:$RELAY_PORT
#   relay_start_camera cam 001002003   # linked to the relay through its NAT
#   natbed_e2e_service; natbed_e2e_hello; play_request 0 001002003 ...
#
# Everything these functions start is stopped by pid when the script ends (lib.sh), before
# the testbed comes down.

# shellcheck source-path=SCRIPTDIR source=play_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/play_lib.sh"
# shellcheck source=nat_testbed.sh
source "$(dirname "${BASH_SOURCE[0]}")/nat_testbed.sh"

RELAY_IP=198.51.100.20   # the relay host's address on the servers' bridge (the rendezvous host's second address)
RELAY_PORT=8000          # the service's tunnels
RELAY_LINK_PORT=8001     # the cameras' links

# relay_init BUILD_DIR: $RELAY_SIM, $RELAY_PROBE.
relay_init() {
  local build
  build=$(readlink -f "${1:-}")
  RELAY_SIM=$build/relay-sim
  RELAY_PROBE=$build/relay-probe
  e2e_need_built --tests "$RELAY_SIM" "$RELAY_PROBE"
}

# relay_e2e_init BUILD_DIR: the NAT testbed's clean-up (natbed_e2e_init), the play peers
# and the relay peers.
relay_e2e_init() {
  natbed_e2e_init "$@"
  play_init "$@"
  relay_init "$@"
}

# relay_bed PHONE_KIND CAMERA_KIND [STUN_COUNT]: the testbed (natbed_e2e_bed, default no
# STUN server) and the relay host's addresses: $RELAY_IP and, for more relays,
# 198.51.100.21 .. 198.51.100.29 (relay_ip N), all on the rendezvous host.
relay_bed() {
  natbed_e2e_bed "$1" "$2" "${3:-0}"
  local n
  for n in 0 1 2 3 4 5 6 7 8 9; do
    ip -n "$(natbed_ns rdv)" addr add "$(relay_ip "$n")/24" dev eth0 ||
      play_give_up "the relay host's address $(relay_ip "$n") comes up"
  done
}

# relay_ip N: the address of relay N (0 is $RELAY_IP).
relay_ip() { echo "198.51.100.$((20 + $1))"; }

# relay_rdv_tcp_bound ADDR PORT: a TCP listener on the rendezvous host.
relay_rdv_tcp_bound() {
  natbed_exec rdv ss -Hlnt "sport = :$2" 2>/dev/null | awk '{print $4}' | grep -qx -- "$1:$2"
}

# relay_start_relay NAME [--at N] [FLAG...]: relay-sim on relay N's address (default 0),
# ports $RELAY_PORT and $RELAY_LINK_PORT; its log is $(e2e_output NAME); waits for ready.
relay_start_relay() {
  local name=$1 n=0
  shift
  if [[ ${1:-} == --at ]]; then
    n=$2
    shift 2
  fi
  local addr
  addr=$(relay_ip "$n")
  e2e_start "$name" ip netns exec "$(natbed_ns rdv)" "$RELAY_SIM" --addr "$addr" --port "$RELAY_PORT" \
    --link-port "$RELAY_LINK_PORT" "$@"
  e2e_wait_log "$(e2e_output "$name")" "ready addr=$addr" || play_give_up "relay-sim $name starts" "$(e2e_output "$name")"
}

# relay_start_p2pd [FLAG...]: p2pd-sim on the rendezvous host with its tunnel server on
# TCP 80, naming the relay at $RELAY_IP (natbed_e2e_p2pd; $P2PD_LOG). A later
# --relay-server in FLAG names another.
# shellcheck disable=SC2120  # the flags are optional
relay_start_p2pd() {
  natbed_e2e_p2pd --stun-list "" --relay-server "$RELAY_IP:$RELAY_PORT" "$@"
  e2e_poll 10 relay_rdv_tcp_bound "$NATBED_RDV_IP" 80 || play_give_up "p2pd-sim's tunnel server listens" "$P2PD_LOG"
}

# relay_start_one ID [SERVICE_FLAG...]: the relay (relay), p2pd-sim naming it, camera
# "cam" (ID) linked to it, the service (with the flags) and the viewer's hello;
# $RELAY_LOG and $CAM_LOG are the outputs of the relay and the camera.
relay_start_one() {
  relay_start_relay relay
  relay_start_p2pd
  relay_start_camera cam "$1"
  shift
  natbed_e2e_service "$@"
  natbed_e2e_hello
  # shellcheck disable=SC2034  # read by the scripts
  RELAY_LOG=$(e2e_output relay) CAM_LOG=$(e2e_output cam)
}

# relay_start_camera NAME ID [--relay-at N] [FLAG...]: a camera behind the camera's NAT
# (natbed_e2e_camera) with a link to relay N (default 0); waits until it is ready, which
# includes the relay's acceptance of its link.
relay_start_camera() {
  local name=$1 id=$2 n=0
  shift 2
  if [[ ${1:-} == --relay-at ]]; then
    n=$2
    shift 2
  fi
  natbed_e2e_camera "$name" "$id" --relay "$(relay_ip "$n"):$RELAY_LINK_PORT" "$@"
}

# relay_probe OUT ARG...: relay-probe in the phone's namespace (behind the phone's NAT),
# its output in OUT; its exit status in E2E_RC. POMREX_PROXY_CREDENTIALS passes through.
# shellcheck disable=SC2034  # E2E_RC is read by the scripts
relay_probe() {
  local out=$1
  shift
  ip netns exec "$(natbed_ns phone)" "$RELAY_PROBE" "$@" >"$out" 2>&1 </dev/null &
  E2E_RC=0
  e2e_await $! || E2E_RC=$?
}

# relay_check_success DESC OUT CAMERA WINDOW: the play reply in OUT is a success for
# WINDOW that names a player port between 40000 and 59999 (a relayed play's), with the
# time text CAMERA put in its confirmation of TRY_OP.
relay_check_success() {
  local desc=$1 out=$2 cam=$3 window=$4 port
  port=$(sed -n "s/.*\"type_name\":\"play_reply\",\"window\":$window,.*\"failed\":0,\"media_port\":{[^}]*\"msb_first\":\([0-9]*\).*/\1/p" \
    "$out" 2>/dev/null | head -n 1)
  if [[ -n $port ]] && ((port >= 40000 && port <= 59999)); then
    e2e_pass "$desc: a successful play reply for window $window with a player port in 40000..59999 ($port)"
  else
    e2e_fail "$desc: a successful play reply for window $window with a player port in 40000..59999" "$out"
  fi
  play_check_cam_time "$desc" "$out" "$cam"
}

# relay_svc_tcp: the TCP connections the service has open (its tunnels' POST and GET,
# the player's RTSP connection), one line each.
relay_svc_tcp() {
  local pid
  pid=$(e2e_pid svc)
  natbed_exec phone ss -Htnp state established 2>/dev/null | grep -F "pid=$pid," | grep -vF ":$PLAY_RTSP_PORT "
}
relay_svc_no_tunnel() { [[ -z $(relay_svc_tcp) ]]; }

# relay_check_no_tunnel DESC: within 10 s the service holds no tunnel connection.
relay_check_no_tunnel() {
  if e2e_poll 10 relay_svc_no_tunnel; then
    e2e_pass "$1: no tunnel connection of the service is left"
  else
    relay_svc_tcp >"$E2E_TMP/svc-tcp.txt"
    e2e_fail "$1: no tunnel connection of the service is left" "$E2E_TMP/svc-tcp.txt" "$(play_svc)"
  fi
}

# relay_phone_only NFT_MATCH: nftables in the phone's namespace drops every datagram and
# every TCP segment that would leave the phone (loopback stays open) but the TCP that
# NFT_MATCH names (e.g. "tcp dport 80"), counting what it drops.
relay_phone_only() {
  natbed_exec phone nft -f - <<NFT || play_give_up "the phone's filter loads"
table inet relay_filter {
  counter udp_dropped {}
  counter tcp_dropped {}
  chain out {
    type filter hook output priority 0; policy accept;
    oifname "lo" accept
    meta l4proto udp counter name udp_dropped drop
    $1 accept
    meta l4proto tcp counter name tcp_dropped drop
  }
}
NFT
}

# relay_filter_count NAME: the packets the phone's filter counter NAME dropped.
relay_filter_count() {
  natbed_exec phone nft list counter inet relay_filter "$1" 2>/dev/null |
    sed -n 's/.*packets \([0-9]*\).*/\1/p' | head -n 1
}

# relay_check_filter DESC: the phone's filter dropped UDP (the service tried it) and no
# other TCP than the filter lets out was tried.
relay_check_filter() {
  local udp tcp
  udp=$(relay_filter_count udp_dropped) tcp=$(relay_filter_count tcp_dropped)
  e2e_check "$1: the phone's filter dropped the service's UDP (${udp:-?} datagrams)" test "${udp:-0}" -gt 0
  e2e_check "$1: no TCP but what the filter lets out was tried (${tcp:-?} dropped)" test "${tcp:-1}" = 0
}
