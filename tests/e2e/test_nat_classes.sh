#!/usr/bin/env bash
# The service's NAT test against real STUN servers (coturn) and real NATs (nftables
# routers of the NAT testbed, tests/e2e/nat_testbed.sh), each case on a testbed of its
# own:
#
#   none      no NAT: the test asks the servers, sees its own address and gives 10
#   known     no NAT, public address learnt by a play before the STUN list came: 10,
#             and not one datagram to a STUN server
#   masq      port-preserving masquerade: the main test socket keeps its port towards
#             every server on 3478 and 3479, so rule 1 (same port) gives 3, cone; each
#             test socket keeps its port too; the public-address indication reaches the
#             viewer with the router's address; the STUN-list reply held no address, so
#             the built-in list is asked
#   random    masquerade random: a new port towards every server and port, scattered
#             over the port range, so no run and more than 50 ports apart: 4
#   list8     a STUN-list reply of 8 addresses: exactly those are asked, not the
#             built-in list
#   list5     a reply of 5 addresses: the built-in list is asked instead, where only two
#             servers answer: fewer than three answers on 3478 give 0
#   stund_none, stund_masq, stund_random
#             no NAT, masquerade and masquerade random against stund (Debian's
#             stun-server), whose answers carry XOR-MAPPED-ADDRESS beside MAPPED-ADDRESS:
#             the same classes (10, 3, 4), told to the viewer by a service with its
#             logging off, which writes nothing but its start-up line
#
# pomrex-natcheck, run in the phone's namespace against the same servers, prints the
# class the service measured, for each NAT kind, and nothing on standard error.
#
# Usage: bash tests/e2e/test_nat_classes.sh BUILD_DIR   (as root)
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
# shellcheck source=play_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/play_lib.sh"
# shellcheck source=nat_testbed.sh
source "$(dirname "${BASH_SOURCE[0]}")/nat_testbed.sh"
natbed_e2e_init "$@"
play_init "$@"
NATCHECK=$NATBED_BUILD/pomrex-natcheck
[[ -x $NATCHECK ]] || e2e_die "$NATCHECK is missing; build it first"
CAM_ID=001002003
TEST_PORT_FIRST=20000  # the first test socket's port; each next one 2 higher

# service_class: the class the service's NAT test stored (empty until it ran).
service_class() { sed -n 's/.*NAT TYPE = \(-\{0,1\}[0-9]*\).*/\1/p' "$SVC_LOG" | head -n 1; }

# wan_ports: the answers of the NAT test, one server a line: "P S T".
wan_ports() {
  sed -n 's/.*TEST wan_ports([0-9]*) : //p' "$SVC_LOG" | head -n 1 | tr ' ' '\n' | grep . | tr '/' ' '
}

# listen_viewer: a viewer on the viewer port (6038) from before the service starts, for
# the public-address indication that the NAT test sends when it ends.
listen_viewer() {
  e2e_start listener "$VIEWER" listen --json --expect public_address --wait 120000
  e2e_poll 10 natbed_phone_port_bound udp 127.0.0.1 6038 || play_give_up "a viewer listens on 6038"
}

# wait_class DESC: until the NAT test has stored its class.
wait_class() {
  e2e_wait_log "$SVC_LOG" "NAT TYPE = " 60 || play_give_up "$1: the NAT test ends" "$(play_svc)"
}

# check_natcheck DESC WANT: pomrex-natcheck in the phone's namespace, against the
# service's STUN servers, prints class WANT.
check_natcheck() {
  local desc=$1 want=$2 out=$E2E_TMP/natcheck a args=()
  for a in "${NATBED_STUN_IPS[@]}"; do args+=(--stun-server "$a"); done
  natbed_exec phone timeout 60 "$NATCHECK" "${args[@]}" >"$out" 2>"$out.err"
  if grep -Eq "^class +$want:" "$out"; then
    e2e_pass "$desc: pomrex-natcheck prints the same class ($want)"
  else
    e2e_fail "$desc: pomrex-natcheck prints the same class ($want)" "$out" "$out.err"
  fi
  e2e_check "$desc: pomrex-natcheck writes nothing on standard error" test ! -s "$out.err"
}

