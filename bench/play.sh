#!/usr/bin/env bash
# Time to play: from the viewer's play request to its play reply, and to the first
# frame a streaming player decodes through the RTSP proxy, for the normal login and fast
# connect, with two rendezvous servers that both answer and with the second one silent.
# BENCH_PLAYS plays of each (default 20): the median and the worst.
#
# Usage: bash bench/play.sh BUILD_DIR (bench/run calls it)
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_init "$@"

PLAYS=${BENCH_PLAYS:-20}
REPLY_GOAL_MS=50
KEY_INTERVAL_MS=1000  # the camera's encoder makes a key frame every 25 frames at 25/s
# The player decodes as soon as it has a key frame instead of first probing the stream
# for a while (ffmpeg's default adds about a second that is the player's own).
read -ra PLAYER_FLAGS <<<"${BENCH_PLAYER_FLAGS--analyzeduration 0 -probesize 32}"
CAM=001002003

# One server a, one b (silent on every port when $1 is "silent"), the camera registered
# with both, and a service that knows both.
start_servers() {
  local b_flags=()
  [[ $1 == silent ]] && b_flags=(--silent-ports 27540,123,161,53)
  e2e_start p2pd_a "$P2PD_SIM" --addr 127.0.0.1 --quiet
  e2e_start p2pd_b "$P2PD_SIM" --addr 127.0.0.2 --quiet "${b_flags[@]}"
  e2e_wait_log "$(e2e_output p2pd_a)" "ready addr=127.0.0.1" || e2e_die "p2pd-sim a does not start"
  e2e_wait_log "$(e2e_output p2pd_b)" "ready addr=127.0.0.2" || e2e_die "p2pd-sim b does not start"
}

stop_servers() {
  e2e_stop p2pd_a
  e2e_stop p2pd_b
  unset 'E2E_PID_OF[p2pd_a]' 'E2E_PID_OF[p2pd_b]'
}

# measure CASE: PLAYS plays on window 0, each followed by a player's first frame and a stop.
measure() {
  local label=$1 replies=$E2E_TMP/$1.reply frames=$E2E_TMP/$1.frame after=$E2E_TMP/$1.after
  : >"$replies"
  : >"$frames"
  : >"$after"
  local i t0 t1 t2 failed=0
  for ((i = 1; i <= PLAYS; i++)); do
    t0=$(bench_now_us)
    e2e_viewer "$E2E_TMP/play.out" play --window 0 --cam "$CAM" --password "$PLAY_PASSWORD" \
      --expect play_reply --wait 20000 --json
    t1=$(bench_now_us)
    if ! e2e_has_line "$E2E_TMP/play.out" '"type_name":"play_reply"' '"failed":0'; then
      failed=$((failed + 1))
      e2e_viewer "$E2E_TMP/stop.out" stop --window 0 --expect stop_reply --wait 5000 --json
      continue
    fi
    timeout 20 "$FFMPEG" -nostdin -loglevel error "${PLAYER_FLAGS[@]}" -rtsp_transport udp -i "$PLAY_URL" -an \
      -frames:v 1 -f null - >"$E2E_TMP/player.out" 2>&1 </dev/null
    t2=$(bench_now_us)
    bench_ms "$t0" "$t1" >>"$replies"

    bench_ms "$t0" "$t2" >>"$frames"

    bench_ms "$t1" "$t2" >>"$after"

    e2e_viewer "$E2E_TMP/stop.out" stop --window 0 --expect stop_reply --wait 5000 --json
  done
  local med worst fmed fworst amed
  med=$(bench_median "$replies") worst=$(bench_max "$replies")
  fmed=$(bench_median "$frames") fworst=$(bench_max "$frames")
  amed=$(bench_median "$after")
  local goal=""
  [[ $label == *both* ]] && goal="goal $REPLY_GOAL_MS ms"
  bench_result "play: $label" "play reply, median of $PLAYS" "$med" ms "$goal" \
    "$([[ -n $goal ]] && bench_ratio "$med" "$REPLY_GOAL_MS")"
  bench_result "play: $label" "play reply, worst" "$worst" ms "$goal" \
    "$([[ -n $goal ]] && bench_ratio "$worst" "$REPLY_GOAL_MS")"
  bench_result "play: $label" "first decoded frame, median" "$fmed" ms
  bench_result "play: $label" "first decoded frame, worst" "$fworst" ms
  bench_result "play: $label" "reply to first frame, median" "$amed" ms "key-frame interval $KEY_INTERVAL_MS ms" \
    "$(bench_ratio "$amed" "$KEY_INTERVAL_MS")"
  ((failed == 0)) || bench_result "play: $label" "failed plays" "$failed" "of $PLAYS"
}

for servers in both silent; do
  start_servers "$servers"
  for login in normal fast; do
    fver=0x11
    [[ $login == fast ]] && fver=0x22
    e2e_start cam "$IPCAM_SIM" --id "$CAM" --password "$PLAY_PASSWORD" --port 11110 --fver "$fver" \
      --p2pd 127.0.0.1:27540 --p2pd 127.0.0.2:27540
    e2e_wait_log "$(e2e_output cam)" "ready cam=" 20 || e2e_die "the camera does not register"
    bench_service svc --p2pd-host 127.0.0.1 --p2pd-host 127.0.0.2 --p2pd-fallback 127.0.0.1 \
      --p2pd-fallback 127.0.0.2 --stun-server 127.0.0.1
    if [[ $servers == both ]]; then
      label="$login login, both servers answer"
    else
      label="$login login, one of two servers silent"
    fi
    [[ $login == fast ]] && label=${label/fast login/fast connect}
    echo "  $label" >&2
    # The hello round trip through the viewer program: what any request costs.
    if [[ $servers == both && $login == normal ]]; then
      : >"$E2E_TMP/hello.ms"
      for ((i = 1; i <= PLAYS; i++)); do
        t0=$(bench_now_us)
        e2e_viewer "$E2E_TMP/hello.out" hello --expect hello_ack --wait 10000 --json
        bench_ms "$t0" "$(bench_now_us)" >>"$E2E_TMP/hello.ms"
      done
      bench_result "play: viewer link" "hello to hello_ack, median (the viewer program's own cost)" \
        "$(bench_median "$E2E_TMP/hello.ms")" ms
    fi
    measure "$label"
    e2e_stop svc
    e2e_stop cam
    unset 'E2E_PID_OF[svc]' 'E2E_PID_OF[cam]'
  done
  stop_servers
done
exit 0
