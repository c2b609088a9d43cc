#!/usr/bin/env bash
# shellcheck shell=bash
# The NAT testbed: Linux network namespaces with nftables NAT routers, for people and
# for the end-to-end NAT tests.
#
#             rdv (p2pd-sim)     stun (coturn or stund, one process per address pair)
#              198.51.100.10       198.51.100.101/201, .102/202, ...
#                    \               /
#                     core: bridge brs 198.51.100.1/24, bridge brp 203.0.113.1/24
#                    /               \
#        r1 wan0 203.0.113.11     r2 wan0 203.0.113.12      (the NAT routers)
#           lan0                     lan0
#             |                        |
#        phone (pomrexd, viewer,    cam (ipcam-sim)
#               player)
#
# Each router is of one kind:
#   none    no NAT: the host holds a public address (phone 192.0.2.2, camera
#           192.0.2.130) that the core routes to the router; nothing is filtered
#   masq    nftables `masquerade`: keeps the host's port and maps the same port
#           towards every destination; only answers to what the host sent get in
#   random  nftables `masquerade random`: a new public port for every destination
#           (symmetric); the same filtering
# Behind a NAT the phone is 10.1.0.2 (router 10.1.0.1) and the camera 10.2.0.2 (router
# 10.2.0.1). The core has no default route and no host outside the testbed is ever
# reached. A router drops new UDP that comes to its own public address: without that
# drop the peer's first datagram leaves a conntrack entry on the router that collides
# with the mapping made later from inside, and no hole could be punched.
#
# By hand (as root), from the repository root after a build:
#
#   tests/e2e/nat_testbed.sh up --phone masq --camera none --build build
#   tests/e2e/nat_testbed.sh run cam build/ipcam-sim --id 001002003 --password secret \
#       --lan-addr 10.2.0.2 --p2pd 198.51.100.10:27540 --open-first &
#   tests/e2e/nat_testbed.sh run phone build/pomrexd --p2pd-host 198.51.100.10 ...
#   tests/e2e/nat_testbed.sh env      # names of the namespaces and addresses
#   tests/e2e/nat_testbed.sh down
#
# `up` prints the testbed's name (also the prefix of its namespaces, e.g.
# pnb1a2b3c-phone); with one testbed up the other commands find it alone, else give
# `--name NAME` (or NATBED_NAME). `run HOST CMD...` is `ip netns exec NAME-HOST CMD...`.
# The daemons the testbed starts (the STUN servers, p2pd-sim) are recorded by pid and stopped
# by pid at `down`, which also stops whatever else still runs in its namespaces and
# then removes them. State and logs live in $NATBED_ROOT/NAME (default
# ${TMPDIR:-/tmp}/pomrex-natbed/NAME).
#
# Sourced by a test, it only defines the natbed_* functions:
#
#   source tests/e2e/nat_testbed.sh
#   NATBED_DIR=$E2E_TMP/bed natbed_up masq random     # network only
#   natbed_start_stun 8                                # coturn x 8
#   NATBED_STUN_SERVER=stund natbed_start_stun 8       # stund x 8
#   natbed_start_p2pd "$BUILD/p2pd-sim" [FLAG...]      # the rendezvous server
#   ip netns exec "$(natbed_ns phone)" ...
#   natbed_down                                        # in the test's clean-up

NATBED_RDV_IP=198.51.100.10
NATBED_SRV_GW=198.51.100.1
NATBED_PUB_GW=203.0.113.1
NATBED_HOSTS=(core rdv stun r1 phone r2 cam)

natbed_log() { printf 'nat_testbed: %s\n' "$*" >&2; }

# natbed_ns HOST: the namespace name of HOST (core, rdv, stun, r1, phone, r2, cam).
natbed_ns() { echo "$NATBED_NAME-$1"; }

natbed_exec() {  # HOST CMD...
  local host=$1
  shift
  ip netns exec "$(natbed_ns "$host")" "$@"
}

# natbed_stun_ip K / natbed_stun_alt K: the two addresses of STUN server K (1-based).
natbed_stun_ip() { echo "198.51.100.$((100 + $1))"; }
natbed_stun_alt() { echo "198.51.100.$((200 + $1))"; }

natbed_kind_ok() { [[ $1 == none || $1 == masq || $1 == random ]]; }

