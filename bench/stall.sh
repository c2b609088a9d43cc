#!/usr/bin/env bash
# Stall: the longest gap between frames a playing window's player decodes while the
# viewer says hello again (each hello asks the rendezvous server for the public address
# on the main thread), and while it reads the camera's settings (each read locates the
# camera on the main thread, in window 1), against the longest gap over as long a span
# without either. BENCH_HELLOS hellos one after the other (default 20), then
# BENCH_READS settings reads (default 10).
#
# Usage: bash bench/stall.sh BUILD_DIR (bench/run calls it)
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_init "$@"

HELLOS=${BENCH_HELLOS:-20}
READS=${BENCH_READS:-10}
STALL_GOAL_MS=100

play_start_p2pd --quiet
play_start_camera cam 001002003 11110
play_wait_cameras cam
bench_service svc --p2pd-host 127.0.0.1 --p2pd-fallback 127.0.0.1 --stun-server 127.0.0.1
e2e_viewer "$E2E_TMP/play.out" play --window 0 --cam 001002003 --password "$PLAY_PASSWORD" \
  --expect play_reply --wait 20000 --json
e2e_has_line "$E2E_TMP/play.out" '"type_name":"play_reply"' '"failed":0' || e2e_die "the play fails"

times=$E2E_TMP/frame-times
play_timed_player_start player "$times"
e2e_poll 20 bash -c "(( \$(wc -l <'$times') >= 50 ))" || e2e_die "the player decodes nothing"
longest_gap() { play_longest_gap "$times" "$1" "$2"; }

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
quiet_gap=$(longest_gap "$quiet_from" "$quiet_to")
hello_gap=$(longest_gap "$hello_from" "$hello_to")
read_gap=$(longest_gap "$read_from" "$read_to")
echo "    longest gap: $quiet_gap ms without hellos, $hello_gap ms during $HELLOS hellos," \
  "$read_gap ms during $READS settings reads" >&2
bench_result "stall" "longest gap between frames, no hellos" "$quiet_gap" ms
bench_result "stall" "longest gap between frames, $HELLOS hellos" "$hello_gap" ms "goal <= $STALL_GOAL_MS ms" \
  "$(bench_ratio "$hello_gap" "$STALL_GOAL_MS")"
bench_result "stall" "longest gap between frames, $READS settings reads" "$read_gap" ms \
  "goal <= $STALL_GOAL_MS ms" "$(bench_ratio "$read_gap" "$STALL_GOAL_MS")"
exit 0
