#!/usr/bin/env bash
# A play from end to end, with the normal login and with fast connect: the viewer's play
# request ends in a successful play reply (the port bytes D2 04 and the camera's time
# text), and a real player (ffmpeg) on the RTSP proxy decodes the camera's H.264 through
# the P2P media channel, at least 100 frames. The proxy binds the camera's own server
# ports when they are free, so the SETUP answers pass unchanged.
#
# Usage: bash tests/e2e/test_play_success.sh BUILD_DIR
# shellcheck source-path=SCRIPTDIR source=play_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/play_lib.sh"
play_e2e_init "$@"
OUT=$E2E_TMP/out

play_start_p2pd
play_start_camera normal 001002003 11110 --model 7
play_start_camera fast 001002004 11111 --fver 0x22 --audio --server-port 7000
play_wait_cameras normal fast
play_start_service

# Each case: camera name, id, the camera's login line, and whether it has audio.
CASES=(
  "normal 001002003 ok=1 via=digest 0"
  "fast 001002004 ok=1 via=try 1"
)
declare -A LABEL=([normal]="normal login" [fast]="fast connect")
for c in "${CASES[@]}"; do
  read -r name id login1 login2 audio <<<"$c"
  label=${LABEL[$name]}
  cam_log=$(e2e_output "$name")
  mark=$(play_log_mark)
  play_request 0 "$id" "$PLAY_PASSWORD" "$OUT.play.$name"
  play_check_success "$label" "$OUT.play.$name" "$name" 0
  e2e_check_line "$label: the camera logged the service in ($login1 $login2)" "$cam_log" "$login1 $login2"

  play_player "$OUT.frames.$name" 100
  play_check_player "$label: a player decodes 100 frames of the camera's H.264 through the proxy" \
    "$OUT.frames.$name" 100 "$cam_log" "$(play_svc)"
  if ((audio)); then
    a=$(play_frames "$OUT.frames.$name" 1)
    e2e_check "$label: ... and the audio track alongside ($a frames)" test "$a" -ge 1
  fi
  if play_log_order "$mark" "bind to another"; then
    e2e_fail "$label: the proxy binds the camera's own server ports (no rewrite)" "$(play_svc)"
  else
    e2e_pass "$label: the proxy binds the camera's own server ports (no rewrite)"
  fi
  # The player's end closes window 0; the next case plays it anew.
  if e2e_poll 5 play_log_order "$mark" "rtsp client close the connection" "CloseWindowInfo 0 OK!"; then
    e2e_pass "$label: the player's leaving closes window 0"
  else
    e2e_fail "$label: the player's leaving closes window 0" "$(play_svc)"
  fi
done

e2e_finish