# natbed_side_addrs SIDE KIND: sets SIDE_LAN (host address), SIDE_GW (router LAN
# address), SIDE_PLEN (prefix length), SIDE_NET (the LAN) and SIDE_WAN (the address
# the public side sees) for side 1 (phone) or 2 (camera).
natbed_side_addrs() {
  local side=$1 kind=$2
  if [[ $kind == none ]]; then
    local base=$(((side - 1) * 128))
    SIDE_NET=192.0.2.$base/25
    SIDE_GW=192.0.2.$((base + 1))
    SIDE_LAN=192.0.2.$((base + 2))
    SIDE_PLEN=25
    SIDE_WAN=$SIDE_LAN
  else
    SIDE_NET=10.$side.0.0/24
    SIDE_GW=10.$side.0.1
    SIDE_LAN=10.$side.0.2
    SIDE_PLEN=24
    SIDE_WAN=203.0.113.$((10 + side))
  fi
}

# The router's rules for KIND: nothing for none.
natbed_router_rules() {
  local kind=$1 flag=""
  [[ $kind == random ]] && flag=" random"
  cat <<EOF
table ip nat {
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    oifname "wan0" masquerade$flag
  }
}
table ip filter {
  chain forward {
    type filter hook forward priority filter; policy drop;
    ct state established,related accept
    iifname "lan0" oifname "wan0" accept
  }
  chain input {
    type filter hook input priority filter; policy accept;
    iifname "wan0" ct state new meta l4proto udp drop
  }
}
EOF
}

natbed_fail() {
  natbed_log "error: $*"
  return 1
}

# natbed_up PHONE_KIND CAMERA_KIND: makes the namespaces and links of a new testbed and
# writes its state to $NATBED_DIR (default $NATBED_ROOT/NAME). NATBED_NAME may be given;
# a fresh unique one is drawn otherwise. Returns non-zero (having removed what it made)
# when anything fails.
natbed_up() {
  local phone=$1 camera=$2
  natbed_kind_ok "$phone" || { natbed_fail "unknown NAT kind '$phone' (none, masq, random)"; return 1; }
  natbed_kind_ok "$camera" || { natbed_fail "unknown NAT kind '$camera' (none, masq, random)"; return 1; }
  command -v ip >/dev/null || { natbed_fail "ip (iproute2) is needed"; return 1; }
  command -v nft >/dev/null || { natbed_fail "nft (nftables) is needed"; return 1; }
  if [[ -z ${NATBED_NAME:-} ]]; then
    NATBED_NAME=pnb$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')
  fi
  [[ $NATBED_NAME =~ ^[A-Za-z0-9_]{1,20}$ ]] || { natbed_fail "bad testbed name '$NATBED_NAME'"; return 1; }
  NATBED_DIR=${NATBED_DIR:-${NATBED_ROOT:-${TMPDIR:-/tmp}/pomrex-natbed}/$NATBED_NAME}
  mkdir -p "$NATBED_DIR" || return 1
  : >"$NATBED_DIR/pids"
  local h
  for h in "${NATBED_HOSTS[@]}"; do
    # ip netns list would do, but it complains while other testbeds come and go.
    if [[ -e /run/netns/$(natbed_ns "$h") ]]; then
      natbed_fail "namespace $(natbed_ns "$h") exists already"
      return 1
    fi
  done
  # From here on a failure removes what was made.
  echo "$NATBED_NAME" >"$NATBED_DIR/name"
  if ! natbed_build "$phone" "$camera"; then
    natbed_down
    return 1
  fi
}

