#!/usr/bin/env bash
# Media relay through the HTTP tunnel: a relayed play sets up the stream (the camera,
# without encoder, reports NAT order 0 and another address than the phone's, so the
# service asks the rendezvous server for a relay and opens a tunnel to relay-sim, which
# joins it with the camera's link). relay-bench plays the player as in bench/relay.sh;
# then it sends the same relay packets into relay-sim's source port (--source-port),
# which passes each as a media frame into the tunnel, as the camera's link would: relay
# link -> tunnel -> the service's tunnel thread -> the RTSP proxy's track socket -> UDP
# sink (the tunnel thread sends a UDP player's RTP itself; the main loop is not woken).
# Each figure is given as a ratio to the direct path's, measured in the same run: the
# figures bench/relay.sh wrote to $BENCH_RESULTS when it ran before this, else a run of
# bench/relay.sh of its own.
#
# Usage: bash bench/tunnel.sh BUILD_DIR (bench/run calls it)
here=$(dirname "${BASH_SOURCE[0]}")
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$here/lib.sh"
bench_init "$@"
RELAY_BENCH=$(readlink -f "$1")/relay-bench
RELAY_SIM=$(readlink -f "$1")/relay-sim
e2e_need_built "$RELAY_BENCH" "$RELAY_SIM"
# The relay on a host of its own (the service connects to no relay at one of its own
# addresses), the camera beside the service on its data link, from where the relay can
# be reached.
RELAY_ADDR=198.18.1.9
SOURCE_AT=$RELAY_ADDR:8002
# The sender on this side of the relay host's link (the gateway far_host_up gives it),
# the one address besides 127.0.0.0/8 that relay-sim's source port takes.
SENDER_ADDR=${RELAY_ADDR%.*}.1
CAM_ADDR=198.18.0.2
# shellcheck source=../scripts/far_host.sh
source "$here/../scripts/far_host.sh"
far_host_up "$RELAY_ADDR" || e2e_die "the relay host's namespace and link"
E2E_PIDS+=("$FAR_HOST_PID")
ip addr add "$CAM_ADDR/24" dev e2e0 || e2e_die "cannot add $CAM_ADDR"

# The direct path's figures of this run.
direct=$E2E_TMP/direct.tsv
if grep -q '^relay: ' "${BENCH_RESULTS:?}" 2>/dev/null; then
  grep '^relay: ' "$BENCH_RESULTS" >"$direct"
else
  echo "    the direct path first (bench/relay.sh)" >&2
  # In a namespace of its own, its figures in a file of ours.
  env -u POMREX_E2E_IN_NETNS BENCH_RESULTS="$direct" bash "$here/relay.sh" "$1" ||
    e2e_die "bench/relay.sh fails"
fi
# direct_fig SIZE FIGURE: the direct path's value of a figure.
direct_fig() {
  awk -F '\t' -v b="relay: $1 bytes" -v f="$2" '$1 == b && $2 == f { v = $3 } END { print (v == "" ? "n/a" : v) }' "$direct"
}

e2e_start relay nsenter -t "$FAR_HOST_PID" -n "$RELAY_SIM" --addr "$RELAY_ADDR" --source-port "${SOURCE_AT##*:}" \
  --source-from "$SENDER_ADDR" --quiet
e2e_wait_log "$(e2e_output relay)" "ready addr=$RELAY_ADDR" || e2e_die "relay-sim does not start: $(cat "$(e2e_output relay)")"
play_start_p2pd --quiet --relay-server "$RELAY_ADDR:8000"
# No direct path: another address than the phone's and NAT order 0, as scripts/demo.sh --relay.
play_start_camera cam 001002003 11110 --no-media --lan-addr "$CAM_ADDR" --nat 0 --relay "$RELAY_ADDR:8001"
play_wait_cameras cam

# udp_drops PID [NS_PID]: the datagrams dropped by the UDP sockets of a process (ss's
# skmem d), in the network namespace of NS_PID when given.
udp_drops() {
  local ns=()
  [[ -n ${2:-} ]] && ns=(nsenter -t "$2" -n)
  "${ns[@]}" ss -Huanmp 2>/dev/null | awk -v p="pid=$1," '
    /users:/ { own = index($0, p) > 0 }
    own && match($0, /,d[0-9]+\)/) { n += substr($0, RSTART + 2, RLENGTH - 3) }
    END { print n + 0 }'
}

