#!/usr/bin/env bash
# The camera location (LocateP2PdForSpecificCamID) against real rendezvous servers
# (p2pd-sim) on 127.0.0.1 and 127.0.0.2: the freshest registration wins and the first
# of equal ones stays, a stale one is refused, no answer (-77) is told from "not
# registered" (-78), port 123 is tried only when allowed, and an unreachable server ends
# the call at once.
#
# Usage: bash tests/e2e/test_rendezvous_locate.sh BUILD_DIR
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/rendezvous_lib.sh"
e2e_init "$@"
rdv_init "$@"
OUT=$E2E_TMP/probe
CAM=001002003

# camera ADDRESS UPDATE NAT MODEL UPNP FVER: a --camera value for $CAM.
camera() { echo "$CAM,$1:11110,$2,$3,$4,$5,$6"; }

# --- The freshest registration ----------------------------------------------------------
rdv_sim fresh1 127.0.0.1 --camera "$(camera 10.1.0.5 12 1 7 1 0x22)"
rdv_sim fresh2 127.0.0.2 --camera "$(camera 10.1.0.6 5 2 8 0 0x11)"
RDV_EVIDENCE=("$(e2e_output fresh1)" "$(e2e_output fresh2)")
rdv_probe "$OUT.fresh" --p2pd 127.0.0.1 --p2pd 127.0.0.2 locate --cam $CAM
rdv_expect "update times 12 and 5: the second server, with its camera fields" "$OUT.fresh" locate \
  rv=0 p2pd=127.0.0.2:27540 update=5 nat=2 model=8 upnp=0 fver=0x11 reachable=3
for sim in fresh1 fresh2; do
  rdv_check_count "$sim got one location query for $CAM on 27540" 1 "$(e2e_output $sim)" \
    "rx port=27540 " "op=LOCATE_CAM_REQ_OP" "len=36" "magic=0x88" "ver=2" "cam=$CAM"
done
e2e_stop fresh1
e2e_stop fresh2

# --- Equal update times: the first reply to arrive stays ---------------------------------
rdv_sim eq1 127.0.0.1 --camera "$(camera 10.1.0.5 7 1 7 1 0x22)"
rdv_sim eq2 127.0.0.2 --camera "$(camera 10.1.0.6 7 2 8 0 0x11)" --delay-ms 300
RDV_EVIDENCE=("$(e2e_output eq1)" "$(e2e_output eq2)")
rdv_probe "$OUT.eq" --p2pd 127.0.0.1 --p2pd 127.0.0.2 locate --cam $CAM
rdv_expect "7 and 7, the first server answers first: it stays chosen" "$OUT.eq" locate \
  rv=0 p2pd=127.0.0.1:27540 update=7 nat=1 model=7 upnp=1 fver=0x22
e2e_stop eq1
e2e_stop eq2
rdv_sim eqb1 127.0.0.1 --camera "$(camera 10.1.0.5 7 1 7 1 0x22)" --delay-ms 300
rdv_sim eqb2 127.0.0.2 --camera "$(camera 10.1.0.6 7 2 8 0 0x11)"
RDV_EVIDENCE=("$(e2e_output eqb1)" "$(e2e_output eqb2)")
rdv_probe "$OUT.eqb" --p2pd 127.0.0.1 --p2pd 127.0.0.2 locate --cam $CAM
rdv_expect "7 and 7, the second server answers first: it stays chosen" "$OUT.eqb" locate \
  rv=0 p2pd=127.0.0.2:27540 update=7 nat=2
e2e_stop eqb1
e2e_stop eqb2

# --- Stale registrations ---------------------------------------------------------------
for age in 40 41; do
  want=0
  [[ $age == 41 ]] && want=-99
  rdv_sim "age$age" 127.0.0.1 --camera "$(camera 10.1.0.5 $age 1 7 1 0x22)"
  RDV_EVIDENCE=("$(e2e_output "age$age")")
  rdv_probe "$OUT.age$age" --p2pd 127.0.0.1 locate --cam $CAM --two-ports
  rdv_expect "the freshest registration with update time $age gives $want" "$OUT.age$age" locate rv=$want
  rdv_check_count "a registration found on 27540 ends the call: port 123 is not asked" 0 \
    "$(e2e_output "age$age")" "rx port=123 "
  e2e_stop "age$age"
