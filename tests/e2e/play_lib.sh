# shellcheck shell=bash
# Helpers of the play scripts, on top of lib.sh: a rendezvous server (p2pd-sim),
# cameras (ipcam-sim) that register with it, the service (pomrexd) with its full log,
# the viewer's play request and a real streaming player (ffmpeg) on the RTSP proxy.
# It sources lib.sh; a play script starts with:
#
#   source "$(dirname "${BASH_SOURCE[0]}")/play_lib.sh"
#   play_e2e_init "$@"     # e2e_init and play_init
#   play_start_p2pd
#   play_start_camera cam 001002003 11110
#   play_wait_cameras cam
#   play_start_service
#   play_request 0 001002003 "$PLAY_PASSWORD" "$E2E_TMP/reply"

[[ -n ${PLAY_LIB_SOURCED:-} ]] && return 0
PLAY_LIB_SOURCED=1
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

PLAY_PASSWORD=secret
PLAY_WAIT_MS=20000   # a play request: a silent rendezvous server holds a location pass 2 s
PLAY_RTSP_PORT=554   # the proxy's built-in port; root in the namespace may bind it
PLAY_URL=rtsp://127.0.0.1:$PLAY_RTSP_PORT/live

# play_init BUILD_DIR: $P2PD_SIM, $IPCAM_SIM, $FFMPEG.
play_init() {
  local build
  build=$(readlink -f "${1:-}")
  P2PD_SIM=$build/p2pd-sim
  IPCAM_SIM=$build/ipcam-sim
  e2e_need_built --tests "$P2PD_SIM" "$IPCAM_SIM"
  FFMPEG=$(command -v ffmpeg) || e2e_die "ffmpeg is needed (scripts/install-deps.sh installs it)"
  # The other players are looked for by the scripts that play them (play_need_players).
  MPV=$(command -v mpv) GST_LAUNCH=$(command -v gst-launch-1.0)
}

# play_need_players: mpv and GStreamer's gst-launch-1.0 are there.
play_need_players() {
  [[ -n $MPV ]] || e2e_die "mpv is needed (scripts/install-deps.sh installs it)"
  [[ -n $GST_LAUNCH ]] || e2e_die "gst-launch-1.0 is needed (scripts/install-deps.sh installs gstreamer1.0-tools)"
}

# play_e2e_init BUILD_DIR: a private network namespace (e2e_init) and the play peers.
play_e2e_init() {
  e2e_init "$@"
  play_init "$@"
}

# A start-up that fails leaves nothing to check: it is one failure and the end.
play_give_up() {
  e2e_fail "$@"
  e2e_finish
}

# play_start_p2pd [FLAG...]: the rendezvous server on 127.0.0.1 (name p2pd, $P2PD_LOG).
# shellcheck disable=SC2120  # the flags are optional
play_start_p2pd() {
  e2e_start p2pd "$P2PD_SIM" "$@"
  P2PD_LOG=$(e2e_output p2pd)
  e2e_wait_log "$P2PD_LOG" "ready addr=127.0.0.1" || play_give_up "p2pd-sim starts" "$P2PD_LOG"
}

# play_start_camera NAME ID PORT [FLAG...]: a camera with $PLAY_PASSWORD on 127.0.0.1:PORT;
# small test pictures (320x240) keep the encoders light.
play_start_camera() {
  local name=$1 id=$2 port=$3
  shift 3
  e2e_start "$name" "$IPCAM_SIM" --id "$id" --password "$PLAY_PASSWORD" --port "$port" "$@"
}

# play_wait_cameras NAME...: until every camera has registered and knows its media.
play_wait_cameras() {
  local name
  for name in "$@"; do
    e2e_wait_log "$(e2e_output "$name")" "ready cam=" 20 ||
      play_give_up "camera $name registers and is ready" "$(e2e_output "$name")" "$P2PD_LOG"
  done
}