natbed_build() {
  local phone=$1 camera=$2 h
  for h in "${NATBED_HOSTS[@]}"; do
    ip netns add "$(natbed_ns "$h")" || return 1
    echo "$h" >>"$NATBED_DIR/hosts"
    natbed_exec "$h" ip link set lo up || return 1
  done
  local core
  core=$(natbed_ns core)
  # Core: two bridges and forwarding between them.
  ip -n "$core" link add brs type bridge || return 1
  ip -n "$core" link add brp type bridge || return 1
  ip -n "$core" addr add "$NATBED_SRV_GW/24" dev brs || return 1
  ip -n "$core" addr add "$NATBED_PUB_GW/24" dev brp || return 1
  ip -n "$core" link set brs up && ip -n "$core" link set brp up || return 1
  natbed_exec core sysctl -qw net.ipv4.ip_forward=1 || return 1

  # natbed_link HOST IFNAME BRIDGE: a veth from HOST's IFNAME to a port of BRIDGE.
  natbed_link() {
    local port=p-$1
    ip link add "$2" netns "$(natbed_ns "$1")" type veth peer name "$port" netns "$core" || return 1
    ip -n "$core" link set "$port" master "$3" || return 1
    ip -n "$core" link set "$port" up || return 1
    ip -n "$(natbed_ns "$1")" link set "$2" up
  }
  natbed_link rdv eth0 brs || return 1
  ip -n "$(natbed_ns rdv)" addr add "$NATBED_RDV_IP/24" dev eth0 || return 1
  ip -n "$(natbed_ns rdv)" route add default via "$NATBED_SRV_GW" || return 1
  natbed_link stun eth0 brs || return 1
  ip -n "$(natbed_ns stun)" route add default via "$NATBED_SRV_GW" dev eth0 onlink || return 1

  local side kind router host
  for side in 1 2; do
    if ((side == 1)); then kind=$phone router=r1 host=phone; else kind=$camera router=r2 host=cam; fi
    natbed_side_addrs "$side" "$kind"
    local rns hns wan_pub=203.0.113.$((10 + side))
    rns=$(natbed_ns "$router") hns=$(natbed_ns "$host")
    natbed_link "$router" wan0 brp || return 1
    ip -n "$rns" addr add "$wan_pub/24" dev wan0 || return 1
    ip -n "$rns" route add default via "$NATBED_PUB_GW" || return 1
    ip link add lan0 netns "$rns" type veth peer name eth0 netns "$hns" || return 1
    ip -n "$rns" addr add "$SIDE_GW/$SIDE_PLEN" dev lan0 || return 1
    ip -n "$rns" link set lan0 up && ip -n "$hns" link set eth0 up || return 1
    ip -n "$hns" addr add "$SIDE_LAN/$SIDE_PLEN" dev eth0 || return 1
    ip -n "$hns" route add default via "$SIDE_GW" || return 1
    natbed_exec "$router" sysctl -qw net.ipv4.ip_forward=1 || return 1
    if [[ $kind == none ]]; then
      ip -n "$core" route add "$SIDE_NET" via "$wan_pub" || return 1
    else
      natbed_router_rules "$kind" | natbed_exec "$router" nft -f - || return 1
    fi
    local up=${host^^}
    printf 'NATBED_%s_KIND=%s\nNATBED_%s_IP=%s\nNATBED_%s_WAN=%s\n' \
      "$up" "$kind" "$up" "$SIDE_LAN" "$up" "$SIDE_WAN" >>"$NATBED_DIR/env"
  done
  printf 'NATBED_NAME=%s\nNATBED_RDV_IP=%s\n' "$NATBED_NAME" "$NATBED_RDV_IP" >>"$NATBED_DIR/env"
  natbed_load
}

# Reads the addresses of the testbed in $NATBED_DIR into NATBED_PHONE_IP,
# NATBED_PHONE_WAN, NATBED_PHONE_KIND, NATBED_CAM_IP, NATBED_CAM_WAN, NATBED_CAM_KIND.
natbed_load() {
  local line
  while IFS= read -r line; do
    [[ $line =~ ^(NATBED_[A-Z_]+)=([A-Za-z0-9_.]*)$ ]] && printf -v "${BASH_REMATCH[1]}" '%s' "${BASH_REMATCH[2]}"
  done <"$NATBED_DIR/env"
}

# natbed_spawn NAME HOST CMD...: a daemon of the testbed in HOST's namespace, its output
# in $NATBED_DIR/NAME.log, its pid (with its start time, so that a reused pid is never
# signalled) in $NATBED_DIR/pids. Sets NATBED_PID.
natbed_spawn() {
  local name=$1 host=$2
  shift 2
  ip netns exec "$(natbed_ns "$host")" "$@" >"$NATBED_DIR/$name.log" 2>&1 </dev/null &
  NATBED_PID=$!
  echo "$NATBED_PID $(natbed_start_time "$NATBED_PID") $name" >>"$NATBED_DIR/pids"
}

