#!/usr/bin/env bash
# How a playing window ends, with a real player (ffmpeg) on the RTSP proxy: the viewer's
# stop request (the camera gets STOP_OP and CLOSE_OP over the control channel, or over
# the media channel with fast connect, and the window closes), the camera's own CLOSE_OP
# (the viewer is told that the window is closed) and a second play request on the
# playing window, which replaces the first play. Each time the proxy lets the player go
# and takes the next one.
#
# Usage: bash tests/e2e/test_play_window.sh BUILD_DIR
# shellcheck source-path=SCRIPTDIR source=play_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/play_lib.sh"
play_e2e_init "$@"
OUT=$E2E_TMP/out

play_start_p2pd
play_start_camera normal 001002003 11110
play_start_camera fast 001002004 11111 --fver 0x22
play_start_camera closer 001002005 11112 --close-after 5 --close-reason 5
play_wait_cameras normal fast closer
play_start_service

# media_vtl CAMERA MARK: the media channel that CAMERA started streaming after line MARK.
media_vtl() {
  tail -n "+$(($2 + 1))" "$(e2e_output "$1")" | sed -n 's/^stream vtl=\([0-9a-f]*\) started.*/\1/p' | head -n 1
}

# playing NAME CAMERA ID: window 0 plays CAMERA and a player (NAME) is decoding it.
playing() {
  local name=$1 cam=$2 id=$3
  play_request 0 "$id" "$PLAY_PASSWORD" "$OUT.play.$name"
  e2e_check_line "$name: window 0 plays $cam" "$OUT.play.$name" '"type_name":"play_reply"' '"failed":0'
  play_player_start "$name" "$OUT.frames.$name"
  if play_wait_frames "$OUT.frames.$name" 25; then
    e2e_pass "$name: the player decodes $cam's stream"
  else
    e2e_fail "$name: the player decodes $cam's stream" "$(e2e_output "$name")" "$(play_svc)"
  fi
}

# player_let_go NAME: the player ends on its own once the proxy closes its connection.
player_let_go() {
  if e2e_wait_exit "$1" 10; then
    e2e_pass "$1: the proxy lets the player go (it ends, status ${E2E_STATUS_OF[$1]})"
  else
    e2e_fail "$1: the proxy lets the player go" "$(e2e_output "$1")" "$(play_svc)"
  fi
}

# stop_route CAMERA MARK MEDIA: the channel the camera's first STOP_OP after line MARK
# came on: "media" (behind the control marker on the media channel MEDIA), "control" (on
# another channel, naming MEDIA), else what the line said.
stop_route() {
  local line
  line=$(tail -n "+$(($2 + 1))" "$(e2e_output "$1")" | grep -m 1 "^rx .* op=STOP_OP ")
  if [[ $line == *" vtl=$3 via=media media=$3"* ]]; then
    echo media
  elif [[ $line == *" media=$3"* && $line != *via=media* ]]; then
    echo control
  else
    echo "${line:-none}"
  fi
}

