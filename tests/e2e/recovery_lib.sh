# shellcheck shell=bash
# Helpers of the recovery scripts (test_recovery_*.sh), on top of lib.sh and play_lib.sh
# (which start the rendezvous server, the cameras and the service): cameras whose log
# lines carry their time, the viewer's play and stop with the outcomes read from its
# JSON lines, a timed player and the listener for the window's close, a whole play on
# the NAT testbed, readers of the camera's log, and what the service holds (its UDP
# ports, descriptors and resident memory). Source it after play_lib.sh (and after
# nat_testbed.sh for rec_nat_play):
#
#   source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
#   source "$(dirname "${BASH_SOURCE[0]}")/play_lib.sh"
#   source "$(dirname "${BASH_SOURCE[0]}")/recovery_lib.sh"
#   e2e_init "$@"
#   play_init "$@"

# rec_camera NAME ID PORT [FLAG...]: a camera (play_start_camera) whose log lines end
# in t=SECONDS, the time since 1970 to the millisecond.
rec_camera() { play_start_camera "$@" --log-time; }

# rec_service: play_start_service, and the service's pid in $SVC_PID.
rec_service() {
  play_start_service
  # shellcheck disable=SC2034  # read by the scripts
  SVC_PID=$(e2e_pid svc)
}

# rec_play WINDOW ID OUT [EXPECT [WAIT_MS]]: the viewer's play request with the camera
# password; the viewer ends once every EXPECT type arrived (default play_reply), or
# after WAIT_MS (default $PLAY_WAIT_MS).
rec_play() {
  PLAY_WAIT_MS=${5:-$PLAY_WAIT_MS} play_request "$1" "$2" "$PLAY_PASSWORD" "$3" "${4:-play_reply}"
}

# rec_stop WINDOW OUT: the viewer's stop request, answered by a stop reply; E2E_RC.
rec_stop() { e2e_viewer "$2" stop --window "$1" --expect stop_reply --wait 5000 --json; }

# rec_played OUT: the viewer's JSON lines in OUT hold a successful play reply.
rec_played() { e2e_has_line "$1" '"type_name":"play_reply"' '"failed":0'; }

# rec_closed OUT WINDOW: ... the close of WINDOW (window_closed).
rec_closed() { e2e_has_line "$1" '"type_name":"window_closed"' "\"window\":$2,"; }

# rec_direct_play: the rendezvous server, the camera cam (001002003 on port 11110), the
# service, and window 0's play of the camera, which must succeed (checked).
rec_direct_play() {
  play_start_p2pd
  rec_camera cam 001002003 11110
  play_wait_cameras cam
  rec_service
  rec_play 0 001002003 "$E2E_TMP/play"
  e2e_check "window 0 plays the camera" rec_played "$E2E_TMP/play"
}

# rec_player_decodes WHAT: a timed player (play_timed_player_start, named player) with
# its frames in $TIMES, which must decode a second's worth (25 frames) within 20 s, else
# the run gives up on WHAT.
rec_player_decodes() {
  TIMES=$E2E_TMP/times
  play_timed_player_start player "$TIMES"
  e2e_poll 20 rec_frames_at_least 25 || play_give_up "$1" "$(e2e_output player)" "$(play_svc)"
}

# rec_frames_at_least N: the timed player has written N frames or more to $TIMES.
rec_frames_at_least() { (($(wc -l <"$TIMES") >= $1)); }

# rec_listen_closes WAIT_MS: a viewer (named closes) that listens for a window_closed
# up to WAIT_MS; it has its port when this returns, before anything can close.
rec_listen_closes() {
  e2e_start closes "$VIEWER" listen --expect window_closed --wait "$1" --json
  sleep 0.5
}

# rec_nat_play PHONE CAMERA [CAMERA_FLAG...]: the NAT testbed (nat_testbed.sh) with the
# phone and the camera behind NATs of those kinds, the rendezvous server (with the flags
# in the array REC_P2PD_FLAGS, if set), the camera (with CAMERA_FLAGs), the service and
# the viewer's hello; window 0 plays, a timed player has decoded a second's worth
# ($TIMES its frames) and the listener closes waits for the window's close.
rec_nat_play() {
  local phone=$1 camera=$2
  shift 2
  natbed_e2e_bed "$phone" "$camera" 0
  natbed_e2e_p2pd ${REC_P2PD_FLAGS[@]+"${REC_P2PD_FLAGS[@]}"}
  natbed_e2e_camera cam "$CAM_ID" "$@" --log-time
  natbed_e2e_service
  natbed_e2e_hello
  rec_play 0 "$CAM_ID" "$E2E_TMP/play"
  rec_played "$E2E_TMP/play" || play_give_up "window 0 plays" "$E2E_TMP/play" "$(play_svc)"
  rec_player_decodes "the player decodes"
  rec_listen_closes 90000
}

