#!/usr/bin/env bash
# The proxy's SETUP-answer rewrite against a real player (ffmpeg): when the server ports
# that the camera announces are taken on 127.0.0.1, the proxy binds others with the same
# number of digits (10 up, or 10 down when going up would add a digit), rewrites
# server_port in the answer the player gets, and the player still plays through them:
# its own RTP and RTCP go to the new ports, nothing reaches the sockets that hold the
# camera's ports.
#
# Usage: bash tests/e2e/test_play_rewrite.sh BUILD_DIR
# shellcheck source-path=SCRIPTDIR source=play_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/play_lib.sh"
play_e2e_init "$@"
OUT=$E2E_TMP/out

# --log-media: the camera logs every relay packet, the player's reports among them.
play_start_p2pd
play_start_camera video 001002003 11110 --log-media
play_start_camera turn 001002004 11111 --log-media --audio --server-port 9995
play_wait_cameras video turn

# hold PORT: a socket on 127.0.0.1:PORT that logs whatever reaches it.
hold() {
  e2e_start "hold$1" "$VIEWER" listen --port "$1" --json
  e2e_wait_port udp 127.0.0.1 "$1" || play_give_up "port $1 is held" "$(e2e_output "hold$1")"
}
hold 6970   # the video RTP port of camera "video" (6970-6971)
hold 9995   # the video RTP port of camera "turn" (9995-9996)
hold 9997   # its audio RTP port (9997-9998)
play_start_service

# got_reports CAMERA MARK: the camera got video RTCP from the service after line MARK.
# shellcheck disable=SC2317  # called through e2e_poll
got_reports() {
  tail -n "+$(($2 + 1))" "$(e2e_output "$1")" | grep -qE '^rx from=[^ ]+ relay=data type=video-rtcp '
}

# Each case: camera, id, the held ports, and the lines the proxy logs for its new ports
# (the RTCP port it bound and the camera's).
CASES=(
  "video|001002003|6970|bind to another RTCP port 6981 (org 6971) for Video"
  "turn|001002004|9995 9997|bind to another RTCP port 9986 (org 9996) for Video|bind to another RTCP port 9988 (org 9998) for Audio"
)
for c in "${CASES[@]}"; do
  IFS='|' read -r -a f <<<"$c"
  cam=${f[0]} id=${f[1]} held=${f[2]} binds=("${f[@]:3}")
  cam_log=$(e2e_output "$cam")
  cam_mark=$(e2e_line_count "$cam_log")
  mark=$(play_log_mark)
  play_request 0 "$id" "$PLAY_PASSWORD" "$OUT.play.$cam"
  play_check_success "$cam" "$OUT.play.$cam" "$cam" 0
  play_player "$OUT.frames.$cam" 100
  play_check_player "$cam: with its server ports taken, a player still decodes 100 frames through the proxy" \
    "$OUT.frames.$cam" 100 "$cam_log" "$(play_svc)"
  for b in "${binds[@]}"; do
    e2e_check "$cam: the proxy says it bound other ports: $b" play_log_order "$mark" "$b"
  done
  if [[ $cam == turn ]]; then
    a=$(play_frames "$OUT.frames.$cam" 1)
    e2e_check "$cam: the audio track plays as well ($a frames)" test "$a" -ge 1
  fi
  # The player sends to the ports of the answer it got: the punch packets right after
  # SETUP and its receiver reports. They reach the camera through the proxy's new
  # sockets, and none reaches a held port.
  if e2e_poll 5 got_reports "$cam" "$cam_mark"; then
    e2e_pass "$cam: the player's video reports reach the camera through the proxy's new ports"
  else
    e2e_fail "$cam: the player's video reports reach the camera through the proxy's new ports" "$cam_log"
  fi
  for p in $held; do
    if [[ -s $(e2e_output "hold$p") ]]; then
      e2e_fail "$cam: nothing reaches the held port $p" "$(e2e_output "hold$p")"
    else
      e2e_pass "$cam: nothing reaches the held port $p"
    fi
  done
done

e2e_finish