# play_start_service [FLAG...]: pomrexd with every log category in $SVC_LOG, the
# rendezvous server on 127.0.0.1 (and FLAG... besides), and a viewer's hello answered.
play_start_service() {
  mkdir -p "$E2E_TMP/svc.pf"
  SVC_LOG=$E2E_TMP/svc.pf/3g_debug.txt
  e2e_start svc "$POMREXD" --program-files "$E2E_TMP/svc.pf" --log-sinks 0x2 --log-categories 0xffffffff \
    --p2pd-host 127.0.0.1 --p2pd-fallback 127.0.0.1 --stun-server 127.0.0.1 "$@"
  e2e_wait_port udp 127.0.0.1 6037 || play_give_up "pomrexd binds its viewer link" "$(e2e_output svc)"
  e2e_wait_port tcp 127.0.0.1 "$PLAY_RTSP_PORT" || play_give_up "pomrexd starts its RTSP proxy" "$(play_svc)"
  e2e_viewer "$E2E_TMP/hello" hello --expect hello_ack --wait 10000
  ((E2E_RC == 0)) || play_give_up "the service answers the viewer's hello" "$E2E_TMP/hello.err" "$(play_svc)"
}

# play_svc: the service log as evidence of a failure: a copy without the blank lines and
# the line the main loop writes for every datagram (there is one per media packet).
play_svc() {
  local f=$E2E_TMP/svc.excerpt
  grep -v -e '^ *$' -e 'StartP2Pc - sock = ' "$SVC_LOG" >"$f" 2>/dev/null
  echo "$f"
}

# play_request WINDOW ID PASSWORD OUT [EXPECT]: the viewer's play request; the messages
# that arrive (one JSON object a line) in OUT until every EXPECT type has (default
# play_reply) or $PLAY_WAIT_MS has passed.
play_request() {
  e2e_viewer "$4" play --window "$1" --cam "$2" --password "$3" --expect "${5:-play_reply}" \
    --wait "$PLAY_WAIT_MS" --json
}

# play_cam_time OUT: the camera time text of the play reply in OUT (empty when none).
play_cam_time() { sed -n 's/.*"type_name":"play_reply".*"cam_time":"\([^"]*\)".*/\1/p' "$1" | head -n 1; }

# play_check_success DESC OUT CAMERA WINDOW: the play reply in OUT is a success for WINDOW
# with the port bytes D2 04, and its time text is the clock that CAMERA put in its
# confirmation of TRY_OP.
play_check_success() {
  local desc=$1 out=$2 cam=$3 window=$4
  e2e_check_line "$desc: a successful play reply for window $window with the port bytes D2 04" "$out" \
    '"type_name":"play_reply"' "\"window\":$window," '"failed":0' '"media_port":{"bytes":"D2 04"'
  play_check_cam_time "$desc" "$out" "$cam"
}

# play_check_cam_time DESC OUT CAMERA: the time text of the play reply in OUT is the clock
# that CAMERA put in its confirmation of TRY_OP.
play_check_cam_time() {
  local desc=$1 out=$2 cam=$3
  local t
  t=$(play_cam_time "$out")
  if [[ $t =~ ^[0-9]+(-[0-9]+){5}$ ]] && ((${t%%-*} >= 7)) && e2e_file_has "$(e2e_output "$cam")" "to=TRY_OP time=$t"; then
    e2e_pass "$desc: the reply carries the camera's time text ($t)"
  else
    e2e_fail "$desc: the reply carries the camera's time text (got '${t}')" "$out" "$(e2e_output "$cam")"
  fi
}

# play_log_mark: the number of lines the service log has now, for the checks below that
# look only at what a case added.
play_log_mark() { e2e_line_count "$SVC_LOG"; }

# play_file_order FILE MARK TEXT...: true when FILE, after line MARK, holds each TEXT (a
# fixed string) on a later line than the one before.
play_file_order() {
  local file=$1 mark=$2
  shift 2
  [[ -f $file ]] || return 1
  awk -v mark="$mark" '
    BEGIN { n = ARGC - 2; for (i = 1; i <= n; i++) { want[i] = ARGV[i]; delete ARGV[i] } }
    FNR > mark && k < n && index($0, want[k + 1]) { k++ }
    END { exit k < n }' "$@" "$file"
}
play_log_order() { play_file_order "$SVC_LOG" "$@"; }  # MARK TEXT...: the service log

# play_check_order DESC MARK TEXT...: passes when the service log gets the TEXTs, in this
# order, after line MARK (within 3 s: the service may write after its reply went out).
play_check_order() {
  local desc=$1
  shift
  if e2e_poll 3 play_log_order "$@"; then e2e_pass "$desc"; else e2e_fail "$desc" "$(play_svc)"; fi
}

