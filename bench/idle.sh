#!/usr/bin/env bash
# Idle: the CPU time and resident memory of pomrexd over BENCH_IDLE_SECONDS (default 60)
# with no window open, then the same while one window streams 25 frames/s to a player.
#
# Usage: bash bench/idle.sh BUILD_DIR (bench/run calls it)
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_init "$@"

SECONDS_IDLE=${BENCH_IDLE_SECONDS:-60}
CPU_GOAL_PCT=0.1
RSS_GOAL_KB=4096
HZ=$(getconf CLK_TCK)

# sample LABEL: CPU share and resident memory of the service over the span.
sample() {
  local label=$1 c0 c1 t0 t1 rss peak=0 i
  c0=$(bench_cpu_ticks "$BENCH_SVC_PID") t0=$(bench_now_us)
  for ((i = 0; i < SECONDS_IDLE; i++)); do
    sleep 1
    rss=$(bench_rss_kb "$BENCH_SVC_PID")
    ((rss > peak)) && peak=$rss
  done
  c1=$(bench_cpu_ticks "$BENCH_SVC_PID") t1=$(bench_now_us)
  local pct
  pct=$(awk -v c=$((c1 - c0)) -v hz="$HZ" -v us=$((t1 - t0)) 'BEGIN { printf "%.3f", c / hz / (us / 1e6) * 100 }')
  bench_result "idle: $label" "CPU over ${SECONDS_IDLE} s ($((c1 - c0)) ticks of 1/$HZ s)" "$pct" "% of a core" \
    "goal < $CPU_GOAL_PCT %" "$(bench_ratio "$pct" "$CPU_GOAL_PCT")"
  bench_result "idle: $label" "resident memory, highest" "$peak" kB "goal < $RSS_GOAL_KB kB" \
    "$(bench_ratio "$peak" "$RSS_GOAL_KB")"
}

play_start_p2pd --quiet
play_start_camera cam 001002003 11110
play_wait_cameras cam
bench_service svc --p2pd-host 127.0.0.1 --p2pd-fallback 127.0.0.1 --stun-server 127.0.0.1
sleep 3  # the start-up checks of the rendezvous thread are over
echo "  no window" >&2
sample "no window"

echo "  streaming 25 frames/s" >&2
e2e_viewer "$E2E_TMP/play.out" play --window 0 --cam 001002003 --password "$PLAY_PASSWORD" \
  --expect play_reply --wait 20000 --json
e2e_has_line "$E2E_TMP/play.out" '"type_name":"play_reply"' '"failed":0' || e2e_die "the play fails"
e2e_start player "$FFMPEG" -nostdin -loglevel error -rtsp_transport udp -i "$PLAY_URL" -an \
  -t $((SECONDS_IDLE + 30)) -f null -
sleep 3  # the player is set up and the stream flows
sample "streaming 25 frames/s"
exit 0
