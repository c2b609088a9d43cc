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
RELAY_LOG=$(e2e_output relay)
CAM_LOG=$(e2e_output cam)

# cam_since MARK TEXT...: a line of the camera's log after line MARK holds every TEXT.
cam_since() {
  local mark=$1
  shift
  tail -n +"$((mark + 1))" "$CAM_LOG" >"$E2E_TMP/cam.since"
  e2e_has_line "$E2E_TMP/cam.since" "$@"
}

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
  if [[ $player == ffmpeg ]]; then
    play_player "$out.frames" "$frames" "$transport"
    n=$(play_frames "$out.frames" 0)
  else
    play_other_player "$player" "$transport" "$out.frames" "$frames"
    n=$(play_other_frames "$player" "$out.frames")
  fi
  if ((PLAY_RC == 0 && n >= frames)); then
    e2e_pass "$label: the player decodes $frames frames through the relay and the proxy ($n)"
  else
    e2e_fail "$label: the player decodes $frames frames through the relay and the proxy ($n frames, status $PLAY_RC)" \
      "$out.frames.err" "$CAM_LOG" "$RELAY_LOG" "$(play_svc)"
  fi
  if [[ $ports == player ]]; then
    if cam_since "$cam_mark" "request=SETUP" "track=1 status=200 client_port=" &&
      ! cam_since "$cam_mark" "request=SETUP" "client_port=30000-30001"; then
      e2e_pass "$label: the camera is asked for the player's own UDP ports"
    else
      e2e_fail "$label: the camera is asked for the player's own UDP ports" "$E2E_TMP/cam.since"
    fi
  else
    e2e_check "$label: the player takes RTP inside its connection; the camera is asked for UDP ($ports)" \
      cam_since "$cam_mark" "request=SETUP" "track=1 status=200 client_port=$ports"
    if [[ $player == gst ]]; then
      e2e_check "$label: its receiver report on its connection reaches the camera as RTCP" \
        cam_since "$cam_mark" "relay=data type=video-rtcp" "head=81c9"
    fi
  fi
  if e2e_poll 5 play_log_order "$mark" "rtsp client close the connection" "CloseWindowInfo 0 OK!"; then
    e2e_pass "$label: the player's leaving closes window 0"
  else
    e2e_fail "$label: the player's leaving closes window 0" "$(play_svc)"
  fi
  relay_check_no_tunnel "$label, after the play"
done

e2e_finish