natbed_start_time() {
  local stat
  { stat=$(<"/proc/$1/stat"); } 2>/dev/null || { echo 0; return; }
  stat=${stat##*) }
  # Field 22 of the whole line is field 20 after the command name.
  awk '{print $20}' <<<"$stat"
}

natbed_udp_bound() {  # HOST ADDR PORT
  natbed_exec "$1" ss -Hlnu "sport = :$3" 2>/dev/null | awk '{print $4}' | grep -qx -- "$2:$3"
}

natbed_poll() {  # SECONDS CMD...
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.05
  done
}

# natbed_stun_host K: gives the STUN host the two addresses of server K, each with a
# counter of the datagrams that come to its ports 3478 and 3479 (natbed_stun_packets).
# Without natbed_start_stun the addresses stay silent (the host answers with ICMP).
natbed_stun_host() {
  local k=$1 a
  if [[ ! -f $NATBED_DIR/stun_counting ]]; then
    natbed_exec stun nft add table ip stuncount || return 1
    natbed_exec stun nft add chain ip stuncount input \
      '{ type filter hook input priority filter - 10; policy accept; }' || return 1
    : >"$NATBED_DIR/stun_counting"
  fi
  for a in "$(natbed_stun_ip "$k")" "$(natbed_stun_alt "$k")"; do
    grep -qx -- "$a" "$NATBED_DIR/stun_counting" && continue
    ip -n "$(natbed_ns stun)" addr add "$a/24" dev eth0 || return 1
    natbed_exec stun nft add rule ip stuncount input ip daddr "$a" udp dport '{ 3478, 3479 }' counter || return 1
    echo "$a" >>"$NATBED_DIR/stun_counting"
  done
}

# natbed_stun_packets ADDR: the number of datagrams that came to ADDR's STUN ports.
natbed_stun_packets() {
  local n
  n=$(natbed_exec stun nft list chain ip stuncount input 2>/dev/null |
    awk -v a="$1" '$1 == "ip" && $2 == "daddr" && $3 == a { for (i = 4; i < NF; i++) if ($i == "packets") print $(i + 1) }')
  echo "${n:-0}"
}

# natbed_start_stun COUNT [FIRST]: COUNT STUN servers on the public side, servers FIRST
# (default 1) on: server K on natbed_stun_ip K and natbed_stun_alt K, ports 3478 and
# 3479; waits until each one listens. NATBED_STUN_IPS lists the first address of each
# server started so far. NATBED_STUN_SERVER picks the server: coturn (default), whose
# answers carry MAPPED-ADDRESS, or stund (Debian's stun-server), whose answers carry
# XOR-MAPPED-ADDRESS beside it; either needs both addresses of its pair on its host.
natbed_start_stun() {
  local count=$1 first=${2:-1} kind=${NATBED_STUN_SERVER:-coturn} k
  case $kind in
    coturn) command -v turnserver >/dev/null || { natbed_fail "turnserver (coturn) is needed"; return 1; } ;;
    stund) command -v stund >/dev/null || { natbed_fail "stund (stun-server) is needed"; return 1; } ;;
    *) natbed_fail "NATBED_STUN_SERVER: coturn or stund, not $kind"; return 1 ;;
  esac
  NATBED_STUN_IPS=(${NATBED_STUN_IPS[@]+"${NATBED_STUN_IPS[@]}"})
  for ((k = first; k < first + count; k++)); do
    local a1 a2
    a1=$(natbed_stun_ip "$k") a2=$(natbed_stun_alt "$k")
    natbed_stun_host "$k" || return 1
    mkdir -p "$NATBED_DIR/stun$k"
    if [[ $kind == stund ]]; then
      natbed_spawn "stun$k" stun stund -h "$a1" -a "$a2" -p 3478 -o 3479
    else
      natbed_spawn "stun$k" stun turnserver -n --stun-only --no-cli --no-tls --no-dtls -m 0 \
        -L "$a1" -L "$a2" -p 3478 --alt-listening-port 3479 --userdb "$NATBED_DIR/stun$k/db" \
        --pidfile "$NATBED_DIR/stun$k/pid" --log-file stdout --simple-log
    fi
    NATBED_STUN_IPS+=("$a1")
  done
  for ((k = first; k < first + count; k++)); do
    local a1 a2 p
    a1=$(natbed_stun_ip "$k") a2=$(natbed_stun_alt "$k")
    for p in "$a1 3478" "$a1 3479" "$a2 3478" "$a2 3479"; do
      # shellcheck disable=SC2086  # address and port
      natbed_poll 15 natbed_udp_bound stun $p ||
        { natbed_fail "STUN server $k does not listen on ${p/ /:} (see $NATBED_DIR/stun$k.log)"; return 1; }
    done
  done
}

# natbed_start_p2pd P2PD_SIM [FLAG...]: the rendezvous server on $NATBED_RDV_IP, its log
# in $NATBED_DIR/p2pd.log ($NATBED_P2PD_LOG); waits for its ready line.
natbed_start_p2pd() {
  local bin=$1
  shift
  [[ -x $bin ]] || { natbed_fail "$bin is missing; build it first"; return 1; }
  natbed_spawn p2pd rdv "$bin" --addr "$NATBED_RDV_IP" "$@"
  NATBED_P2PD_LOG=$NATBED_DIR/p2pd.log
  natbed_poll 15 grep -q "^ready addr=$NATBED_RDV_IP" "$NATBED_P2PD_LOG" ||
    { natbed_fail "p2pd-sim does not start (see $NATBED_P2PD_LOG)"; return 1; }
}