# udp_errors [BEFORE]: this namespace's UDP receive and send buffer errors (/proc/net/snmp),
# less BEFORE.
udp_errors() {
  awk -v before="${1:-0 0}" '$1 == "Udp:" && !h { for (i = 2; i <= NF; i++) col[$i] = i; h = 1; next }
    $1 == "Udp:" { split(before, b, " "); printf "rcvbuf %d sndbuf %d\n", $col["RcvbufErrors"] - b[2], $col["SndbufErrors"] - b[4] }' /proc/net/snmp
}

declare -A fig=()
# One play per size: the player's leaving closes the window.
for size in 200 1000; do
  # shellcheck disable=SC2086  # BENCH_SVC_FLAGS: flags split into words
  bench_service svc --p2pd-host 127.0.0.1 --p2pd-fallback 127.0.0.1 --stun-server 127.0.0.1 ${BENCH_SVC_FLAGS:-}
  e2e_viewer "$E2E_TMP/play.out" play --window 0 --cam 001002003 --password "$PLAY_PASSWORD" \
    --expect play_reply --wait 20000 --json
  e2e_has_line "$E2E_TMP/play.out" '"type_name":"play_reply"' '"failed":0' ||
    e2e_die "the relayed play fails: $(cat "$E2E_TMP/play.out")"

  errors0=$(udp_errors) sink_drops="?" svc_drops="?"
  coproc RB { "$RELAY_BENCH" run "$SENDER_ADDR:0" - "$BENCH_SVC_PID" "$size" 2>"$E2E_TMP/rb.err"; }
  # shellcheck disable=SC2153  # RB_PID is the coprocess's
  rb_pid=$RB_PID  # bash unsets RB_PID and RB once the coprocess ends: its output on a fd of ours
  exec {rb_out}<&"${RB[0]}"
  E2E_PIDS+=("$rb_pid")
  read -r -t 20 line <&"$rb_out" || e2e_die "relay-bench sets up no stream: $(cat "$E2E_TMP/rb.err")"
  [[ $line =~ ^rtsp\ ready ]] || e2e_die "relay-bench: $line"
  echo "go $SOURCE_AT 0" >&"${RB[1]}"
  while read -r -t 120 tag _ bytes figure value <&"$rb_out"; do
    [[ $tag == result ]] || continue
    fig[$bytes.$figure]=$value
    echo "    tunnel $bytes bytes: $figure $value" >&2
    # The last figure: the sink and the window's sockets are still open.
    [[ $figure == latency_p99_us ]] && sink_drops=$(udp_drops "$rb_pid") svc_drops=$(udp_drops "$BENCH_SVC_PID")
  done
  exec {rb_out}<&-
  wait "$rb_pid" 2>/dev/null
  E2E_REAPED[$rb_pid]=1
  # Where the losses were: the datagrams each side's UDP sockets dropped with a full
  # receive buffer (the service's include the main loop's end of the tunnel thread's
  # hand-over, which carries what is not the player's RTP).
  echo "    tunnel $size bytes: UDP datagrams dropped at full receive buffers: service $svc_drops," \
    "relay-sim $(udp_drops "$(e2e_pid relay)" "$FAR_HOST_PID") (since it started), the sink $sink_drops;" \
    "every socket of this namespace since the play: $(udp_errors "$errors0")" >&2
  e2e_stop svc
  unset 'E2E_PID_OF[svc]'
done
grep -q 'why=queue-full' "$(e2e_output relay)" && echo "    relay-sim's queue to the service overflowed once" >&2

# tunnel_result SIZE FIGURE KEY UNIT: the tunnel's figure and its ratio to the direct path's.
tunnel_result() {
  local t=${fig[$1.$3]:-n/a} d
  d=$(direct_fig "$1" "${2% (lossy)}")
  bench_result "tunnel: $1 bytes" "$2" "$t" "$4" "direct path $d" "$(bench_ratio "$t" "$d")"
}
for size in 200 1000; do
  tunnel_result "$size" "highest rate with <= 0.1% loss" lossless_rate datagrams/s
  for rate in 20000 50000; do
    # Above the tunnel's lossless rate the CPU is per datagram sent, not carried.
    above=""
    awk -v r="$rate" -v l="${fig[$size.lossless_rate]:-0}" 'BEGIN { exit !(l + 0 < r) }' && above=" (lossy)"
    tunnel_result "$size" "CPU per datagram at $rate/s$above" "cpu_us_per_datagram_at_$rate" us
  done
  tunnel_result "$size" "added latency p50 at 1000/s" latency_p50_us us
  tunnel_result "$size" "added latency p99 at 1000/s" latency_p99_us us
done
exit 0