done

# --- No answer (-77) and not registered (-78) -------------------------------------------
rdv_sim quiet1 127.0.0.1 --silent-ports 27540,123,161,53
rdv_sim quiet2 127.0.0.2 --bad-checksum-ports 27540,123,161,53
rdv_sim other3 127.0.0.3 --camera 001002004,10.1.0.7:11110,3,0,7,0,0x11
RDV_EVIDENCE=("$(e2e_output quiet1)" "$(e2e_output quiet2)" "$(e2e_output other3)")
rdv_probe "$OUT.none" --p2pd 127.0.0.1 --p2pd 127.0.0.2 locate --cam $CAM
rdv_expect "silence and bad checksums only: no server answered (-77)" "$OUT.none" locate \
  rv=-77 reachable=0
rdv_probe "$OUT.unreg" --p2pd 127.0.0.1 --p2pd 127.0.0.3 locate --cam $CAM
rdv_expect "a server answered without the camera: not registered (-78)" "$OUT.unreg" locate \
  rv=-78 reachable=3
rdv_check_count "its answer said the camera is not registered" 1 "$(e2e_output other3)" \
  "tx port=27540 " "cam=$CAM" "registered=0"
e2e_stop quiet1
e2e_stop quiet2
e2e_stop other3

# --- Port 123 only when allowed -----------------------------------------------------------
rdv_sim p1 127.0.0.1 --silent-ports 27540 --camera "$(camera 10.1.0.5 9 1 7 1 0x22)"
rdv_sim p2 127.0.0.2 --silent-ports 27540 --camera "$(camera 10.1.0.6 4 2 8 0 0x11)"
RDV_EVIDENCE=("$(e2e_output p1)" "$(e2e_output p2)")
rdv_probe "$OUT.one" --p2pd 127.0.0.1 --p2pd 127.0.0.2 locate --cam $CAM
rdv_expect "27540 blocked, one port allowed: no answer (-77)" "$OUT.one" locate rv=-77
rdv_check_count "port 123 of the first server was not asked" 0 "$(e2e_output p1)" "rx port=123 "
rdv_check_count "port 123 of the second server was not asked" 0 "$(e2e_output p2)" "rx port=123 "
rdv_probe "$OUT.second" --p2pd 127.0.0.1 --p2pd 127.0.0.2 locate --cam $CAM --two-ports
rdv_expect "27540 blocked, two ports allowed: found on port 123 of the fresher server" "$OUT.second" locate \
  rv=0 p2pd=127.0.0.2:123 update=4 nat=2
for sim in p1 p2; do
  rdv_check_count "$sim was asked on 123 in the second pass" 1 "$(e2e_output $sim)" \
    "rx port=123 " "op=LOCATE_CAM_REQ_OP" "cam=$CAM"
done
e2e_stop p1
e2e_stop p2

# --- An unreachable server ends the call at once ----------------------------------------
# A route inside this namespace makes sends to 198.18.200.1 fail with "no route to host":
# nothing is sent anywhere.
ip route add unreachable 198.18.200.1/32 || e2e_die "cannot add the unreachable route"
rdv_sim after 127.0.0.1 --camera "$(camera 10.1.0.5 3 1 7 1 0x22)"
RDV_EVIDENCE=("$(e2e_output after)")
rdv_probe "$OUT.unreach" --p2pd 198.18.200.1 --p2pd 127.0.0.1 --log-dir "$E2E_TMP" locate --cam $CAM
rdv_expect "a send that fails with host unreachable gives -1" "$OUT.unreach" locate rv=-1
rdv_check_count "the server after it is not asked" 0 "$(e2e_output after)" "op=LOCATE_CAM_REQ_OP"
e2e_check "the failure is logged with error 10065" \
  e2e_has_line "$E2E_TMP/3g_debug.txt" "LocateP2PdForSpecificCamID 1 send failed! p2pd = 0xc612c801:27540, windows error code = 10065"
e2e_stop after

e2e_finish
