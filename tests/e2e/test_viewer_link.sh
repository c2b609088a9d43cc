#!/usr/bin/env bash
# The viewer link end to end: pomrexd as the host process, pomrex-viewer as the viewer.
# Covers the hello and its address indication, the stop and address requests, a frame
# with a bad magic value, the exit request, and the move of the viewer-link port when
# its port is taken (+100 each time, exit status 5 after 21 failed binds).
#
# Usage: bash tests/e2e/test_viewer_link.sh BUILD_DIR
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_init "$@"

# After a hello the service asks the rendezvous servers for its public address on the
# main thread; nothing answers in this namespace, so the next request may wait a few
# seconds for its answer.
REPLY_WAIT_MS=10000
SILENCE_MS=1500  # how long a request that must not be answered is listened to

ACK_HEX='"hex":"A0 0A 00 05 01 02 FE 01 00"'

# start_service NAME [FLAG...]: pomrexd with every log category written to
# $E2E_TMP/NAME.pf/3g_debug.txt, rendezvous and STUN servers on loopback.
start_service() {
  local name=$1
  shift
  mkdir -p "$E2E_TMP/$name.pf"
  e2e_start "$name" "$POMREXD" --program-files "$E2E_TMP/$name.pf" \
    --log-sinks 0x2 --log-categories 0xffffffff \
    --p2pd-host 127.0.0.1 --p2pd-fallback 127.0.0.1 --stun-server 127.0.0.1 "$@"
}
service_log() { echo "$E2E_TMP/$1.pf/3g_debug.txt"; }

# --- One service on the default port -------------------------------------------------
start_service svc
LOG=$(service_log svc)
OUT=$E2E_TMP/out
if ! e2e_wait_port udp 127.0.0.1 6037; then
  e2e_fail "pomrexd binds its viewer link on 127.0.0.1:6037" "$(e2e_output svc)" "$LOG"
  e2e_finish
fi
e2e_pass "pomrexd binds its viewer link on 127.0.0.1:6037"

e2e_viewer "$OUT.hello" hello --json --expect hello_ack,local_address --wait $REPLY_WAIT_MS
e2e_check_rc "hello is answered with an acknowledgement and a local address indication" \
  0 "$E2E_RC" "$OUT.hello" "$OUT.hello.err"
e2e_check_line "the acknowledgement is the 9-byte type 2 frame, from the viewer-link socket" \
  "$OUT.hello" '"type":2,' '"via":"reply"' '"from":"127.0.0.1:6037"' "$ACK_HEX"
e2e_check_line "the local address indication (0xC3) names $E2E_LOCAL_IP and reaches the viewer port" \
  "$OUT.hello" '"type":195,' '"via":"viewer_port"' "\"local_address\":\"$E2E_LOCAL_IP\""

e2e_viewer "$OUT.stop" stop --window 1 --json --expect stop_reply --wait $REPLY_WAIT_MS
e2e_check_rc "stop of window 1 is answered" 0 "$E2E_RC" "$OUT.stop" "$OUT.stop.err"
e2e_check_line "the stop reply is type 10 for window 1, not failed" \
  "$OUT.stop" '"type":10,' '"via":"reply"' \
  '"hex":"A0 0A 00 0B 01 0A 01 01 01 09 01 00 FE 01 00"'

# The hello's variable 13 moves the viewer port: indications follow it.
e2e_viewer "$OUT.hello2" hello --port 6200 --json --expect hello_ack,local_address --wait $REPLY_WAIT_MS
e2e_check_line "a hello announcing port 6200 gets its local address indication on 6200" \
  "$OUT.hello2" '"type":195,' '"via":"viewer_port"' "\"local_address\":\"$E2E_LOCAL_IP\""
# A hello without variable 13 keeps the announced port.
e2e_start keep6200 "$VIEWER" listen --port 6200 --json --expect local_address --wait $REPLY_WAIT_MS
e2e_wait_port udp 127.0.0.1 6200 || e2e_die "cannot listen on port 6200"
e2e_viewer "$OUT.hello3" hello --port 0 --json --expect hello_ack --wait $REPLY_WAIT_MS
e2e_check_rc "a hello without a viewer port is acknowledged" 0 "$E2E_RC" "$OUT.hello3" "$OUT.hello3.err"
if e2e_wait_exit keep6200 $((REPLY_WAIT_MS / 1000 + 5)); then
  e2e_check_rc "its local address indication still goes to port 6200" 0 \
    "${E2E_STATUS_OF[keep6200]}" "$(e2e_output keep6200)"
else
  e2e_fail "the listener on port 6200 ends" "$(e2e_output keep6200)"
fi
e2e_viewer "$OUT.address" address --port 6200 --json --expect local_address --wait $REPLY_WAIT_MS
e2e_check_rc "the address request sends the local address indication to the announced port" \
  0 "$E2E_RC" "$OUT.address" "$OUT.address.err" "$LOG"

