#!/usr/bin/env bash
# Media relay on the direct path: a real play sets up the stream (ipcam-sim answers the
# login and the RTSP dialogue of relay-bench, which stands in for the player with a UDP
# sink on the player's port); then the camera stops and relay-bench takes its address
# and sends relay packets of 200 and 1000 bytes through the service at rising rates.
# Beside it, in the same run, the same sender and sink go through a bare forwarder.
#
# Usage: bash bench/relay.sh BUILD_DIR (bench/run calls it)
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_init "$@"
RELAY_BENCH=$(readlink -f "$1")/relay-bench
[[ -x $RELAY_BENCH ]] || e2e_die "$RELAY_BENCH is missing (bench/run builds it)"
FORWARDER_AT=127.0.0.3:9000
P99_MARGIN_US=50

declare -A fig=()
play_start_p2pd --quiet
# One play per size: without the camera the window lives only until its keep-alives fail.
for size in 200 1000; do
  play_start_camera cam 001002003 11110 --no-media
  play_wait_cameras cam
  bench_service svc --p2pd-host 127.0.0.1 --p2pd-fallback 127.0.0.1 --stun-server 127.0.0.1 ${BENCH_SVC_FLAGS:-}
  e2e_viewer "$E2E_TMP/play.out" play --window 0 --cam 001002003 --password "$PLAY_PASSWORD" \
    --expect play_reply --wait 20000 --json
  e2e_has_line "$E2E_TMP/play.out" '"type_name":"play_reply"' '"failed":0' || e2e_die "the play fails"

  coproc RB { "$RELAY_BENCH" run 127.0.0.1:11110 "$FORWARDER_AT" "$BENCH_SVC_PID" "$size" 2>"$E2E_TMP/rb.err"; }
  rb_pid=$RB_PID  # bash unsets RB_PID once the coprocess ends
  E2E_PIDS+=("$rb_pid")
  read -r -t 20 line <&"${RB[0]}" || e2e_die "relay-bench sets up no stream: $(cat "$E2E_TMP/rb.err")"
  [[ $line =~ ^rtsp\ ready\ port=([0-9]+) ]] || e2e_die "relay-bench: $line"
  sink_port=${BASH_REMATCH[1]}
  # The service's media socket: where the camera's relay packets went.
  svc_at=$(sed -n 's/^rx from=\([0-9.:]*\) relay=data type=rtsp.*/\1/p' "$(e2e_output cam)" | tail -n 1)
  [[ -n $svc_at ]] || e2e_die "no RTSP relay packet in the camera's log"
  e2e_stop cam
  e2e_start fwd "$RELAY_BENCH" forward "$FORWARDER_AT" "127.0.0.1:$sink_port"
  e2e_wait_log "$(e2e_output fwd)" ready || e2e_die "the forwarder does not start"
  echo "go $svc_at $(e2e_pid fwd)" >&"${RB[1]}"
  while read -r -t 120 tag path bytes figure value <&"${RB[0]}"; do
    [[ $tag == result ]] || continue
    fig[$path.$bytes.$figure]=$value
    echo "    $path $bytes bytes: $figure $value" >&2
  done
  wait "$rb_pid" 2>/dev/null
  E2E_REAPED[$rb_pid]=1
  e2e_stop fwd
  e2e_stop svc
  unset 'E2E_PID_OF[cam]' 'E2E_PID_OF[fwd]' 'E2E_PID_OF[svc]'
done
for size in 200 1000; do
  s=${fig[service.$size.lossless_rate]:-n/a} f=${fig[forwarder.$size.lossless_rate]:-n/a}
  goal="" ratio=$(bench_ratio "$s" "$f")
  [[ $size == 1000 ]] && goal="forwarder $f/s, goal >= 1.0x"
  bench_result "relay: $size bytes" "highest rate with <= 0.1% loss" "$s" datagrams/s "${goal:-forwarder $f/s}" "$ratio"
  for rate in 20000 50000; do
    s=${fig[service.$size.cpu_us_per_datagram_at_$rate]:-n/a} f=${fig[forwarder.$size.cpu_us_per_datagram_at_$rate]:-n/a}
    goal="forwarder $f us"
    [[ $size == 1000 ]] && goal="$goal, goal <= 1.0x"
    bench_result "relay: $size bytes" "CPU per datagram at $rate/s" "$s" us "$goal" "$(bench_ratio "$s" "$f")"
  done
  bench_result "relay: $size bytes" "added latency p50 at 1000/s" "${fig[service.$size.latency_p50_us]:-n/a}" us \
    "forwarder ${fig[forwarder.$size.latency_p50_us]:-n/a} us"
  s=${fig[service.$size.latency_p99_us]:-n/a} f=${fig[forwarder.$size.latency_p99_us]:-n/a}
  bench_result "relay: $size bytes" "added latency p99 at 1000/s" "$s" us \
    "forwarder $f us + $P99_MARGIN_US" "$(bench_ratio "$s" "$(awk -v f="$f" -v m=$P99_MARGIN_US 'BEGIN { if (f ~ /^[0-9.]+$/) print f + m; else print "n/a" }')")"
done
exit 0
