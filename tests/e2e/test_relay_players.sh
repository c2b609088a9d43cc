#!/usr/bin/env bash
# Real players from Debian play a relayed camera through the RTSP proxy (as root): on the
# NAT testbed both sides sit behind a symmetric NAT, so the play goes through the relay
# server's tunnel, and each player decodes at least 100 frames: mpv (its own choice,
# RTP inside the RTSP connection), ffmpeg over TCP and UDP, GStreamer's rtspsrc over
# TCP, over UDP and with its default protocols. A player inside its connection gets the
# camera's RTP as interleaved frames while the camera is asked for UDP, and GStreamer's
# receiver report on its connection reaches the camera through the tunnel.
#
# Usage: bash tests/e2e/test_relay_players.sh BUILD_DIR   (as root)
# shellcheck source-path=SCRIPTDIR source=relay_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/relay_lib.sh"
relay_e2e_init "$@"
play_need_players
CAM_ID=001002003

relay_bed random random
relay_start_relay relay
relay_start_p2pd
relay_start_camera cam "$CAM_ID" --log-media
natbed_e2e_service
natbed_e2e_hello
CAM_LOG=$(e2e_output cam)

# One case: player, transport, the client ports the camera is asked for (30000-30001:
# the player takes RTP inside its connection; "player": its own UDP ports), frames.
CASES=(
  "mpv default 30000-30001 100"
  "ffmpeg tcp 30000-30001 100"
  "ffmpeg udp player 100"
  "gst tcp 30000-30001 150"
  "gst udp player 100"
  "gst default player 100"
)
for c in "${CASES[@]}"; do
  read -r player transport ports frames <<<"$c"
  label="relayed, $player, $transport"
  out=$E2E_TMP/$player.$transport
  mark=$(play_log_mark)
  cam_mark=$(e2e_line_count "$CAM_LOG")
  play_request 0 "$CAM_ID" "$PLAY_PASSWORD" "$out.play"
  relay_check_success "$label" "$out.play" cam 0
  play_matrix_case "$label" "$player" "$transport" "$ports" "$frames" "$out" "$CAM_LOG" "$cam_mark"
  play_check_left "$label" "$mark"
  relay_check_no_tunnel "$label, after the play"
done

e2e_finish
