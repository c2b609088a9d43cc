#!/usr/bin/env bash
# A POST that rejoins its tunnel through a proxy slow to take it holds up nothing else.
# Two windows play through relay-sim on a host of its own: window 0 (real H.264 to a
# player) straight to the relay, window 1 through tinyproxy on 127.0.0.1. The service
# declares a small POST body (--tunnel-content-length), so camera-control requests on
# window 1 soon fill it; then nftables drops the SYNs to tinyproxy's port, and the new
# POST's connect waits for the SYN the platform resends. Meanwhile window 0's player
# decodes on (the longest gap is printed beside a quiet span's; no time is asserted),
# window 1's requests written while it joins wait in the tunnel and, once the filter is
# gone and the POST joined, reach the relay after the old body's, every one of them.
#
# Usage: bash tests/e2e/test_relay_rejoin.sh BUILD_DIR
# shellcheck source-path=SCRIPTDIR source=play_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/play_lib.sh"
play_e2e_init "$@"
RELAY_SIM=$(readlink -f "$1")/relay-sim
e2e_need_built --tests "$RELAY_SIM"
for p in nft tinyproxy ss; do
  command -v "$p" >/dev/null || e2e_die "$p is needed (scripts/install-deps.sh installs it)"
done

RELAY_ADDR=198.18.1.9
RELAY_PORT=8000
CAM_ADDR=198.18.0.2
PROXY_PORT=8888
BODY=4096  # each POST's declared body (the smallest): about a hundred camera-control requests fill it
# shellcheck source=../../scripts/far_host.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/far_host.sh"
far_host_up "$RELAY_ADDR" || e2e_die "the relay host's namespace and link"
E2E_PIDS+=("$FAR_HOST_PID")
ip addr add "$CAM_ADDR/24" dev e2e0 || e2e_die "cannot add $CAM_ADDR"

e2e_start relay nsenter -t "$FAR_HOST_PID" -n "$RELAY_SIM" --addr "$RELAY_ADDR" --port "$RELAY_PORT"
RELAY_LOG=$(e2e_output relay)
e2e_wait_log "$RELAY_LOG" "ready addr=$RELAY_ADDR" || play_give_up "relay-sim starts" "$RELAY_LOG"
play_start_p2pd --relay-server "$RELAY_ADDR:$RELAY_PORT"
# No direct path: another address than the phone's and NAT order 0.
play_start_camera cam0 001002003 11110 --lan-addr "$CAM_ADDR" --nat 0 --relay "$RELAY_ADDR:8001"
play_start_camera cam1 001002005 11111 --lan-addr "$CAM_ADDR" --nat 0 --relay "$RELAY_ADDR:8001" --no-media
play_wait_cameras cam0 cam1
(umask 077 && od -An -N12 -tx1 /dev/urandom | tr -d ' \n' >"$E2E_TMP/proxy-password" && echo >>"$E2E_TMP/proxy-password")
e2e_tinyproxy_conf "$E2E_TMP/tinyproxy.conf" "$PROXY_PORT" viewer "$(head -n 1 "$E2E_TMP/proxy-password")"
e2e_start tinyproxy tinyproxy -d -c "$E2E_TMP/tinyproxy.conf"
e2e_wait_port tcp 127.0.0.1 "$PROXY_PORT" || play_give_up "tinyproxy starts" "$(e2e_output tinyproxy)"
play_start_service --tunnel-content-length "$BODY"

play_request 0 001002003 "$PLAY_PASSWORD" "$E2E_TMP/play0"
e2e_check_line "window 0 plays through the relay" "$E2E_TMP/play0" '"type_name":"play_reply"' '"failed":0'
e2e_viewer "$E2E_TMP/play1" play --window 1 --cam 001002005 --password "$PLAY_PASSWORD" --expect play_reply \
  --wait "$PLAY_WAIT_MS" --json --proxy "127.0.0.1:$PROXY_PORT" --proxy-user viewer \
  --proxy-password-file "$E2E_TMP/proxy-password"
e2e_check_line "window 1 plays through tinyproxy and the relay" "$E2E_TMP/play1" '"type_name":"play_reply"' \
  '"failed":0'
# The relay's tunnel of each camera, in the order they connected.
tunnel_of() { sed -n "s/.*connect tunnel=\([0-9a-f]*\) cam=$1 .*link=.*/\1/p" "$RELAY_LOG" | tail -n 1; }
T1=$(tunnel_of 001002005)
[[ -n $T1 && -n $(tunnel_of 001002003) ]] || play_give_up "both tunnels reach their cameras" "$RELAY_LOG" "$(play_svc)"

