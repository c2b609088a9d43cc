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
  play_matrix_case "$label" "$player" "$transport" "$ports" "$frames" "$out" "$CAM_LOG" "$cam_mark"
  if ((strangers)); then
    if ! e2e_await "$strangers_pid"; then
      e2e_fail "$label: the proxy's track sockets are bound during the play" "$(play_svc)"
    elif play_cam_since "$CAM_LOG" "$cam_mark" "head=$marker_hex"; then
      e2e_fail "$label: datagrams from other local ports to the proxy's RTP and RTCP sockets never reach the camera" \
        "$E2E_TMP/cam.since"
    else
      e2e_pass "$label: datagrams from other local ports to the proxy's RTP and RTCP sockets never reach the camera"
    fi
    drops=$(tail -n +"$((mark + 1))" "$SVC_LOG" | grep -c "track datagram not from the player's SETUP port, from 127.0.0.1:")
    e2e_check "$label: ... and the proxy counts them as drops ($drops of 10)" test "$drops" -eq 10
  fi
  play_check_left "$label" "$mark"
done
e2e_finish
