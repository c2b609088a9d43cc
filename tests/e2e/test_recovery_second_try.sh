#!/usr/bin/env bash
# Second attempts at a channel: a camera that loses the port-information request, the
# greeting or the claim (USE_OP) of the first channel makes the service try once more
# with a new channel identity and new sockets, and the play then succeeds; a camera that
# loses it on every channel gets exactly one second attempt, after which the service
# asks the rendezvous server for a relay; this one offers none, so the viewer gets a
# failed play reply with reason 3.
#
# Usage: bash tests/e2e/test_recovery_second_try.sh BUILD_DIR
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
# shellcheck source=play_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/play_lib.sh"
# shellcheck source=recovery_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/recovery_lib.sh"
e2e_init "$@"
play_init "$@"

# name        camera id  port   lost request       on channels (all: every one)
CASES=(
  "port-info1 001002003 11110 PORT_INFO_REQ_OP 1"
  "port-info  001002004 11111 PORT_INFO_REQ_OP all"
  "hello1     001002005 11112 HELLO_OP         1"
  "hello      001002006 11113 HELLO_OP         all"
  "use1       001002007 11114 USE_OP           1"
  "use        001002008 11115 USE_OP           all"
)

play_start_p2pd
names=()
for c in "${CASES[@]}"; do
  read -r name id port op on <<<"$c"
  lose=$op
  [[ $on == all ]] || lose=$op:$on
  rec_camera "$name" "$id" "$port" --no-media --lose "$lose"
  names+=("$name")
done
play_wait_cameras "${names[@]}"
rec_service

# channels CAM: the vtl_id of each channel the camera was asked to make, in order.
channels() {
  awk '/^rx .*op=PORT_INFO_REQ_OP/ { for (i = 1; i <= NF; i++) if ($i ~ /^vtl=/) v = substr($i, 5);
       if (!(v in seen)) { seen[v] = 1; print v } }' "$1"
}

# greeting_ports CAM OP VTL: the service's source ports of OP on channel VTL.
source_ports() {
  awk -v op="op=$2" -v vtl="vtl=$3" '$1 == "rx" && index($0, op " ") && index($0, vtl) {
       split($2, a, ":"); print a[2] }' "$1" | sort -u
}

for c in "${CASES[@]}"; do
  read -r name id port op on <<<"$c"
  cam=$(e2e_output "$name")
  out=$E2E_TMP/play.$name
  svc_before=$(e2e_line_count "$SVC_LOG")
  if [[ $on == all ]]; then
    rec_play 0 "$id" "$out" play_reply 60000
  else
    rec_play 0 "$id" "$out" play_reply 60000
  fi
  tail -n "+$((svc_before + 1))" "$SVC_LOG" >"$out.svc"
  retries=$(grep -c "2nd try OpenP2PChannel" "$out.svc")
  e2e_check "$name: exactly one second attempt ($retries)" test "$retries" -eq 1
  mapfile -t vtl < <(channels "$cam")
  first=${vtl[0]:-} second=${vtl[1]:-}
  if [[ -n $first && -n $second && $first != "$second" ]]; then
    e2e_pass "$name: the second attempt has a new identity ($first, then $second)"
  else
    e2e_fail "$name: the second attempt has a new identity (${vtl[*]:-none})" "$cam"
  fi
  lost=$(rec_count "$cam" "rx " "op=$op " "vtl=$first" "ignored=lost")
  e2e_check "$name: the first channel's $op is lost ($lost times)" test "$lost" -ge 1
  if [[ $op != PORT_INFO_REQ_OP ]]; then
    p1=$(source_ports "$cam" "$op" "$first") p2=$(source_ports "$cam" "$op" "$second")
    if [[ -n $p1 && -n $p2 && $p1 != "$p2" ]]; then
      e2e_pass "$name: ... and from a new socket (port $p1, then $p2)"
    else
      e2e_fail "$name: ... and from a new socket (ports '$p1', '$p2')" "$cam"
    fi
  fi

  if [[ $on == all ]]; then
    e2e_check "$name: the channel still fails: no relay is offered, the play fails with reason 3" \
      e2e_has_line "$out" '"type_name":"play_reply"' '"failed":1' '"reason":3'
    e2e_check "$name: ... without a successful play reply" e2e_file_lacks "$out" '"failed":0'
    lost2=$(rec_count "$cam" "rx " "op=$op " "vtl=$second" "ignored=lost")
    e2e_check "$name: ... after the second channel's $op was lost too ($lost2 times)" test "$lost2" -ge 1
    # Nothing more is tried once the window is closed.
    sleep 3
    e2e_check "$name: no third channel (${#vtl[@]} in all)" test "$(channels "$cam" | wc -l)" -eq 2
  else
    e2e_check "$name: the play then succeeds" rec_played "$out"
    answered=$(rec_count "$cam" "vtl=$second" "op=$op " "rx ")
    lost2=$(rec_count "$cam" "vtl=$second" "op=$op " "ignored=lost")
    e2e_check "$name: ... the second channel's $op is answered" test "$answered" -ge 1 -a "$lost2" -eq 0
    # Channel 3 is the control channel; no further attempt at channel 1.
    e2e_check "$name: ... and only the control channel follows (${#vtl[@]} channels)" test "${#vtl[@]}" -eq 3
    e2e_check_line "$name: ... which the camera confirms" "$cam" "op=CONF_OP" "vtl=${vtl[2]:-none}" "to=CONTROL_OP"
    rec_stop 0 "$out.stop"
  fi
done

e2e_finish
