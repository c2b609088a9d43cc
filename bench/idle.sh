#!/usr/bin/env bash
# Idle: the CPU time, resident memory and wake-ups of pomrexd over BENCH_IDLE_SECONDS
# (default 60) with no window open, then the same while one window streams 25 frames/s
# to a player: directly, through a relay without a proxy, and through a relay and
# tinyproxy. The relayed plays' CPU is given against the direct play's of the same run.
# The rendezvous server answers the STUN-list request, so that no rendezvous query is
# pending while the service idles.
#
# Usage: bash bench/idle.sh BUILD_DIR (bench/run calls it)
here=$(dirname "${BASH_SOURCE[0]}")
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$here/lib.sh"
bench_init "$@"
RELAY_SIM=$(readlink -f "$1")/relay-sim
e2e_need_built "$RELAY_SIM"
command -v tinyproxy >/dev/null || e2e_die "tinyproxy is needed (scripts/install-deps.sh installs it)"

SECONDS_IDLE=${BENCH_IDLE_SECONDS:-60}
CPU_GOAL_PCT=0.1
RSS_GOAL_KB=4096
WAKEUPS_GOAL=2
RELAYED_CPU_GOAL=2  # times the direct play's
HZ=$(getconf CLK_TCK)

# The relay on a host of its own (the service connects to no relay at one of its own
# addresses); the relayed camera beside the service on its data link, from where the
# relay can be reached, with no direct path (NAT order 0, another address than the phone's).
RELAY_ADDR=198.18.1.9
CAM_ADDR=198.18.0.2
PROXY_PORT=8888
# shellcheck source=../scripts/far_host.sh
source "$here/../scripts/far_host.sh"
far_host_up "$RELAY_ADDR" || e2e_die "the relay host's namespace and link"
E2E_PIDS+=("$FAR_HOST_PID")
ip addr add "$CAM_ADDR/24" dev e2e0 || e2e_die "cannot add $CAM_ADDR"

# sample LABEL: CPU share, resident memory and wake-ups of the service over the span;
# the CPU share in $SAMPLE_PCT.
sample() {
  local label=$1 c0 c1 t0 t1 s0 s1 rss peak=0 i
  c0=$(bench_cpu_ticks "$BENCH_SVC_PID") s0=$(bench_switches "$BENCH_SVC_PID") t0=$(bench_now_us)
  for ((i = 0; i < SECONDS_IDLE; i++)); do
    sleep 1
    rss=$(bench_rss_kb "$BENCH_SVC_PID")
    ((rss > peak)) && peak=$rss
  done
  c1=$(bench_cpu_ticks "$BENCH_SVC_PID") s1=$(bench_switches "$BENCH_SVC_PID") t1=$(bench_now_us)
  SAMPLE_PCT=$(awk -v c=$((c1 - c0)) -v hz="$HZ" -v us=$((t1 - t0)) 'BEGIN { printf "%.3f", c / hz / (us / 1e6) * 100 }')
  SAMPLE_WAKEUPS=$(awk -v n=$((s1 - s0)) -v us=$((t1 - t0)) 'BEGIN { printf "%.1f", n / (us / 1e6) }')
  bench_result "idle: $label" "CPU over ${SECONDS_IDLE} s ($((c1 - c0)) ticks of 1/$HZ s)" "$SAMPLE_PCT" "% of a core" \
    "goal < $CPU_GOAL_PCT %" "$(bench_ratio "$SAMPLE_PCT" "$CPU_GOAL_PCT")"
  bench_result "idle: $label" "resident memory, highest" "$peak" kB "goal < $RSS_GOAL_KB kB" \
    "$(bench_ratio "$peak" "$RSS_GOAL_KB")"
}

# relayed_result LABEL DIRECT_PCT: the relayed play's CPU (the last sample) against the direct one's.
relayed_result() {
  local ratio
  ratio=$(bench_ratio "$SAMPLE_PCT" "$2")
  bench_result "idle: $1" "CPU against the direct play's" "$ratio" "times" "goal <= $RELAYED_CPU_GOAL x" \
    "$(bench_ratio "$ratio" "$RELAYED_CPU_GOAL")"
}