# rec_times FILE TEXT...: the t= times of the camera log lines that hold every TEXT.
rec_times() {
  local file=$1
  shift
  local line t ok
  while IFS= read -r line; do
    ok=1
    for t in "$@"; do
      [[ $line == *"$t"* ]] || { ok=0; break; }
    done
    ((ok)) && [[ $line =~ \ t=([0-9]+\.[0-9]+)$ ]] && echo "${BASH_REMATCH[1]}"
  done <"$file"
}

# rec_count FILE TEXT...: how many lines of FILE hold every TEXT.
rec_count() {
  local n
  n=$(rec_times "$@" | wc -l)
  echo $((n))
}

# rec_line_no FILE TEXT...: the number of the first line holding every TEXT (the last
# one with REC_LAST=1); 0 when none.
rec_line_no() {
  local file=$1
  shift
  awk -v last="${REC_LAST:-0}" '
    BEGIN { n = ARGC - 1; for (i = 1; i <= n; i++) { want[i] = ARGV[i]; delete ARGV[i] } }
    { ok = 1; for (i = 1; i <= n; i++) if (index($0, want[i]) == 0) { ok = 0; break }
      if (ok) { found = NR; if (!last) exit } }
    END { print found + 0 }' "$@" <"$file"
}

# rec_field LINE KEY: the value of KEY=value in LINE.
rec_field() { [[ " $1 " =~ \ $2=([^ ]*)\  ]] && echo "${BASH_REMATCH[1]}"; }

# rec_ms_since T0 T: whole milliseconds from T0 to T (seconds with a fraction).
rec_ms_since() { awk -v a="$1" -v b="$2" 'BEGIN { d = (b - a) * 1000; printf "%d", d < 0 ? d - 0.5 : d + 0.5 }'; }

# rec_within GOT WANT TOL: |GOT - WANT| <= TOL (integers).
rec_within() { (($1 >= $2 - $3 && $1 <= $2 + $3)); }

# rec_udp_ports PID: the local UDP ports of the process's sockets, one a line.
rec_udp_ports() {
  ss -Huanp 2>/dev/null | awk -v p="pid=$1," 'index($0, p) { n = split($4, a, ":"); print a[n] }'
}

# rec_fd_count PID: the process's open descriptors.
rec_fd_count() {
  local n
  n=$(find "/proc/$1/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
  echo $((n))
}

# rec_rss_kb PID: the process's resident memory in kB.
rec_rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# rec_close_reason OUT WINDOW: the reason the window_closed of WINDOW in OUT gives (its
# close_reason), empty when none came.
rec_close_reason() {
  grep '"type_name":"window_closed"' "$1" 2>/dev/null | grep "\"window\":$2," | head -n 1 |
    sed -n 's/.*"close_reason":"\([a-z]*\)".*/\1/p'
}

# rec_frames_between TIMES FROM_US TO_US: the frames of a timed player
# (play_timed_player_start) that arrived from FROM_US to TO_US (microseconds since 1970).
rec_frames_between() { awk -v a="$2" -v b="$3" '$1 >= a && $1 < b { n++ } END { print n + 0 }' "$1"; }

# rec_now_us: the time since 1970 in microseconds, as the timed player writes it.
rec_now_us() { echo "${EPOCHREALTIME/./}"; }

# rec_streams_left CAMERA_LOG: the camera's media sessions that started streaming and
# have not stopped or ended, one identity a line.
rec_streams_left() {
  awk '/(^| )stream vtl=[^ ]* started/ { for (i = 1; i <= NF; i++) if ($i ~ /^vtl=/) on[substr($i, 5)] = 1 }
       /(^| )stream vtl=[^ ]* stopped/ || /(^| )session vtl=[^ ]* end=/ {
         for (i = 1; i <= NF; i++) if ($i ~ /^vtl=/) delete on[substr($i, 5)] }
       END { for (v in on) print v }' "$1"
}
