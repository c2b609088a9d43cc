#!/usr/bin/env bash
# Stall: the longest gap between frames a playing window's player decodes while the
# viewer says hello again (each hello asks the rendezvous server for the public address),
# and while it reads the camera's settings (each read locates the camera, in window 1),
# against the longest gap over as long a span
# without either. BENCH_HELLOS hellos one after the other (default 20), then
# BENCH_READS settings reads (default 10), then window 1's play request while the
# rendezvous server is silent (stopped with SIGSTOP) for BENCH_SILENT_SECONDS (default
# 5): its location and public-address queries wait on the server the whole time.
#
# Usage: bash bench/stall.sh BUILD_DIR (bench/run calls it)
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
# shellcheck source=../tests/e2e/stall_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../tests/e2e/stall_lib.sh"
bench_init "$@"

HELLOS=${BENCH_HELLOS:-20}
READS=${BENCH_READS:-10}
SILENT_SECONDS=${BENCH_SILENT_SECONDS:-5}

play_start_p2pd --quiet
play_start_camera cam 001002003 11110
play_wait_cameras cam
bench_service svc --p2pd-host 127.0.0.1 --p2pd-fallback 127.0.0.1 --stun-server 127.0.0.1
e2e_viewer "$E2E_TMP/play.out" play --window 0 --cam 001002003 --password "$PLAY_PASSWORD" \
  --expect play_reply --wait 20000 --json
e2e_has_line "$E2E_TMP/play.out" '"type_name":"play_reply"' '"failed":0' || e2e_die "the play fails"

stall_player_start

quiet_from=$(bench_now_us)
sleep 2
quiet_to=$(bench_now_us)
hello_from=$quiet_to
for ((i = 0; i < HELLOS; i++)); do
  e2e_viewer "$E2E_TMP/hello.out" hello --expect hello_ack --wait 5000
  ((E2E_RC == 0)) || e2e_die "a hello is not answered"
done
sleep 0.5
hello_to=$(bench_now_us)
read_from=$(bench_now_us)
for ((i = 0; i < READS; i++)); do
  e2e_viewer "$E2E_TMP/read.out" settings get 001002003 "$PLAY_PASSWORD"
  ((E2E_RC == 0)) || e2e_die "a settings read is not answered: $(cat "$E2E_TMP/read.out" "$E2E_TMP/read.out.err" 2>/dev/null)"
done
sleep 0.5
read_to=$(bench_now_us)
# Window 1's play with the server silent; its viewer does not take the viewer port.
stall_server_silent
silent_from=$(bench_now_us)
e2e_start play1 "$VIEWER" play --port 0 --window 1 --cam 001002003 --password "$PLAY_PASSWORD" \
  --expect play_reply --wait $((SILENT_SECONDS * 1000 + 30000))
sleep "$SILENT_SECONDS"
silent_to=$(bench_now_us)
e2e_viewer "$E2E_TMP/stop1.out" stop --port 0 --window 1 --expect stop_reply --wait 5000
e2e_stop play1
stall_server_back
quiet_gap=$(stall_longest_gap "$quiet_from" "$quiet_to")
hello_gap=$(stall_longest_gap "$hello_from" "$hello_to")
read_gap=$(stall_longest_gap "$read_from" "$read_to")
silent_gap=$(stall_longest_gap "$silent_from" "$silent_to")
echo "    longest gap: $quiet_gap ms without hellos, $hello_gap ms during $HELLOS hellos," \
  "$read_gap ms during $READS settings reads, $silent_gap ms while window 1 waits on a silent server" >&2
bench_result "stall" "longest gap between frames, no hellos" "$quiet_gap" ms
bench_result "stall" "longest gap between frames, $HELLOS hellos" "$hello_gap" ms "goal <= $STALL_GOAL_MS ms" \
  "$(bench_ratio "$hello_gap" "$STALL_GOAL_MS")"
bench_result "stall" "longest gap between frames, $READS settings reads" "$read_gap" ms \
  "goal <= $STALL_GOAL_MS ms" "$(bench_ratio "$read_gap" "$STALL_GOAL_MS")"
bench_result "stall" "longest gap between frames, window 1 waits ${SILENT_SECONDS} s on a silent server" \
  "$silent_gap" ms "goal <= $STALL_GOAL_MS ms" "$(bench_ratio "$silent_gap" "$STALL_GOAL_MS")"
exit 0
