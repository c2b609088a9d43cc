#!/usr/bin/env bash
# Control messages to a playing camera: the viewer's camera control goes out twice and
# is never resent, even when the camera does not answer it, and the window stays alive;
# the viewer's stop sends STOP_OP, then CLOSE_OP, naming the media channel, and the
# service's channel sockets are gone afterwards. Over the control channel with the
# normal login, over the media channel (behind the control marker) with fast connect.
#
# Usage: bash tests/e2e/test_recovery_control.sh BUILD_DIR
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
# shellcheck source=play_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/play_lib.sh"
# shellcheck source=recovery_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/recovery_lib.sh"
e2e_init "$@"
play_init "$@"

# Both cameras drop camera control, so that a resend would show.
play_start_p2pd
rec_camera normal 001002003 11110 --no-media --lose CAM_CONTROL_OP
rec_camera fast 001002004 11111 --no-media --lose CAM_CONTROL_OP --fver 0x22
play_wait_cameras normal fast
rec_service

# vtl_of CAM TEXT...: the vtl= of the first line of the camera's log holding every TEXT.
vtl_of() {
  local cam=$1 n
  shift
  n=$(rec_line_no "$cam" "$@")
  ((n > 0)) && rec_field "$(sed -n "${n}p" "$cam")" vtl
}

# answered_after CAM LINE: a keep-alive answer follows line LINE of the camera's log.
answered_after() { tail -n "+$(($2 + 1))" "$1" | grep -q "^tx .*op=KEEP_ALIVE_RESP_OP"; }

# port_of CAM OP VTL: the service's port that sent OP on channel VTL.
port_of() {
  awk -v op="op=$2 " -v v="vtl=$3" '$1 == "rx" && index($0, op) && index($0, v) { split($2, a, ":"); print a[2]; exit }' "$1"
}

# socket_open PORT: the service holds a UDP socket on PORT.
socket_open() { [[ -n $1 ]] && rec_udp_ports "$SVC_PID" | grep -qx "$1"; }

# socket_gone DESC PORT: the service holds no UDP socket on PORT.
socket_gone() {
  if [[ -n $2 ]] && ! socket_open "$2"; then
    e2e_pass "$1 (port $2)"
  else
    e2e_fail "$1 (port ${2:-?}; the service has: $(rec_udp_ports "$SVC_PID" | tr '\n' ' '))"
  fi
}

# run_case NAME WINDOW ID: the camera control, then the stop.
run_case() {
  local name=$1 w=$2 id=$3
  local cam out via=""
  cam=$(e2e_output "$name")
  out=$E2E_TMP/$name
  [[ $name == fast ]] && via="via=media"
  rec_play "$w" "$id" "$out.play"
  e2e_check "$name: the play succeeds" rec_played "$out.play"
  e2e_wait_log "$cam" "op=KEEP_ALIVE_RESP_OP" 5
  local media control channel
  media=$(vtl_of "$cam" "rx " "op=TRY_OP")
  control=$(vtl_of "$cam" "rx " "op=CONTROL_OP")
  channel=${control:-$media}
  [[ $name == fast ]] && channel=$media
  local media_port control_port=""
  media_port=$(port_of "$cam" TRY_OP "$media")
  [[ -n $control ]] && control_port=$(port_of "$cam" CONTROL_OP "$control")
  # While playing, the media socket is there to be seen.
  e2e_check "$name: the service's media socket (port ${media_port:-?}) is open while playing" \
    socket_open "$media_port"

  # Camera control: two sends, the same request, on the right channel; no resend.
  e2e_viewer "$out.control" control --window "$w" --param 7 --param2 9 --wait 0
  sleep 4
  local ctl
  mapfile -t ctl < <(grep -F "op=CAM_CONTROL_OP" "$cam" | grep "^rx ")
  e2e_check "$name: camera control reaches the camera exactly twice (${#ctl[@]})" test "${#ctl[@]}" -eq 2
  if ((${#ctl[@]} == 2)) && [[ $(rec_field "${ctl[0]}" seq) == "$(rec_field "${ctl[1]}" seq)" ]]; then
    e2e_pass "$name: ... both the same request (seq $(rec_field "${ctl[0]}" seq))"
  else
    e2e_fail "$name: ... both the same request" "$cam"
  fi
  e2e_check_line "$name: ... on its channel ($channel${via:+, $via}) with its parameters" "$cam" \
    "op=CAM_CONTROL_OP" "vtl=$channel" "param1=7 param2=9" "$via"
  # The keep-alive carries on, and is answered, after the unanswered control request.
  local after
  after=$(REC_LAST=1 rec_line_no "$cam" "rx " "op=CAM_CONTROL_OP")
  e2e_check "$name: ... the keep-alive goes on and is answered afterwards" \
    e2e_poll 12 answered_after "$cam" "$after"
  e2e_check "$name: ... camera control is never resent" test "$(grep -F "op=CAM_CONTROL_OP" "$cam" | grep -c "^rx ")" -eq 2
  e2e_check "$name: ... and the window stays open" e2e_file_lacks "$out.play" '"type_name":"window_closed"'

  # Stop: STOP_OP twice, then CLOSE_OP twice, on the same channel, naming the media one.
  rec_stop "$w" "$out.stop"
  e2e_check_rc "$name: the stop is answered" 0 "$E2E_RC" "$out.stop"
  e2e_wait_log "$cam" "end=close" 3
  local stops closes first_close last_stop
  stops=$(rec_count "$cam" "rx " "op=STOP_OP" "vtl=$channel" "media=$media" "$via")
  # The camera ends the channel at the first CLOSE_OP and finds the second one on no
  # channel of its own.
  closes=$(rec_count "$cam" "rx " "op=CLOSE_OP" "vtl=$channel" "$via")
  e2e_check "$name: STOP_OP twice on the channel, naming the media channel ($stops)" test "$stops" -eq 2
  e2e_check "$name: CLOSE_OP twice on the channel ($closes)" test "$closes" -eq 2
  e2e_check_line "$name: ... naming the media channel" "$cam" "rx " "op=CLOSE_OP" "vtl=$channel" "media=$media" "$via"
  last_stop=$(REC_LAST=1 rec_line_no "$cam" "rx " "op=STOP_OP")
  first_close=$(rec_line_no "$cam" "rx " "op=CLOSE_OP")
  e2e_check "$name: ... CLOSE_OP after STOP_OP" test "$last_stop" -gt 0 -a "$first_close" -gt "$last_stop"
  e2e_check_line "$name: the camera ends the media channel" "$cam" "session vtl=$media end=close role=media"
  socket_gone "$name: the service's media socket is gone" "$media_port"
  [[ -z $control_port ]] || socket_gone "$name: the service's control socket is gone" "$control_port"
}

run_case normal 0 001002003
run_case fast 1 001002004

e2e_finish