# play_check_failure DESC OUT WINDOW REASON: the play reply in OUT fails WINDOW with REASON.
play_check_failure() {
  local desc=$1 out=$2 window=$3 reason=$4
  e2e_check_line "$desc: the play reply fails window $window with reason $reason" "$out" \
    '"type_name":"play_reply"' "\"window\":$window," '"failed":1' "\"reason\":$reason}"
}

# play_frames FILE STREAM: the frames a player decoded of STREAM (0 video, 1 audio).
play_frames() {
  local n
  n=$(grep -c "^$2," "$1" 2>/dev/null) || n=0
  echo "$n"
}

# play_player OUT FRAMES [TRANSPORT]: a streaming player on the proxy that decodes FRAMES
# video frames (and the audio that comes meanwhile), one framecrc line per frame in OUT,
# its messages in OUT.err; its exit status in PLAY_RC. TRANSPORT is ffmpeg's
# -rtsp_transport (default udp; tcp takes RTP inside the RTSP connection). A recorded
# background process, so that a signal to the script is acted on at once.
play_player() {
  local out=$1 frames=$2 transport=${3:-udp}
  timeout 60 "$FFMPEG" -nostdin -loglevel error -rtsp_transport "$transport" -i "$PLAY_URL" \
    -map 0 -frames:v "$frames" -f framecrc "$out" >"$out.err" 2>&1 </dev/null &
  PLAY_RC=0
  e2e_await $! || PLAY_RC=$?
}

# play_other_player PLAYER TRANSPORT OUT FRAMES: another real player on the proxy until it
# has decoded FRAMES video frames: mpv (TRANSPORT default: its own choice, RTP inside the
# connection; each frame a picture in OUT.d) or GStreamer's rtspsrc (TRANSPORT tcp, udp
# or default, its protocols property; a fakesink line per decoded frame in OUT). Its
# messages in OUT.err, its exit status in PLAY_RC; play_other_frames counts the frames.
play_other_player() {
  local player=$1 transport=$2 out=$3 frames=$4
  local -a cmd
  case $player in
    mpv)
      mkdir -p "$out.d"
      cmd=("$MPV" --no-config --really-quiet --ao=null --vo=image --vo-image-format=jpg \
        --vo-image-outdir="$out.d" --frames="$frames" "$PLAY_URL")
      ;;
    gst)
      local -a protocols=()
      [[ $transport == default ]] || protocols=("protocols=$transport")
      # A fakesink that lets FRAMES decoded frames through prints a line for each (-v).
      cmd=("$GST_LAUNCH" -v rtspsrc "location=$PLAY_URL" "${protocols[@]}" ! decodebin ! videoconvert !
        fakesink silent=false "num-buffers=$frames")
      ;;
    *) e2e_die "no player $player" ;;
  esac
  timeout 60 "${cmd[@]}" >"$out" 2>"$out.err" </dev/null &
  PLAY_RC=0
  e2e_await $! || PLAY_RC=$?
}

# play_other_frames PLAYER OUT: the video frames play_other_player decoded.
play_other_frames() {
  local n=0
  case $1 in
    mpv) n=$(find "$2.d" -type f -name '*.jpg' 2>/dev/null | wc -l) ;;
    gst) n=$(grep -c 'GstFakeSink:.*last-message = chain' "$2" 2>/dev/null) || n=0 ;;
  esac
  echo "$n"
}

# play_check_player DESC OUT MIN [EVIDENCE...]: after play_player, the player ended well
# with at least MIN video frames decoded.
play_check_player() {
  local desc=$1 out=$2 min=$3
  shift 3
  local n
  n=$(play_frames "$out" 0)
  if ((PLAY_RC == 0 && n >= min)); then
    e2e_pass "$desc ($n frames)"
  else
    e2e_fail "$desc ($n frames, player status $PLAY_RC)" "$out.err" "$@"
  fi
}

# play_player_start NAME OUT: a player in the background (at most 60 s), for the cases
# that end the play under it; its frames in OUT, written out frame by frame.
play_player_start() {
  e2e_start "$1" timeout 60 "$FFMPEG" -nostdin -loglevel error -rtsp_transport udp -i "$PLAY_URL" \
    -map 0 -flush_packets 1 -f framecrc "$2"
}

