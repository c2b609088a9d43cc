#!/usr/bin/env bash
# Players that probe and players that are killed on a relayed play (as root): on the NAT
# testbed, behind two symmetric NATs, window 0 plays through the relay (normal login
# with a control channel, and fast connect). A probe (OPTIONS and DESCRIBE) that closes
# leaves the window playing; a player (ffmpeg) decodes 100 frames and is killed
# mid-stream: the camera gets the service's STOP_OP and CLOSE_OP through the tunnel and
# ends the session within 1 s, nothing of the session reaches the phone from 2 s after
# the kill on, no tunnel is left, and the next player gets the proxy's error answer.
#
# Usage: bash tests/e2e/test_relay_late_players.sh BUILD_DIR   (as root)
# shellcheck source-path=SCRIPTDIR source=relay_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/relay_lib.sh"
# shellcheck source=players_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/players_lib.sh"
relay_e2e_init "$@"

relay_bed random random
relay_start_relay relay
relay_start_p2pd
relay_start_camera normal 001002003 --log-time --log-media
relay_start_camera fast 001002004 --port 11111 --fver 0x22 --log-time --log-media
natbed_e2e_service
natbed_e2e_hello
PLAYERS_IN_PHONE=(ip netns exec "$(natbed_ns phone)")
# What the relay sends into the phone's tunnels, beyond bare acknowledgements.
PLAYERS_COUNTED="ip saddr $RELAY_IP tcp sport $RELAY_PORT ip length > 100"
OUT=$E2E_TMP/out

CASES=("normal 001002003 normal login" "fast 001002004 fast connect")
for c in "${CASES[@]}"; do
  read -r name id label <<<"$c"
  label="relayed, $label"
  cam_mark=$(e2e_line_count "$(e2e_output "$name")")
  mark=$(play_log_mark)
  play_request 0 "$id" "$PLAY_PASSWORD" "$OUT.$name.play"
  relay_check_success "$label" "$OUT.$name.play" "$name" 0
  players_check_probe "$label: a probe" OPTIONS DESCRIBE
  if e2e_poll 3 play_log_order "$mark" "rtsp client sent no SETUP, window 0 stays" &&
    ! play_log_order "$mark" "CloseWindowInfo 0 OK!"; then
    e2e_pass "$label: the probe's close leaves window 0 playing"
  else
    e2e_fail "$label: the probe's close leaves window 0 playing" "$(play_svc)"
  fi
  e2e_start "player.$name" "$FFMPEG" -nostdin -loglevel error -rtsp_transport udp -i "$PLAY_URL" -map 0 \
    -flush_packets 1 -f framecrc "$OUT.$name.frames"
  if play_wait_frames "$OUT.$name.frames" 100 30; then
    e2e_pass "$label: the player after the probe decodes 100 frames through the relay"
  else
    e2e_fail "$label: the player after the probe decodes 100 frames through the relay" \
      "$(e2e_output "player.$name")" "$(play_svc)"
  fi
  vtl=$(players_stream_vtl "$name" "$cam_mark")
  players_kill_check "$label, killed mid-stream" "player.$name" "$name" "${vtl:-none}"
  if e2e_poll 3 play_log_order "$mark" "rtsp client close the connection" "CloseWindowInfo 0 OK!"; then
    e2e_pass "$label: the player's leaving closes window 0"
  else
    e2e_fail "$label: the player's leaving closes window 0" "$(play_svc)"
  fi
  relay_check_no_tunnel "$label, after the kill"
  players_check_refused "$label, after the killed player"
done

e2e_finish
