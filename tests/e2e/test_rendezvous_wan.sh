#!/usr/bin/env bash
# The public-address query (GetWanInfo) against real rendezvous servers (p2pd-sim):
# the first answering port of the reachability check is the one asked, the bind port
# is the one the server sees, and the query gives up as it should with one and with two
# silent servers and with answers to an earlier query. Last, the service itself: its
# query after a viewer hello goes to the first port its start-up check heard.
#
# Usage: bash tests/e2e/test_rendezvous_wan.sh BUILD_DIR
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/rendezvous_lib.sh"
e2e_init "$@"
rdv_init "$@"
OUT=$E2E_TMP/probe

# wan_queries SIM PORT: the public-address queries that reached SIM from the probe's
# socket bound to PORT (on any rendezvous port).
wan_queries() { rdv_count "$(e2e_output "$1")" "op=WAN_INFO_REQ_OP" "from=127.0.0.1:$2 "; }

# --- The first answering port, the bind port ----------------------------------------
# 27540 is blocked; 161 answers at once, 53 after 200 ms, 123 after 400 ms.
rdv_sim first 127.0.0.1 --silent-ports 27540 --delay 53:200 --delay 123:400
RDV_EVIDENCE=("$(e2e_output first)")
rdv_probe "$OUT.first" --p2pd 127.0.0.1 reach wan --bind-port 40101
rdv_expect "the reachability check hears 161, 53, 123" "$OUT.first" reach rv=0 ports=161,53,123
rdv_expect "the public address is learnt, with the bound port as the server saw it" "$OUT.first" wan \
  rv=0 ip=127.0.0.1 port=40101 reachable=3
rdv_check_count "the query went to 161, the first port that answered" 1 "$(e2e_output first)" \
  "rx port=161 " "op=WAN_INFO_REQ_OP" "from=127.0.0.1:40101 "
e2e_check "and to no other port" test "$(wan_queries first 40101)" = 1
rdv_probe "$OUT.given" --p2pd 127.0.0.1 --available-ports 53,123 wan --bind-port 40107
rdv_expect "with available ports 53, 123 given, the query is answered" "$OUT.given" wan rv=0 port=40107
rdv_check_count "it went to 53 alone" 1 "$(e2e_output first)" "rx port=53 " "from=127.0.0.1:40107 "
e2e_check "and to no other port" test "$(wan_queries first 40107)" = 1
e2e_stop first

# --- One silent server: two sends, then -4 --------------------------------------------
rdv_sim silent1 127.0.0.1 --silent-ports 27540,123,161,53
rdv_sim silent2 127.0.0.2 --silent-ports 27540,123,161,53
RDV_EVIDENCE=("$(e2e_output silent1)" "$(e2e_output silent2)")
rdv_probe "$OUT.one" --p2pd 127.0.0.1 wan --bind-port 40102
rdv_expect "one silent server: no answer (-4)" "$OUT.one" wan rv=-4 ip=0.0.0.0 port=0 reachable=0
e2e_check "the one server was asked twice on 27540" \
  test "$(rdv_count "$(e2e_output silent1)" "rx port=27540 " "from=127.0.0.1:40102 ")" = 2

# --- Two silent servers, own socket: the fourth wait is refused (-3) -------------------
rdv_probe "$OUT.two" --p2pd 127.0.0.1 --p2pd 127.0.0.2 wan --bind-port 40103
rdv_expect "two silent servers: time-out (-3) after the third wait" "$OUT.two" wan rv=-3 ip=0.0.0.0
e2e_check "the first server was asked twice" test "$(wan_queries silent1 40103)" = 2
e2e_check "the second server was asked twice (the refused wait follows its second send)" \
  test "$(wan_queries silent2 40103)" = 2

# --- The caller's socket has no wait limit ----------------------------------------------
rdv_probe "$OUT.caller" --p2pd 127.0.0.1 --p2pd 127.0.0.2 --caller-socket --bind-port 40104 wan
rdv_expect "two silent servers on the caller's socket: no answer (-4)" "$OUT.caller" wan rv=-4
e2e_check "each server was asked twice" \
  test "$(wan_queries silent1 40104),$(wan_queries silent2 40104)" = 2,2
e2e_stop silent1
e2e_stop silent2

# --- Answers to an earlier query ------------------------------------------------------
# The first server answers every query with the seqno of the one before it; the second
# answers properly.
rdv_sim stale1 127.0.0.1 --stale-seq-ports 27540,123,161,53
rdv_sim good2 127.0.0.2
RDV_EVIDENCE=("$(e2e_output stale1)" "$(e2e_output good2)")
rdv_probe "$OUT.stale" --p2pd 127.0.0.1 wan --bind-port 40105
# Each dropped answer starts a wait that counts, so the three waits of its own socket
# are used up on the first server.
rdv_expect "answers with a stale seqno are ignored (own socket: -3)" "$OUT.stale" wan rv=-3 ip=0.0.0.0
e2e_check "the stale answers were sent" \
  test "$(rdv_count "$(e2e_output stale1)" "tx port=27540 " "to=127.0.0.1:40105 " "faults=stale-seq")" = 2
rdv_probe "$OUT.stale2" --p2pd 127.0.0.1 --p2pd 127.0.0.2 --caller-socket --bind-port 40106 wan
rdv_expect "past the stale server, the second server's answer is taken" "$OUT.stale2" wan \
  rv=0 ip=127.0.0.1 port=40106
e2e_check "after two sends to the first server, one to the second" \
  test "$(wan_queries stale1 40106),$(wan_queries good2 40106)" = 2,1
e2e_stop stale1
e2e_stop good2

# --- The service: after a hello it asks the first port its start-up check heard ---------
rdv_sim svcsim 127.0.0.1 --silent-ports 27540 --delay 161:200 --delay 53:400
RDV_EVIDENCE=("$(e2e_output svcsim)")
mkdir -p "$E2E_TMP/pf"
LOG=$E2E_TMP/pf/3g_debug.txt
e2e_start svc "$POMREXD" --program-files "$E2E_TMP/pf" --log-sinks 0x2 --log-categories 0xffffffff \
  --p2pd-host 127.0.0.1 --p2pd-fallback 127.0.0.1 --stun-server 127.0.0.1
if e2e_wait_log "$LOG" "available port cnt = 3, port = 123 161 53" 10; then
  e2e_pass "the service's start-up check hears 123, 161, 53"
else
  e2e_fail "the service's start-up check hears 123, 161, 53" "$LOG" "$(e2e_output svcsim)"
fi
e2e_viewer "$OUT.hello" hello --json --expect hello_ack,local_address --wait 10000
e2e_check_rc "the hello is answered" 0 "$E2E_RC" "$OUT.hello" "$OUT.hello.err"
# The hello's query leaves from the service's port 50000 after the acknowledgement.
e2e_wait_log "$(e2e_output svcsim)" "from=127.0.0.1:50000 " 5
rdv_check_count "the hello's public-address query went to port 123" 1 "$(e2e_output svcsim)" \
  "rx port=123 " "op=WAN_INFO_REQ_OP" "from=127.0.0.1:50000 "
rdv_check_count "and to no other port" 1 "$(e2e_output svcsim)" "op=WAN_INFO_REQ_OP" "from=127.0.0.1:50000 "
e2e_stop svc

e2e_finish
