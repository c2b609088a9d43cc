#!/usr/bin/env bash
# Real players from Debian play the camera through the RTSP proxy, each until it has
# decoded 100 frames: mpv (its own choice of transport, RTP inside the RTSP connection),
# ffmpeg over TCP (RTP inside the connection) and over UDP, GStreamer's rtspsrc over TCP,
# over UDP and with its default protocols. Players inside the connection get the
# interleaved transport they asked for, while the camera is asked for UDP as before.
# During a UDP play and a TCP play, datagrams from another local port to the proxy's
# RTP and RTCP sockets never reach the camera (it logs the first bytes of each packet
# the service sends it) and are counted as drops.
#
# Usage: bash tests/e2e/test_play_players.sh BUILD_DIR
# shellcheck source-path=SCRIPTDIR source=play_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/play_lib.sh"
play_e2e_init "$@"
play_need_players
OUT=$E2E_TMP/out
CAM_ID=001002003
CAM_SERVER_PORT=6970   # the camera's server_port: the proxy's track sockets, when free

play_start_p2pd
play_start_camera cam "$CAM_ID" 11110 --log-media --server-port "$CAM_SERVER_PORT"
play_wait_cameras cam
play_start_service
CAM_LOG=$(e2e_output cam)

# cam_since MARK TEXT...: a line of the camera's log after line MARK holds every TEXT.
cam_since() {
  local mark=$1
  shift
  tail -n +"$((mark + 1))" "$CAM_LOG" >"$E2E_TMP/cam.since"
  e2e_has_line "$E2E_TMP/cam.since" "$@"
}

# strangers_send MARKER: while the proxy's video track sockets are bound, datagrams that
# begin with MARKER from fresh local ports to each of them, a few times.
strangers_send() {
  local port i
  e2e_poll 20 e2e_port_bound udp 127.0.0.1 "$((CAM_SERVER_PORT + 1))" || return 1
  for i in 1 2 3 4 5; do
    for port in "$CAM_SERVER_PORT" "$((CAM_SERVER_PORT + 1))"; do
      printf '%s-not-from-the-player-%s' "$1" "$i" >"/dev/udp/127.0.0.1/$port"
    done
    sleep 0.2
  done
}

# One case: player, transport (what the player is told), the client ports the camera is
# asked for (30000-30001: the player takes RTP inside its connection, channels 0-1),
# whether strangers send during the play, the frames to decode. GStreamer's first
# receiver report comes within 4 s: its TCP play lasts long enough to bring one (on
# channel 1 of its connection) to the camera.
CASES=(
  "mpv default 30000-30001 1 100"
  "ffmpeg tcp 30000-30001 1 100"
  "ffmpeg udp player 1 100"
  "gst tcp 30000-30001 0 150"
  "gst udp player 0 100"
  "gst default player 0 100"
)
for c in "${CASES[@]}"; do
  read -r player transport ports strangers frames <<<"$c"
  label="$player, $transport"
  out=$OUT.$player.$transport
  mark=$(play_log_mark)
  cam_mark=$(e2e_line_count "$CAM_LOG")
  play_request 0 "$CAM_ID" "$PLAY_PASSWORD" "$out.play"
  play_check_success "$label" "$out.play" cam 0
  if ((strangers)); then
    marker=STRANGE$((RANDOM % 10))  # eight bytes, the camera's log shows them in hex
    marker_hex=$(printf '%s' "$marker" | od -An -tx1 | tr -d ' \n')
    strangers_send "$marker" &
    strangers_pid=$!
  fi
  if [[ $player == ffmpeg ]]; then
    play_player "$out.frames" "$frames" "$transport"
    n=$(play_frames "$out.frames" 0)
  else
    play_other_player "$player" "$transport" "$out.frames" "$frames"
    n=$(play_other_frames "$player" "$out.frames")
  fi
  if ((PLAY_RC == 0 && n >= frames)); then
    e2e_pass "$label: the player decodes $frames frames through the proxy ($n)"
  else
    e2e_fail "$label: the player decodes $frames frames through the proxy ($n frames, status $PLAY_RC)" \
      "$out.frames.err" "$CAM_LOG" "$(play_svc)"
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
  if ((strangers)); then
    if ! e2e_await "$strangers_pid"; then
      e2e_fail "$label: the proxy's track sockets are bound during the play" "$(play_svc)"
    elif cam_since "$cam_mark" "head=$marker_hex"; then
      e2e_fail "$label: datagrams from other local ports to the proxy's RTP and RTCP sockets never reach the camera" \
        "$E2E_TMP/cam.since"
    else
      e2e_pass "$label: datagrams from other local ports to the proxy's RTP and RTCP sockets never reach the camera"
    fi
    drops=$(tail -n +"$((mark + 1))" "$SVC_LOG" | grep -c "track datagram not from the player's SETUP port, from 127.0.0.1:")
    e2e_check "$label: ... and the proxy counts them as drops ($drops of 10)" test "$drops" -eq 10
  fi
  if e2e_poll 5 play_log_order "$mark" "rtsp client close the connection" "CloseWindowInfo 0 OK!"; then
    e2e_pass "$label: the player's leaving closes window 0"
  else
    e2e_fail "$label: the player's leaving closes window 0" "$(play_svc)"
  fi
done
e2e_finish