# --- The viewer's stop request -----------------------------------------------------------
# Each case: camera name, id, the channel that carries the stop (the control channel
# with the normal login, the media channel with fast connect), and the service's last
# word on it: with the normal login it closes the window; with fast connect the close
# request frees the media entry, the window's only one, and the window, left with no
# channel, stays as it is until its next request.
STOPS=(
  "normal|001002003|control|ControlMsg2IPC - send OP = 0x7b OK!|CloseWindowInfo 0 OK!"
  "fast|001002004|media|ControlMsg2IPCOverMediaCH - send OP = 0x7b OK!|FreeSockInfo"
)
for c in "${STOPS[@]}"; do
  IFS='|' read -r cam id route sent closed <<<"$c"
  name=stop-$cam
  cam_log=$(e2e_output "$cam")
  cam_mark=$(e2e_line_count "$cam_log")
  playing "$name" "$cam" "$id"
  vtl=$(media_vtl "$cam" "$cam_mark")
  mark=$(play_log_mark)
  e2e_viewer "$OUT.stop.$cam" stop --window 0 --expect stop_reply --wait 5000 --json
  e2e_check_line "$name: the stop request is answered (window 0, not failed)" "$OUT.stop.$cam" \
    '"type_name":"stop_reply"' '"window":0,' '"failed":0'
  play_check_order "$name: the service disconnects the streaming window 0 ($closed)" "$mark" \
    "Disconnect window 0 by Vistrel stop_request" " state = 28" "$sent" "$closed"
  if e2e_poll 5 play_file_order "$cam_log" "$cam_mark" "op=STOP_OP" "stream vtl=$vtl stopped by=STOP_OP" \
    "op=CLOSE_OP" "session vtl=$vtl end=close role=media"; then
    e2e_pass "$name: the camera gets STOP_OP and CLOSE_OP for its media channel $vtl"
  else
    e2e_fail "$name: the camera gets STOP_OP and CLOSE_OP for its media channel ${vtl:-?}" "$cam_log"
  fi
  got=$(stop_route "$cam" "$cam_mark" "$vtl")
  e2e_check "$name: ... over the $route channel (got: $got)" test "$got" = "$route"
  player_let_go "$name"
done

# --- The camera closes the window ------------------------------------------------------
# The viewer waits for the play reply and then for the window-closed message, which goes
# to its viewer port; meanwhile a player plays.
mark=$(play_log_mark)
e2e_start close-viewer "$VIEWER" play --window 0 --cam 001002005 --password "$PLAY_PASSWORD" \
  --expect play_reply,window_closed --wait "$PLAY_WAIT_MS" --json
close_out=$(e2e_output close-viewer)
if e2e_wait_log "$close_out" '"type_name":"play_reply"' 15; then
  play_player_start close-player "$OUT.frames.close"
  e2e_wait_exit close-viewer 15
  e2e_check_line "camera close: the viewer is told that window 0 is closed" "$close_out" \
    '"type_name":"window_closed"' '"window":0' '"via":"viewer_port"'
  e2e_check_line "camera close: ... after a successful play reply" "$close_out" \
    '"type_name":"play_reply"' '"failed":0'
  play_check_order "camera close: the service closes window 0 for the camera's reason 5" "$mark" \
    "Disconnect window 0 by IP Cam close_op, reason = 5" "CloseWindowInfo 0 OK!"
  e2e_check_line "camera close: the camera sent CLOSE_OP over the control channel" "$(e2e_output closer)" \
    "op=CLOSE_OP" "reason=5"
  player_let_go close-player
  n=$(play_frames "$OUT.frames.close" 0)
  e2e_check "camera close: the player had decoded the stream until then ($n frames)" test "$n" -ge 25
else
  e2e_fail "camera close: window 0 plays the closing camera" "$close_out" "$(play_svc)"
fi

# --- A second play on the playing window ------------------------------------------------
playing replace-first normal 001002003
normal_mark=$(e2e_line_count "$(e2e_output normal)")
fast_mark=$(e2e_line_count "$(e2e_output fast)")
mark=$(play_log_mark)
play_request 0 001002004 "$PLAY_PASSWORD" "$OUT.play.replace"
play_check_success "replace" "$OUT.play.replace" fast 0
play_check_order "replace: the service closes window 0 before it plays the new camera" "$mark" \
  "update new windowInfo[0]" "CloseWindowInfo 0 OK!" "RECVD Play request on window 0" "play success"
player_let_go replace-first
play_player "$OUT.frames.replace" 50
play_check_player "replace: a new player decodes the new camera's stream" "$OUT.frames.replace" 50 "$(play_svc)"
e2e_check "replace: ... which is the new camera's" \
  play_file_order "$(e2e_output fast)" "$fast_mark" "request=PLAY" "relay=data type=video-rtp"
if play_file_order "$(e2e_output normal)" "$normal_mark" "relay=data type=rtsp"; then
  e2e_fail "replace: the first camera gets no more RTSP" "$(e2e_output normal)"
else
  e2e_pass "replace: the first camera gets no more RTSP"
fi

e2e_finish
