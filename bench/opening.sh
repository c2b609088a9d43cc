#!/usr/bin/env bash
# Opening: the longest gap between the frames a relayed window's player decodes while
# another window's tunnel connects to a relay that drops SYNs, against the 100 ms goal
# and against the longest gap over a quiet span before it. Window 0 plays a camera
# through relay-sim on a host of its own (as bench/tunnel.sh, with real H.264); then
# nftables on the relay's host drops the SYNs of new connections to the relay port and
# window 1 asks for a second camera behind the same relay: its tunnel's connect waits
# for the platform's connect time while window 0 plays on.
#
# Usage: bash bench/opening.sh BUILD_DIR (bench/run calls it)
here=$(dirname "${BASH_SOURCE[0]}")
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$here/lib.sh"
bench_init "$@"
RELAY_SIM=$(readlink -f "$1")/relay-sim
e2e_need_built "$RELAY_SIM"
command -v nft >/dev/null || e2e_die "nft is needed (scripts/install-deps.sh installs nftables)"
STALL_GOAL_MS=100
RELAY_ADDR=198.18.1.9
RELAY_PORT=8000
CAM_ADDR=198.18.0.2
# shellcheck source=../scripts/far_host.sh
source "$here/../scripts/far_host.sh"
far_host_up "$RELAY_ADDR" || e2e_die "the relay host's namespace and link"
E2E_PIDS+=("$FAR_HOST_PID")
ip addr add "$CAM_ADDR/24" dev e2e0 || e2e_die "cannot add $CAM_ADDR"

e2e_start relay nsenter -t "$FAR_HOST_PID" -n "$RELAY_SIM" --addr "$RELAY_ADDR" --port "$RELAY_PORT" --quiet
e2e_wait_log "$(e2e_output relay)" "ready addr=$RELAY_ADDR" || e2e_die "relay-sim does not start: $(cat "$(e2e_output relay)")"
play_start_p2pd --quiet --relay-server "$RELAY_ADDR:$RELAY_PORT"
# No direct path: another address than the phone's and NAT order 0, as scripts/demo.sh --relay.
play_start_camera cam0 001002003 11110 --lan-addr "$CAM_ADDR" --nat 0 --relay "$RELAY_ADDR:8001"
play_start_camera cam1 001002005 11111 --lan-addr "$CAM_ADDR" --nat 0 --relay "$RELAY_ADDR:8001"
play_wait_cameras cam0 cam1
bench_service svc --p2pd-host 127.0.0.1 --p2pd-fallback 127.0.0.1 --stun-server 127.0.0.1
e2e_viewer "$E2E_TMP/play.out" play --window 0 --cam 001002003 --password "$PLAY_PASSWORD" \
  --expect play_reply --wait 20000 --json
e2e_has_line "$E2E_TMP/play.out" '"type_name":"play_reply"' '"failed":0' || e2e_die "the relayed play fails"

times=$E2E_TMP/frame-times
play_timed_player_start player "$times"
e2e_poll 20 bash -c "(( \$(wc -l <'$times') >= 50 ))" || e2e_die "the player decodes nothing"

quiet_from=$(bench_now_us)
sleep 3
quiet_to=$(bench_now_us)

nsenter -t "$FAR_HOST_PID" -n nft -f - <<NFT || e2e_die "the relay host's SYN filter does not load"
table inet relay_block {
  chain in {
    type filter hook input priority 0; policy accept;
    ip daddr $RELAY_ADDR tcp dport $RELAY_PORT tcp flags & (syn | ack) == syn drop
  }
}
NFT
connect_from=$(bench_now_us)
e2e_start viewer1 "$VIEWER" play --window 1 --cam 001002005 --password "$PLAY_PASSWORD" \
  --expect window_closed --wait 30000 --json
e2e_poll 10 bash -c "[[ -n \$(ss -Htn state syn-sent 'dst $RELAY_ADDR' 'dport = :$RELAY_PORT') ]]" ||
  e2e_die "window 1's tunnel does not connect to the relay"
# The connect lasts the platform's connect time (10 s), after window 1 gave up.
e2e_poll 20 bash -c "[[ -z \$(ss -Htn state syn-sent 'dst $RELAY_ADDR' 'dport = :$RELAY_PORT') ]]" ||
  e2e_die "window 1's connect does not end"
connect_to=$(bench_now_us)
frames=$(awk -v a="$connect_from" -v b="$connect_to" '$1 >= a && $1 <= b' "$times" | wc -l)
((frames > 0)) || e2e_die "window 0 decodes nothing while window 1's tunnel connects"

quiet_gap=$(play_longest_gap "$times" "$quiet_from" "$quiet_to")
connect_gap=$(play_longest_gap "$times" "$connect_from" "$connect_to")
echo "    longest gap of the relayed window: $quiet_gap ms quiet, $connect_gap ms while window 1's" \
  "tunnel connected ($(bench_ms "$connect_from" "$connect_to") ms, $frames frames)" >&2
bench_result "opening" "longest gap between relayed frames, quiet" "$quiet_gap" ms
bench_result "opening" "longest gap between relayed frames, another tunnel's SYNs dropped" "$connect_gap" ms \
  "goal <= $STALL_GOAL_MS ms" "$(bench_ratio "$connect_gap" "$STALL_GOAL_MS")"
bench_result "opening" "the same, against the quiet span" "$connect_gap" ms "quiet $quiet_gap ms" \
  "$(bench_ratio "$connect_gap" "$quiet_gap")"
exit 0