times=$E2E_TMP/frame-times
play_timed_player_start player "$times"
e2e_poll 20 bash -c "(( \$(wc -l <'$times') >= 50 ))" || play_give_up "window 0's player decodes" "$(play_svc)"
quiet_from=${EPOCHREALTIME/./}
sleep 3
quiet_to=${EPOCHREALTIME/./}

# Window 1's body is nearly used up by requests, before the proxy turns slow.
joins() { grep -c "tunnel join id=$T1 " "$RELAY_LOG"; }
control1() { e2e_viewer "$E2E_TMP/control.out" control --window 1 --param 1 --wait 0; }
joined=$(joins)
for ((i = 0; i < 400 && $(joins) == joined; i++)); do control1; done
e2e_check "window 1's body was used up and a new POST joined before ($i requests)" test "$(joins)" -gt "$joined"
nft -f - <<NFT || e2e_die "the SYN filter does not load"
table inet rejoin_block {
  chain out {
    type filter hook output priority 0; policy accept;
    ip daddr 127.0.0.1 tcp dport $PROXY_PORT tcp flags & (syn | ack) == syn counter drop
  }
}
NFT
joining() { [[ -n $(ss -Htn state syn-sent "dport = :$PROXY_PORT") ]]; }
joined=$(joins)
stall_from=${EPOCHREALTIME/./}
for ((i = 0; i < 400; i++)); do
  joining && break
  control1
done
e2e_check "window 1's next POST waits for its connect through the slow proxy ($i requests)" joining
connecting_from=${EPOCHREALTIME/./}
# Requests written while it joins: they wait in the tunnel.
for ((k = 0; k < 5; k++)); do control1; done
sleep 2
e2e_check "... and still waits after 2 s" joining
connecting_to=${EPOCHREALTIME/./}
nft delete table inet rejoin_block
e2e_poll 15 bash -c "(( \$(grep -c 'tunnel join id=$T1 ' '$RELAY_LOG') > $joined ))" || true
stall_to=${EPOCHREALTIME/./}
e2e_check "once the proxy takes it, the POST joins window 1's tunnel at the relay" test "$(joins)" -gt "$joined"
e2e_check_line "the service saw its POST join" "$SVC_LOG" "tunnel_out_reopen: output connection" "joined"

# While the connect was seen waiting, a tunnel thread stuck in it would hand window 0's
# player nothing at all.
frames=$(awk -v a="$connecting_from" -v b="$connecting_to" '$1 >= a && $1 <= b' "$times" | wc -l)
quiet_gap=$(play_longest_gap "$times" "$quiet_from" "$quiet_to")
stall_gap=$(play_longest_gap "$times" "$stall_from" "$stall_to")
echo "window 0's longest gap between frames: $quiet_gap ms over a quiet 3 s, $stall_gap ms over the" \
  "$(((stall_to - stall_from) / 1000)) ms from window 1's last requests before the join to its end" \
  "($frames frames over the $(((connecting_to - connecting_from) / 1000)) ms its connect was seen waiting)"
e2e_check "window 0's player decodes on while window 1's POST connects ($frames frames)" test "$frames" -gt 0
sleep 2
after=$(wc -l <"$times")
sleep 2
e2e_check "window 0 still streams after the join" test "$(wc -l <"$times")" -gt "$after"

e2e_check "window 1 stayed open through the join" e2e_file_lacks "$SVC_LOG" "Disconnect window 1"

# Window 1 ends: every frame its tunnel took reached the relay, across the join.
e2e_viewer "$E2E_TMP/stop1" stop --window 1 --expect stop_reply --wait 5000
closed() { e2e_file_has "$RELAY_LOG" "tunnel close id=$T1 "; }
e2e_poll 15 closed || true
relay_in=$(sed -n "s/.*tunnel close id=$T1 why=[^ ]* in=\([0-9]*\) .*/\1/p" "$RELAY_LOG" | head -n 1)
# Window 1's is the first tunnel to close.
line=$(grep -a " wrote [0-9]* frames on " "$SVC_LOG" | head -n 1)
svc_frames=$(sed -n 's/.* wrote \([0-9]*\) frames on .*/\1/p' <<<"$line")
e2e_check "every frame window 1's tunnel wrote reached the relay (service ${svc_frames:-?}, relay ${relay_in:-?})" \
  test -n "$svc_frames" -a "${svc_frames:-x}" = "${relay_in:-y}"
svc_dropped=$(sed -n 's/.* output connections, dropped \([0-9]*\).*/\1/p' <<<"$line")
e2e_check "none of the requests written while the POST joined was dropped (${svc_dropped:-?})" \
  test "${svc_dropped:-x}" = 0
e2e_finish
