#!/usr/bin/env bash
# Which rendezvous ports answer: the reachability check of the service against real
# rendezvous servers (p2pd-sim) on 127.0.0.1 and 127.0.0.2, run by rendezvous-probe.
# Covers the order of first answer, a port answered by two servers, the early end at
# four ports, faulty answers, no answer at all, and the rendezvous thread's start-up
# on the fallback addresses when no host name resolves.
#
# Usage: bash tests/e2e/test_rendezvous_reach.sh BUILD_DIR
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/rendezvous_lib.sh"
e2e_init "$@"
rdv_init "$@"
OUT=$E2E_TMP/probe

# --- Order of first answer; four ports end the wait -----------------------------------
# The answers come 0, 200, 400 and 600 ms late on 53, 161, 123 and 27540.
rdv_sim order 127.0.0.1 --delay 161:200 --delay 123:400 --delay 27540:600
RDV_EVIDENCE=("$(e2e_output order)")
rdv_probe "$OUT.order" --p2pd 127.0.0.1 reach
rdv_expect "the ports are listed in the order of their first answer" "$OUT.order" reach \
  rv=0 cnt=4 ports=53,161,123,27540 reachable=3
rdv_check_less "the fourth port ends the 2000 ms wait early" \
  "$(rdv_field "$OUT.order" reach elapsed_ms)" 1500 "$OUT.order"
for port in 27540 123 161 53; do
  rdv_check_count "one query reached port $port" 1 "$(e2e_output order)" \
    "rx port=$port " "op=WAN_INFO_REQ_OP" "len=20" "magic=0x88"
done
# The empty second slot has no server: nothing is sent to address 0, so no send error.
rdv_check_count "the empty second slot is not asked and gives no send error" 0 "$OUT.order" \
  "failed to send query to 0x0:"
e2e_stop order

# --- Two servers: a port answered by both is listed once -----------------------------
rdv_sim both1 127.0.0.1 --ports 27540,123 --delay 123:300
rdv_sim both2 127.0.0.2 --ports 27540
RDV_EVIDENCE=("$(e2e_output both1)" "$(e2e_output both2)")
rdv_probe "$OUT.both" --p2pd 127.0.0.1 --p2pd 127.0.0.2 reach
rdv_expect "27540 from both servers and 123 from one: listed once each" "$OUT.both" reach \
  rv=0 cnt=2 ports=27540,123
rdv_check_count "the second server got its query on 27540" 1 "$(e2e_output both2)" \
  "rx port=27540 " "op=WAN_INFO_REQ_OP"
rdv_check_count "no send error with both slots filled" 0 "$OUT.both" "failed to send query"
e2e_stop both1
e2e_stop both2

# --- Faulty answers are ignored -------------------------------------------------------
# Only 27540 of the first server answers properly, and last of all (after 500 ms): every
# faulty answer arrives before it, and none of them counts.
rdv_sim faults1 127.0.0.1 --delay 27540:500 --bad-checksum-ports 123 --stale-seq-ports 161 \
  --wrong-op-ports 53
rdv_sim faults2 127.0.0.2 --wrong-magic-ports 27540,123,161,53
RDV_EVIDENCE=("$(e2e_output faults1)" "$(e2e_output faults2)")
rdv_probe "$OUT.faults" --p2pd 127.0.0.1 --p2pd 127.0.0.2 reach
rdv_expect "bad checksum, stale seqno, wrong op and wrong magic_id do not count" "$OUT.faults" reach \
  rv=0 cnt=1 ports=27540 reachable=3
rdv_check_count "the first server sent its three faulty answers" 3 "$(e2e_output faults1)" \
  "tx port=" "faults="
rdv_check_count "the second server sent four answers with a camera's magic_id" 4 "$(e2e_output faults2)" \
  "tx port=" "magic=0x77" "faults=wrong-magic"
e2e_stop faults1
e2e_stop faults2

# --- No answer ------------------------------------------------------------------------
rdv_sim silent 127.0.0.1 --silent-ports 27540,123,161,53
RDV_EVIDENCE=("$(e2e_output silent)")
rdv_probe "$OUT.silent" --p2pd 127.0.0.1 reach
rdv_expect "no answering port: -1 and nothing recorded" "$OUT.silent" reach \
  rv=-1 cnt=0 ports= reachable=0
e2e_stop silent

# --- The rendezvous thread on the fallback addresses ----------------------------------
rdv_sim fb2 127.0.0.2 --delay 123:300
rdv_sim fb3 127.0.0.3 --ports 27540,123 --delay 123:300
RDV_EVIDENCE=("$(e2e_output fb2)" "$(e2e_output fb3)")
rdv_probe "$OUT.fallback" --p2pd-host no-such-p2pd.invalid --p2pd-host no-such-p2pd-2.invalid \
  --p2pd-fallback 127.0.0.2 --p2pd-fallback 127.0.0.3 thread
rdv_expect "no host name resolves: the thread checks the two fallback servers" "$OUT.fallback" thread \
  p2pd=127.0.0.2,127.0.0.3 count=2 fallback=1 cnt=4 reachable=3 startup_pending=0
for sim in fb2 fb3; do
  rdv_check_count "fallback server $sim got the reachability queries on 27540" 1 \
    "$(e2e_output $sim)" "rx port=27540 " "op=WAN_INFO_REQ_OP"
done

# Slot 0 empty, slot 1 a name that resolves (an address text resolves to itself).
rdv_probe "$OUT.slot1" --p2pd-host "" --p2pd-host 127.0.0.3 --p2pd-fallback 127.0.0.2 thread
rdv_expect "slot 0 empty, slot 1 resolving: entry 0 is slot 1's server, count 1" "$OUT.slot1" thread \
  p2pd=127.0.0.3,0.0.0.0 count=1 fallback=0 cnt=2 ports=27540,123
rdv_check_count "the fallback server is not asked once a name resolves" 1 "$(e2e_output fb2)" \
  "rx port=27540 " "op=WAN_INFO_REQ_OP"

e2e_finish