# natbed_stop NAME: stops one daemon of the testbed by its recorded pid.
natbed_stop() {
  local pid start name
  while read -r pid start name; do
    [[ $name == "$1" && $(natbed_start_time "$pid") == "$start" ]] && natbed_stop_pids "$pid"
  done <"$NATBED_DIR/pids"
  return 0
}

# natbed_down: stops the testbed's daemons by pid, then whatever still runs in its
# namespaces (by pid, from `ip netns pids`), then removes the namespaces. Safe to call
# twice and on a testbed that came up only in part.
natbed_down() {
  [[ -n ${NATBED_DIR:-} && -d $NATBED_DIR ]] || return 0
  local pid start name live=()
  if [[ -f $NATBED_DIR/pids ]]; then
    while read -r pid start name; do
      [[ -n $pid ]] || continue
      [[ $(natbed_start_time "$pid") == "$start" ]] && live+=("$pid")
    done <"$NATBED_DIR/pids"
  fi
  local h hosts=()
  [[ -f $NATBED_DIR/hosts ]] && mapfile -t hosts <"$NATBED_DIR/hosts"
  for h in "${hosts[@]}"; do
    for pid in $(ip netns pids "$(natbed_ns "$h")" 2>/dev/null); do
      [[ " ${live[*]} " == *" $pid "* ]] || live+=("$pid")
    done
  done
  natbed_stop_pids "${live[@]}"
  for h in "${hosts[@]}"; do
    ip netns del "$(natbed_ns "$h")" 2>/dev/null
  done
  rm -f "$NATBED_DIR/hosts" "$NATBED_DIR/pids"
}

natbed_stop_pids() {
  (($#)) || return 0
  local pid i
  kill -TERM "$@" 2>/dev/null
  for ((i = 0; i < 40; i++)); do
    local alive=0
    for pid in "$@"; do
      kill -0 "$pid" 2>/dev/null && ! natbed_is_zombie "$pid" && alive=1
    done
    ((alive)) || break
    sleep 0.05
  done
  for pid in "$@"; do
    kill -0 "$pid" 2>/dev/null && ! natbed_is_zombie "$pid" && kill -KILL "$pid" 2>/dev/null
  done
  for pid in "$@"; do
    wait "$pid" 2>/dev/null
  done
  return 0
}

natbed_is_zombie() {
  local stat
  { stat=$(<"/proc/$1/stat"); } 2>/dev/null || return 1
  stat=${stat##*) }
  [[ ${stat%% *} == Z ]]
}

# ---- For the end-to-end tests (after lib.sh and play_lib.sh) ----------------------

# natbed_e2e_init BUILD_DIR: what e2e_init does, without a private namespace of its own:
# the testbed's namespaces are made with ip netns, which needs root, and this shell
# itself stays where it is and sends nothing. The binaries, $E2E_TMP, and a clean-up
# on exit that stops the test's processes and then takes the testbed down.
natbed_e2e_init() {
  local build=${1:-}
  [[ -n $build ]] || e2e_die "usage: $0 BUILD_DIR"
  [[ $(id -u) == 0 ]] || e2e_die "the NAT testbed needs root (ip netns, nftables)"
  command -v turnserver >/dev/null || e2e_die "turnserver is needed (scripts/install-deps.sh installs coturn)"
  NATBED_BUILD=$(readlink -f "$build")
  POMREXD=$NATBED_BUILD/pomrexd
  NATBED_VIEWER=$NATBED_BUILD/pomrex-viewer
  e2e_need_built "$POMREXD" "$NATBED_VIEWER"
  e2e_make_tmp natbed_e2e_cleanup
}

natbed_e2e_cleanup() {
  local tmp=$E2E_TMP
  E2E_TMP="" e2e_cleanup  # the test's processes; the folder holds the testbed's state
  natbed_down
  if [[ -z ${E2E_KEEP:-} ]]; then rm -rf "$tmp"; else e2e_log "kept $tmp"; fi
}

# natbed_e2e_bed PHONE_KIND CAMERA_KIND STUN_COUNT: a testbed for a test, its state in
# $E2E_TMP/bed, with STUN_COUNT STUN servers (coturn, or NATBED_STUN_SERVER's kind);
# the viewer and the player of play_lib.sh run in the phone's namespace. A failure ends
# the test.
natbed_e2e_bed() {
  NATBED_NAME="" NATBED_DIR=$E2E_TMP/bed
  natbed_up "$1" "$2" || play_give_up "the testbed comes up ($1 behind the phone, $2 behind the camera)"
  natbed_start_stun "$3" || play_give_up "$3 STUN servers start" "$NATBED_DIR"/stun*.log
  # play_lib.sh runs "$VIEWER", "$FFMPEG", "$MPV" and "$GST_LAUNCH"; these run them in
  # the phone's namespace as the same process (exec), so a pid still names the program.
  mkdir -p "$E2E_TMP/bin"
  local ns name prog
  ns=$(natbed_ns phone)
  for name in viewer ffmpeg mpv gst-launch-1.0; do
    prog=$NATBED_VIEWER
    [[ $name == viewer ]] || prog=$(command -v "$name") || prog=/usr/bin/$name
    printf '#!/bin/sh\nexec ip netns exec %s %s "$@"\n' "$ns" "$prog" >"$E2E_TMP/bin/$name"
    chmod +x "$E2E_TMP/bin/$name"
  done
  # shellcheck disable=SC2034  # read by play_lib.sh
  VIEWER=$E2E_TMP/bin/viewer FFMPEG=$E2E_TMP/bin/ffmpeg MPV=$E2E_TMP/bin/mpv GST_LAUNCH=$E2E_TMP/bin/gst-launch-1.0
}

# natbed_e2e_p2pd [FLAG...]: p2pd-sim on the rendezvous host ($P2PD_LOG).
natbed_e2e_p2pd() {
  natbed_start_p2pd "$NATBED_BUILD/p2pd-sim" "$@" || play_give_up "p2pd-sim starts" "$NATBED_DIR/p2pd.log"
  # shellcheck disable=SC2034  # read by play_lib.sh
  P2PD_LOG=$NATBED_P2PD_LOG
}

# The camera's NAT type byte as a camera behind each kind reports it.
natbed_kind_nat_byte() {
  case $1 in
    none) echo 10 ;;
    masq) echo 3 ;;
    random) echo 4 ;;
  esac
}