# play LABEL CAMERA [FLAG...]: window 0 plays CAMERA (with the viewer's play flags) and
# a player takes the stream until stop_play.
play() {
  local label=$1 cam=$2
  shift 2
  e2e_viewer "$E2E_TMP/play-$label.out" play --window 0 --cam "$cam" --password "$PLAY_PASSWORD" "$@" \
    --expect play_reply --wait 20000 --json
  e2e_has_line "$E2E_TMP/play-$label.out" '"type_name":"play_reply"' '"failed":0' ||
    e2e_die "the $label play fails: $(cat "$E2E_TMP/play-$label.out" "$E2E_TMP/play-$label.out.err")"
  e2e_start "player-$label" "$FFMPEG" -nostdin -loglevel error -rtsp_transport udp -i "$PLAY_URL" -an \
    -t $((SECONDS_IDLE + 60)) -f null -
  sleep 3  # the player is set up and the stream flows
  kill -0 "$(e2e_pid "player-$label")" 2>/dev/null ||
    e2e_die "the $label player ended: $(cat "$(e2e_output "player-$label")")"
}

# stop_play LABEL: the player leaves; the service closes window 0 and tells the viewer.
stop_play() {
  e2e_start "closed-$1" "$VIEWER" listen --expect window_closed --wait 20000
  e2e_wait_port udp 127.0.0.1 6038 || e2e_die "the viewer cannot listen on its port 6038"
  e2e_stop "player-$1"
  e2e_wait_exit "closed-$1" 25 || e2e_die "window 0 does not close after the $1 player left"
}

e2e_start relay nsenter -t "$FAR_HOST_PID" -n "$RELAY_SIM" --addr "$RELAY_ADDR" --quiet
e2e_wait_log "$(e2e_output relay)" "ready addr=$RELAY_ADDR" || e2e_die "relay-sim does not start: $(cat "$(e2e_output relay)")"
play_start_p2pd --quiet --stun-list "" --relay-server "$RELAY_ADDR:8000"
play_start_camera cam 001002003 11110
play_start_camera relayed 001002004 11111 --lan-addr "$CAM_ADDR" --nat 0 --relay "$RELAY_ADDR:8001"
play_wait_cameras cam relayed
(umask 077 && od -An -N12 -tx1 /dev/urandom | tr -d ' \n' >"$E2E_TMP/proxy-password" && echo >>"$E2E_TMP/proxy-password")
e2e_tinyproxy_conf "$E2E_TMP/tinyproxy.conf" "$PROXY_PORT" viewer "$(head -n 1 "$E2E_TMP/proxy-password")"
e2e_start tinyproxy tinyproxy -d -c "$E2E_TMP/tinyproxy.conf"
e2e_wait_port tcp 127.0.0.1 "$PROXY_PORT" || e2e_die "tinyproxy does not start: $(cat "$(e2e_output tinyproxy)")"

bench_service svc --p2pd-host 127.0.0.1 --p2pd-fallback 127.0.0.1 --stun-server 127.0.0.1
sleep 5  # the start-up checks and the NAT test of the rendezvous thread are over
echo "  no window" >&2
sample "no window"
bench_result "idle: no window" "wake-ups of all threads" "$SAMPLE_WAKEUPS" "per second" "goal <= $WAKEUPS_GOAL" \
  "$(bench_ratio "$SAMPLE_WAKEUPS" "$WAKEUPS_GOAL")"

echo "  streaming 25 frames/s" >&2
play direct 001002003
sample "streaming 25 frames/s"
direct_pct=$SAMPLE_PCT
stop_play direct

echo "  streaming 25 frames/s through a relay" >&2
play relayed 001002004
sample "relayed 25 frames/s"
relayed_result "relayed 25 frames/s" "$direct_pct"
stop_play relayed

echo "  streaming 25 frames/s through a relay and tinyproxy" >&2
play proxied 001002004 --proxy "127.0.0.1:$PROXY_PORT" --proxy-user viewer --proxy-password-file "$E2E_TMP/proxy-password"
sample "relayed 25 frames/s, tinyproxy"
relayed_result "relayed 25 frames/s, tinyproxy" "$direct_pct"
stop_play proxied
exit 0