# A hello with magic A0 0B: dropped, with the parse failure in the log.
e2e_viewer "$OUT.badmagic" raw "A0 0B 00 05 01 01 FE 01 00" --port 6200 --json --wait $SILENCE_MS
e2e_check_rc "a frame with a bad magic value gets no answer" 3 "$E2E_RC" "$OUT.badmagic"
e2e_check "nothing at all arrives for it" test "$(e2e_line_count "$OUT.badmagic")" = 0
if e2e_wait_log "$LOG" "parse failed, rv = -2" 5; then
  e2e_pass "the service logs the bad magic as a parse failure (-2)"
else
  e2e_fail "the service logs the bad magic as a parse failure (-2)" "$LOG"
fi

e2e_viewer "$OUT.exit" exit --short --json --expect exit_reply --wait $REPLY_WAIT_MS
e2e_check_line "the short exit request is answered with the exit reply (0xF1) for window 0" \
  "$OUT.exit" '"type":241,' '"via":"reply"' \
  '"hex":"A0 0A 00 0B 01 F1 01 01 00 09 01 00 FE 01 00"'
if e2e_wait_exit svc 10; then
  e2e_check_rc "pomrexd ends with status 240 after the exit request" 240 "${E2E_STATUS_OF[svc]}" \
    "$(e2e_output svc)" "$LOG"
else
  e2e_fail "pomrexd ends after the exit request" "$LOG"
fi
e2e_check_line "the service logs its exit" "$LOG" "Pomrex.exe exit!"
e2e_viewer "$OUT.after" hello --port 0 --wait $SILENCE_MS
e2e_check_rc "after the exit the viewer-link port is closed" 4 "$E2E_RC" "$OUT.after" "$OUT.after.err"

# --- Port 6037 taken: the service moves to 6137 ----------------------------------------
e2e_start hold6037 "$VIEWER" listen --port 6037 --json
e2e_wait_port udp 127.0.0.1 6037 || e2e_die "cannot hold port 6037"
start_service moved
LOG=$(service_log moved)
if e2e_wait_port udp 127.0.0.1 6137; then
  e2e_pass "with 6037 taken the viewer link binds 127.0.0.1:6137"
else
  e2e_fail "with 6037 taken the viewer link binds 127.0.0.1:6137" "$(e2e_output moved)" "$LOG"
fi
e2e_check_line "the failed bind is logged with the next port" \
  "$LOG" "Bind 6037 failed(10048). Try 6137"
e2e_viewer "$OUT.moved" hello --service-port 6137 --json --expect hello_ack,local_address \
  --wait $REPLY_WAIT_MS
e2e_check_line "the moved service answers a hello from 127.0.0.1:6137" \
  "$OUT.moved" '"type":2,' '"from":"127.0.0.1:6137"' "$ACK_HEX"
# The 9-byte exit is accepted whatever its magic value.
e2e_viewer "$OUT.moved_exit" raw "A0 0B 00 05 01 F0 FE 01 00" --service-port 6137 --json \
  --expect exit_reply --wait $REPLY_WAIT_MS
e2e_check_rc "a 9-byte exit with a bad magic value is still answered" 0 "$E2E_RC" \
  "$OUT.moved_exit" "$OUT.moved_exit.err"
if e2e_wait_exit moved 10; then
  e2e_check_rc "the moved service ends with status 240" 240 "${E2E_STATUS_OF[moved]}" "$LOG"
else
  e2e_fail "the moved service ends after the exit request" "$LOG"
fi

# --- All 21 ports 6037, 6137, ..., 8037 taken: exit status 5 ----------------------------
for ((port = 6137; port <= 8037; port += 100)); do
  e2e_start "hold$port" "$VIEWER" listen --port $port --json
done
for ((port = 6137; port <= 8037; port += 100)); do
  e2e_wait_port udp 127.0.0.1 $port || e2e_die "cannot hold port $port"
done
start_service full
LOG=$(service_log full)
if e2e_wait_exit full 20; then
  e2e_check_rc "with 21 viewer-link ports taken pomrexd ends with status 5" 5 \
    "${E2E_STATUS_OF[full]}" "$(e2e_output full)" "$LOG"
else
  e2e_fail "with 21 viewer-link ports taken pomrexd ends" "$LOG"
fi
e2e_check_line "the 21st bind tried is 8037, and the service gives up after it" \
  "$LOG" "Bind 8037 failed(10048). Try 8137"
e2e_check_line "the give-up is logged" "$LOG" "STOP P2PC!!!"
e2e_check "no 22nd bind is tried" e2e_file_lacks "$LOG" "Bind 8137 failed"
e2e_check_line "pomrexd says why it could not start" "$(e2e_output full)" \
  "pomrexd: no viewer-link port could be bound (6037 and the next 20, 100 apart, are busy)"

e2e_finish