# natbed_e2e_camera NAME ID [FLAG...]: ipcam-sim in the camera's namespace on its LAN
# address, registered with the rendezvous host, greeting the phone's announced address
# first as a camera behind a NAT must; waits for its ready line.
natbed_e2e_camera() {
  local name=$1 id=$2
  shift 2
  e2e_start "$name" ip netns exec "$(natbed_ns cam)" "$NATBED_BUILD/ipcam-sim" --id "$id" \
    --password "$PLAY_PASSWORD" --lan-addr "$NATBED_CAM_IP" --port 11110 \
    --p2pd "$NATBED_RDV_IP:27540" --nat "$(natbed_kind_nat_byte "$NATBED_CAM_KIND")" --open-first "$@"
  play_wait_cameras "$name"
}

natbed_phone_port_bound() {  # udp|tcp ADDR PORT
  local flag=-u
  [[ $1 == tcp ]] && flag=-t
  natbed_exec phone ss -Hln "$flag" "sport = :$3" 2>/dev/null | awk '{print $4}' | grep -qx -- "$2:$3"
}

# natbed_e2e_service [FLAG...]: pomrexd in the phone's namespace with every log category
# in $SVC_LOG and the rendezvous host as its server; unless the flags give one, the
# STUN servers started so far are its built-in list.
natbed_e2e_service() {
  mkdir -p "$E2E_TMP/svc.pf"
  # shellcheck disable=SC2034  # read by play_lib.sh and the tests
  SVC_LOG=$E2E_TMP/svc.pf/3g_debug.txt
  local stun=() a
  if [[ " $* " != *" --stun-server "* ]]; then
    for a in ${NATBED_STUN_IPS[@]+"${NATBED_STUN_IPS[@]}"}; do stun+=(--stun-server "$a"); done
  fi
  e2e_start svc ip netns exec "$(natbed_ns phone)" "$POMREXD" --program-files "$E2E_TMP/svc.pf" \
    --log-sinks 0x2 --log-categories 0xffffffff --p2pd-host "$NATBED_RDV_IP" \
    --p2pd-fallback "$NATBED_RDV_IP" "${stun[@]}" "$@"
  e2e_poll 10 natbed_phone_port_bound udp 127.0.0.1 6037 ||
    play_give_up "pomrexd binds its viewer link" "$(e2e_output svc)"
  e2e_poll 10 natbed_phone_port_bound tcp 127.0.0.1 "$PLAY_RTSP_PORT" ||
    play_give_up "pomrexd starts its RTSP proxy" "$(play_svc)"
}