# play_timed_player_start NAME TIMES: a player on $PLAY_URL (no audio) that writes a line
# per decoded frame into a fifo; each line gets its arrival time (microseconds since
# 1970) in TIMES, one a line. The reader of the fifo is stopped with the player.
play_timed_player_start() {
  local fifo=$2.fifo
  mkfifo "$fifo"
  : >"$2"
  e2e_start "$1" "$FFMPEG" -nostdin -loglevel error -rtsp_transport udp -i "$PLAY_URL" -an \
    -flush_packets 1 -f framecrc -y "$fifo"
  (while IFS= read -r line; do [[ $line == 0,* ]] && echo "${EPOCHREALTIME/./}"; done <"$fifo" >"$2") &
  E2E_PIDS+=("$!")
}

# play_longest_gap TIMES FROM_US TO_US: the longest time from FROM_US to TO_US without
# a frame of TIMES (play_timed_player_start), in ms with one decimal: the gaps between
# frames, the one that runs into the span counted from the frame before it, the one
# still open at its end up to TO_US.
play_longest_gap() {
  awk -v a="$2" -v b="$3" '
    $1 < a { p = $1; next }
    { g = $1 - (p ? p : a); if ($1 > b) g = b - (p ? p : a); if (g > m) m = g; p = $1 }
    $1 > b { done = 1; exit }
    END { if (!done && b - (p ? p : a) > m) m = b - (p ? p : a); printf "%.1f\n", m / 1000 }' "$1"
}

# play_wait_frames OUT MIN [SECONDS]: until a background player has decoded MIN frames.
play_wait_frames_ok() { (($(play_frames "$1" 0) >= $2)); }
play_wait_frames() { e2e_poll "${3:-20}" play_wait_frames_ok "$1" "$2"; }

# play_check_left DESC MARK: after line MARK of the service log, the player's leaving
# closed window 0 (within 5 s); the next play opens it anew.
play_check_left() {
  if e2e_poll 5 play_log_order "$2" "rtsp client close the connection" "CloseWindowInfo 0 OK!"; then
    e2e_pass "$1: the player's leaving closes window 0"
  else
    e2e_fail "$1: the player's leaving closes window 0" "$(play_svc)"
  fi
}

# play_cam_since LOG MARK TEXT...: a line of the camera's log LOG after line MARK holds
# every TEXT; those lines are in $E2E_TMP/cam.since for a failure to show.
play_cam_since() {
  local log=$1 mark=$2
  shift 2
  tail -n +"$((mark + 1))" "$log" >"$E2E_TMP/cam.since"
  e2e_has_line "$E2E_TMP/cam.since" "$@"
}

# play_matrix_case LABEL PLAYER TRANSPORT PORTS FRAMES OUT CAM_LOG CAM_MARK: one case of
# the player scripts on a play already answered: PLAYER (ffmpeg, mpv or gst) over
# TRANSPORT decodes FRAMES frames, and the camera, after line CAM_MARK of CAM_LOG, was
# asked for the client ports PORTS (30000-30001: the player takes RTP inside its
# connection on channels 0-1, and GStreamer's receiver report on channel 1 reaches the
# camera; "player": the player's own UDP ports).
play_matrix_case() {
  local label=$1 player=$2 transport=$3 ports=$4 frames=$5 out=$6 cam_log=$7 cam_mark=$8 n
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
      "$out.frames.err" "$cam_log" "$(play_svc)"
  fi
  if [[ $ports == player ]]; then
    if play_cam_since "$cam_log" "$cam_mark" "request=SETUP" "track=1 status=200 client_port=" &&
      ! play_cam_since "$cam_log" "$cam_mark" "request=SETUP" "client_port=30000-30001"; then
      e2e_pass "$label: the camera is asked for the player's own UDP ports"
    else
      e2e_fail "$label: the camera is asked for the player's own UDP ports" "$E2E_TMP/cam.since"
    fi
    return
  fi
  e2e_check "$label: the player takes RTP inside its connection; the camera is asked for UDP ($ports)" \
    play_cam_since "$cam_log" "$cam_mark" "request=SETUP" "track=1 status=200 client_port=$ports"
  if [[ $player == gst ]]; then
    e2e_check "$label: its receiver report on its connection reaches the camera as RTCP" \
      play_cam_since "$cam_log" "$cam_mark" "relay=data type=video-rtcp" "head=81c9"
  fi
}