# viewer_class: the NAT type the service tells the viewer's address request (empty
# while the NAT test has not stored one).
viewer_class() {
  e2e_viewer "$E2E_TMP/address" address --json --expect public_address --wait 2000
  sed -n 's/.*"nat_type":\([0-9]*\).*/\1/p' "$E2E_TMP/address" | head -n 1
}
viewer_has_class() { [[ -n $(viewer_class) ]]; }

# check_asked DESC FIRST LAST YESNO: the STUN servers FIRST..LAST got datagrams (yes)
# or none (no).
check_asked() {
  local desc=$1 first=$2 last=$3 want=$4 k n bad=""
  for ((k = first; k <= last; k++)); do
    n=$(natbed_stun_packets "$(natbed_stun_ip "$k")")
    if [[ $want == yes ]]; then ((n > 0)) || bad+=" $k"; else ((n == 0)) || bad+=" $k:$n"; fi
  done
  if [[ -z $bad ]]; then e2e_pass "$desc"; else e2e_fail "$desc (not so for servers$bad)" "$(play_svc)"; fi
}

case_none() {
  natbed_e2e_bed none none 8
  natbed_e2e_p2pd --stun-list ""
  natbed_e2e_service
  wait_class "no NAT"
  e2e_check "no NAT: the NAT test gives 10 (got $(service_class))" test "$(service_class)" = 10
  e2e_check_line "no NAT: the public address it sees is its own ($NATBED_PHONE_IP)" "$SVC_LOG" \
    "my wan ip = 0x$(printf '%02x' ${NATBED_PHONE_IP//./ })"
  check_asked "no NAT: it asked the STUN servers to learn that" 1 8 yes
  check_natcheck "no NAT" 10
}

case_known() {
  natbed_e2e_bed none none 8
  # No STUN-list reply yet: the rendezvous thread keeps asking while a play runs.
  natbed_e2e_p2pd
  natbed_e2e_camera cam "$CAM_ID"
  natbed_e2e_service
  natbed_e2e_hello
  play_request 0 "$CAM_ID" "$PLAY_PASSWORD" "$E2E_TMP/play"
  play_check_success "known address" "$E2E_TMP/play" cam 0
  e2e_check "known address: no STUN-list reply has come during the play" e2e_file_lacks "$SVC_LOG" "got stun ip list"
  # The server comes back with a list; the thread's next request gets it.
  natbed_stop p2pd
  natbed_start_p2pd "$NATBED_BUILD/p2pd-sim" --stun-list "$(IFS=,; echo "${NATBED_STUN_IPS[*]}")" ||
    play_give_up "p2pd-sim starts again"
  e2e_wait_log "$SVC_LOG" "got stun ip list" 60 || play_give_up "known address: the STUN list comes" "$(play_svc)"
  e2e_viewer "$E2E_TMP/address" address --json --expect public_address --wait 5000
  e2e_check_line "known address: the service reports NAT type 10 with its public address" "$E2E_TMP/address" \
    '"type_name":"public_address"' "\"public_address\":\"$NATBED_PHONE_IP\"" '"nat_type":10'
  check_asked "known address: not one datagram went to a STUN server" 1 8 no
  e2e_check "known address: the NAT test did not run" e2e_file_lacks "$SVC_LOG" "TEST wan_ports"
}

case_masq() {
  natbed_e2e_bed masq none 8
  natbed_e2e_p2pd --stun-list ""
  listen_viewer
  natbed_e2e_service
  wait_class "masquerade"
  e2e_check "masquerade: the NAT test gives 3, cone (got $(service_class))" test "$(service_class)" = 3
  local p s t i=0 main="" bad=""
  while read -r p s t; do
    [[ -z $main ]] && main=$p
    [[ $p == "$main" && $s == "$main" ]] || bad+=" P/S($i)=$p/$s"
    if ((i < 7)) && [[ $t != $((TEST_PORT_FIRST + 2 * i)) ]]; then bad+=" T($i)=$t"; fi
    i=$((i + 1))
  done < <(wan_ports)
  if ((i == 8)) && [[ -z $bad && $main != 0 ]]; then
    e2e_pass "masquerade: one port ($main) towards every server on 3478 and 3479, test sockets keep theirs"
  else
    e2e_fail "masquerade: one port towards every server on 3478 and 3479, test sockets keep theirs ($i servers;$bad)" \
      "$(play_svc)"
  fi
  check_asked "masquerade: after a STUN-list reply without addresses the built-in list is asked" 1 8 yes
  e2e_wait_exit listener 10
  e2e_check_line "masquerade: the public-address indication reaches the viewer with the router's address" \
    "$(e2e_output listener)" '"type_name":"public_address"' "\"public_address\":\"$NATBED_PHONE_WAN\""
  check_natcheck "masquerade" 3
}