# natbed_e2e_hello [FLAG...]: the viewer's hello, answered.
natbed_e2e_hello() {
  e2e_viewer "$E2E_TMP/hello" hello --expect hello_ack --wait 10000 "$@"
  ((E2E_RC == 0)) || play_give_up "the service answers the viewer's hello" "$E2E_TMP/hello.err" "$(play_svc)"
}

# natbed_forget ROUTER: the router forgets every mapping it holds (conntrack -F), as a
# home router does when it restarts its NAT; ports a host keeps using map to the same
# public ports again (masq), the others only when the host sends first.
natbed_forget() {
  command -v conntrack >/dev/null || { natbed_fail "conntrack is needed (scripts/install-deps.sh installs it)"; return 1; }
  natbed_exec "$1" conntrack -F >/dev/null 2>&1
}

# natbed_remap ROUTER FIRST-LAST: the router's NAT moves to the public ports FIRST..LAST
# and forgets its mappings, so every host behind it gets a new public port at its next
# datagram out (a carrier NAT that remapped the phone). A router of kind none has no NAT.
natbed_remap() {
  natbed_exec "$1" nft flush chain ip nat postrouting &&
    natbed_exec "$1" nft add rule ip nat postrouting oifname "wan0" meta l4proto '{ tcp, udp }' masquerade to ":$2" &&
    natbed_exec "$1" nft add rule ip nat postrouting oifname "wan0" masquerade &&
    natbed_forget "$1"
}

# natbed_udp_timeout ROUTER SECONDS: the router keeps an idle UDP mapping SECONDS long
# (both for one-way and for answered flows).
natbed_udp_timeout() {
  natbed_exec "$1" sysctl -qw "net.netfilter.nf_conntrack_udp_timeout=$2" \
    "net.netfilter.nf_conntrack_udp_timeout_stream=$2"
}

