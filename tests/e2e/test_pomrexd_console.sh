#!/usr/bin/env bash
# What pomrexd tells the person who runs it: on its defaults with logging off, one
# start-up line (viewer-link port, RTSP port, rendezvous servers) and nothing about the
# empty second rendezvous slot; the start-up line says when the viewer-link port moved
# and when the RTSP proxy could not listen; SIGTERM and SIGINT end it with status 0.
#
# Usage: bash tests/e2e/test_pomrexd_console.sh BUILD_DIR
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_init "$@"
P2PD_SIM=$(dirname "$POMREXD")/p2pd-sim
[[ -x $P2PD_SIM ]] || e2e_die "$P2PD_SIM is missing; build it first"

STARTED='pomrexd: viewer link 127.0.0.1:'
RENDEZVOUS='; rendezvous servers localhost (fallback 127.0.0.1)'

# The built-in rendezvous server: localhost (127.0.0.1) in slot 0, slot 1 empty.
e2e_start p2pd "$P2PD_SIM"
P2PD_LOG=$(e2e_output p2pd)
e2e_wait_log "$P2PD_LOG" "ready addr=" || e2e_die "p2pd-sim does not start: $(cat "$P2PD_LOG")"

# start_default NAME: pomrexd on its defaults (logging off); true once it printed its
# start-up line.
start_default() {
  mkdir -p "$E2E_TMP/$1.pf"
  e2e_start "$1" "$POMREXD" --program-files "$E2E_TMP/$1.pf"
  e2e_wait_log "$(e2e_output "$1")" "$STARTED"
}

# --- On its defaults: one line, and nothing after the reachability check -------------
FIRST=$E2E_TMP/first.log
if start_default first; then
  e2e_check_line "the start-up line names the viewer link, the RTSP proxy and the rendezvous servers" \
    "$FIRST" "${STARTED}6037; RTSP proxy 127.0.0.1:554$RENDEZVOUS"
else
  e2e_fail "pomrexd prints its start-up line" "$FIRST"
fi
# The rendezvous thread asks for the STUN list only after the reachability check.
if e2e_wait_log "$P2PD_LOG" "op=STUN_LIST_REQ_OP" 20; then
  e2e_pass "the reachability check is over (the STUN list is asked for)"
else
  e2e_fail "the reachability check is over (the STUN list is asked for)" "$P2PD_LOG"
fi
for port in 27540 123 161 53; do
  e2e_check_line "the one configured server is asked on port $port" \
    "$P2PD_LOG" "rx port=$port " "op=WAN_INFO_REQ_OP"
done

# --- A second service beside it: the viewer link moves, the RTSP port is taken --------
SECOND=$E2E_TMP/second.log
if start_default second; then
  e2e_check_line "the start-up line says the viewer link moved because 6037 was busy" \
    "$SECOND" "${STARTED}6137 (6037 was busy); "
  e2e_check_line "the start-up line says the RTSP proxy is not listening" \
    "$SECOND" "RTSP proxy 127.0.0.1:554 NOT listening" "$RENDEZVOUS"
else
  e2e_fail "the second pomrexd prints its start-up line" "$SECOND"
fi

# --- SIGTERM and SIGINT ----------------------------------------------------------------
# stop_with NAME SIGNAL: sends the signal by pid; the status is checked.
stop_with() {
  kill "-$2" "$(e2e_pid "$1")"
  if e2e_wait_exit "$1" 10; then
    e2e_check_rc "pomrexd ($1) ends with status 0 on SIG$2" 0 "${E2E_STATUS_OF[$1]}" "$(e2e_output "$1")"
    e2e_check_line "it says it stops on SIG$2" "$(e2e_output "$1")" "pomrexd: stopping on SIG$2"
  else
    e2e_fail "pomrexd ($1) ends on SIG$2" "$(e2e_output "$1")"
  fi
}
stop_with second INT
stop_with first TERM

# With logging off the console holds the start-up and the stop line, nothing else:
# no failed query to the empty second slot (address 0).
e2e_check "the service on its defaults printed two lines only" test "$(e2e_line_count "$FIRST")" = 2
e2e_check "nothing was said about the empty second rendezvous slot" e2e_file_lacks "$FIRST" "0x0:"

e2e_finish