case_random() {
  natbed_e2e_bed random none 8
  natbed_e2e_p2pd --stun-list ""
  natbed_e2e_service
  wait_class "masquerade random"
  e2e_check "masquerade random: the NAT test gives 4, two groups (got $(service_class))" test "$(service_class)" = 4
  local ports
  ports=$(wan_ports | awk '{print $1; print $2}' | sort -u | grep -vc '^0$')
  e2e_check "masquerade random: a port of its own towards every server and port ($ports of 16)" test "$ports" = 16
  check_natcheck "masquerade random" 4
}

case_list8() {
  natbed_e2e_bed masq none 8
  local k builtin=()
  for ((k = 9; k <= 16; k++)); do
    natbed_stun_host "$k"
    builtin+=(--stun-server "$(natbed_stun_ip "$k")")
  done
  natbed_e2e_p2pd --stun-list "$(IFS=,; echo "${NATBED_STUN_IPS[*]}")"
  natbed_e2e_service "${builtin[@]}"
  wait_class "a list of 8"
  check_asked "a list of 8: its servers are asked" 1 8 yes
  check_asked "a list of 8: the built-in servers are not" 9 16 no
  e2e_check "a list of 8: their answers give 3 (got $(service_class))" test "$(service_class)" = 3
}

case_list5() {
  natbed_e2e_bed masq none 5
  local list k builtin=()
  list=$(IFS=,; echo "${NATBED_STUN_IPS[*]}")
  # The built-in list: eight servers of which only the first two answer.
  natbed_start_stun 2 9 || play_give_up "STUN servers 9 and 10 start"
  for ((k = 9; k <= 16; k++)); do
    natbed_stun_host "$k"
    builtin+=(--stun-server "$(natbed_stun_ip "$k")")
  done
  natbed_e2e_p2pd --stun-list "$list"
  natbed_e2e_service "${builtin[@]}"
  wait_class "a list of 5"
  check_asked "a list of 5: the built-in servers are asked instead" 9 16 yes
  check_asked "a list of 5: its own servers are not" 1 5 no
  e2e_check "two answering servers give 0 (got $(service_class))" test "$(service_class)" = 0
  e2e_check_line "... the test counted two answers on 3478" "$SVC_LOG" "TEST wan_ports(2)"
}

# case_stund KIND WANT: the NAT test behind KIND against eight stund servers gives WANT,
# with the service's logging off.
case_stund() {
  local kind=$1 want=$2 desc="stund, $1"
  NATBED_STUN_SERVER=stund natbed_e2e_bed "$kind" none 8
  natbed_e2e_p2pd --stun-list ""
  listen_viewer
  natbed_e2e_service --log-sinks 0 --log-categories 0
  e2e_wait_exit listener 60 || play_give_up "$desc: the public-address indication comes" "$(e2e_output svc)"
  e2e_poll 20 viewer_has_class || play_give_up "$desc: the service tells its NAT type" "$E2E_TMP/address"
  e2e_check "$desc: the NAT test gives $want (got $(viewer_class))" test "$(viewer_class)" = "$want"
  check_asked "$desc: it asked the stund servers" 1 8 yes
  # With logging off pomrexd writes its start-up line and nothing else, on either stream.
  if grep -qv '^pomrexd: ' "$(e2e_output svc)"; then
    e2e_fail "$desc: pomrexd writes nothing but its start-up line" "$(e2e_output svc)"
  else
    e2e_pass "$desc: pomrexd writes nothing but its start-up line"
  fi
  check_natcheck "$desc" "$want"
}

case_stund_none() { case_stund none 10; }
case_stund_masq() { case_stund masq 3; }
case_stund_random() { case_stund random 4; }

run_case() { "case_$1"; }
# NAT_CLASSES_CASES picks cases by name, for a look at one.
# shellcheck disable=SC2086  # the case names
natbed_e2e_cases "${NAT_CLASSES_JOBS:-3}" run_case \
  ${NAT_CLASSES_CASES:-none known masq random list8 list5 stund_none stund_masq stund_random}
e2e_finish