# natbed_e2e_cases JOBS FUNC CASE...: runs FUNC with the words of each CASE, JOBS at a
# time, each in a subshell with a folder ($E2E_TMP/case.WORDS), processes, testbed and
# clean-up of its own; then prints each case's checks in the order given and counts
# them in this script's tally. A case ends early on a failed start-up (play_give_up).
natbed_e2e_cases() {
  local jobs=$1 func=$2
  shift 2
  local root=$E2E_TMP c pid running=() alive
  for c in "$@"; do
    while ((${#running[@]} >= jobs)); do
      wait -n 2>/dev/null
      alive=()
      for pid in "${running[@]}"; do kill -0 "$pid" 2>/dev/null && ! e2e_is_zombie "$pid" && alive+=("$pid"); done
      running=("${alive[@]}")
    done
    natbed_e2e_case "$root" "$func" "$c" >"$root/out.${c// /.}" 2>&1 &
    E2E_PIDS+=("$!")
    running+=("$!")
  done
  for pid in "${running[@]}"; do wait "$pid" 2>/dev/null; done
  # shellcheck disable=SC2004  # an associative array
  for pid in "${E2E_PIDS[@]}"; do E2E_REAPED[$pid]=1; done
  local f n
  for c in "$@"; do
    f=$root/out.${c// /.}
    cat "$f"
    E2E_PASSED=$((E2E_PASSED + $(grep -c '^PASS: ' "$f")))
    n=$(grep -c '^FAIL: ' "$f")
    E2E_FAILED=$((E2E_FAILED + n))
    grep -q '^PASS: ' "$f" || ((n)) || e2e_fail "case $c checks something" "$f"
  done
}

natbed_e2e_case() {
  local root=$1 func=$2 words=$3
  (
    E2E_TMP=$root/case.${words// /.}
    mkdir -p "$E2E_TMP"
    # shellcheck disable=SC2034  # lib.sh's tables, empty for the case
    E2E_PIDS=() E2E_PID_OF=() E2E_LOG_OF=() E2E_STATUS_OF=() E2E_REAPED=() E2E_PASSED=0 E2E_FAILED=0
    # shellcheck disable=SC2034  # lib.sh names its lines with it
    E2E_NAME=$words
    # The case's processes and testbed; its folder goes with the main script's.
    trap 'E2E_TMP="" e2e_cleanup; natbed_down' EXIT
    trap 'exit 130' INT TERM
    # shellcheck disable=SC2086  # the words of the case
    "$func" $words
  )
}

# ---- The command line --------------------------------------------------------------

natbed_usage() {
  cat <<'EOF'
usage: nat_testbed.sh up [--phone KIND] [--camera KIND] [--stun N] [--stun-server S]
                         [--build DIR] [--name NAME] [-- P2PD_FLAG...]
       nat_testbed.sh down [--name NAME]
       nat_testbed.sh run [--name NAME] HOST CMD [ARG...]
       nat_testbed.sh env [--name NAME]
       nat_testbed.sh list
KIND: none, masq (port-preserving masquerade), random (masquerade random, symmetric);
default none. HOST: core, rdv, stun, r1, phone, r2, cam. --stun N starts N STUN
servers (default 8; 0 for none): coturn, or stund with --stun-server stund; --build
DIR starts DIR/p2pd-sim on 198.51.100.10 with the flags after -- (default --stun-list
none). Needs root.
EOF
}

natbed_root() { echo "${NATBED_ROOT:-${TMPDIR:-/tmp}/pomrex-natbed}"; }

# Finds the testbed to act on: --name, NATBED_NAME, or the only one up.
natbed_pick() {
  if [[ -z ${NATBED_NAME:-} ]]; then
    local found=()
    local d
    for d in "$(natbed_root)"/*/hosts; do
      [[ -f $d ]] && found+=("$(basename "$(dirname "$d")")")
    done
    ((${#found[@]} == 1)) || { natbed_fail "${#found[@]} testbeds are up; give --name NAME"; return 1; }
    NATBED_NAME=${found[0]}
  fi
  NATBED_DIR=${NATBED_DIR:-$(natbed_root)/$NATBED_NAME}
  [[ -f $NATBED_DIR/hosts ]] || { natbed_fail "no testbed $NATBED_NAME is up"; return 1; }
  natbed_load
}

natbed_print_env() {
  cat <<EOF
name      $NATBED_NAME  (state and logs in $NATBED_DIR)
phone     $(natbed_ns phone)  $NATBED_PHONE_IP, seen as $NATBED_PHONE_WAN ($NATBED_PHONE_KIND)
camera    $(natbed_ns cam)  $NATBED_CAM_IP, seen as $NATBED_CAM_WAN ($NATBED_CAM_KIND)
rendezvous $(natbed_ns rdv)  $NATBED_RDV_IP
stun      $(natbed_ns stun)  ${NATBED_STUN_IPS[*]:-(none started)}
EOF
}

natbed_main() {
  local cmd=${1:-}
  (($#)) && shift
  local phone=none camera=none stun_count=8 build=""
  local args=()
  while (($#)); do
    case $1 in
      --phone) phone=$2; shift 2 ;;
      --camera) camera=$2; shift 2 ;;
      --stun) stun_count=$2; shift 2 ;;
      --stun-server) NATBED_STUN_SERVER=$2; shift 2 ;;
      --build) build=$2; shift 2 ;;
      --name) NATBED_NAME=$2; shift 2 ;;
      --) shift; args=("$@"); break ;;
      -h | --help) natbed_usage; return 0 ;;
      *) args=("$@"); break ;;
    esac
  done
  case $cmd in
    up)
      if ! [[ $stun_count =~ ^[0-9]+$ ]] || ((stun_count > 50)); then
        natbed_fail "--stun wants 0..50"
        return 2
      fi
      natbed_up "$phone" "$camera" || return 1
      if ((stun_count > 0)) && ! natbed_start_stun "$stun_count"; then natbed_down; return 1; fi
      # An empty STUN list: the service then measures with its own list.
      ((${#args[@]})) || args=(--stun-list none)
      if [[ -n $build ]] && ! natbed_start_p2pd "$(readlink -f "$build")/p2pd-sim" "${args[@]}"; then
        natbed_down
        return 1
      fi
      printf '%s\n' "${NATBED_STUN_IPS[@]}" >"$NATBED_DIR/stun_ips"
      natbed_print_env
      ;;
    down)
      natbed_pick || return 1
      natbed_down
      echo "testbed $NATBED_NAME is down"
      ;;
    run)
      ((${#args[@]} >= 2)) || { natbed_usage >&2; return 2; }
      natbed_pick || return 1
      exec ip netns exec "$(natbed_ns "${args[0]}")" "${args[@]:1}"
      ;;
    env)
      natbed_pick || return 1
      [[ -f $NATBED_DIR/stun_ips ]] && mapfile -t NATBED_STUN_IPS <"$NATBED_DIR/stun_ips"
      natbed_print_env
      ;;
    list)
      local d
      for d in "$(natbed_root)"/*/hosts; do
        [[ -f $d ]] && basename "$(dirname "$d")"
      done
      ;;
    *) natbed_usage >&2; return 2 ;;
  esac
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  set -u
  natbed_main "$@"
  exit $?
fi
