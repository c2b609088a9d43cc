# shellcheck shell=bash
# The gaps between the frames a playing window's player decodes, and the rendezvous
# server made silent or brought back, for the scripts that check the main loop keeps
# serving window 0 while another request waits on a server. Source after play_lib.sh,
# with p2pd-sim started by play_start_p2pd and window 0 playing.

STALL_GOAL_MS=100

# stall_player_start: a player on the proxy that writes a line per decoded frame into a
# fifo; each line gets its arrival time (microseconds) in $STALL_TIMES. Waits for 50
# frames.
stall_player_start() {
  local fifo=$E2E_TMP/frames.fifo
  STALL_TIMES=$E2E_TMP/frame-times
  mkfifo "$fifo"
  : >"$STALL_TIMES"
  e2e_start stall-player "$FFMPEG" -nostdin -loglevel error -rtsp_transport udp -i "$PLAY_URL" -an \
    -flush_packets 1 -f framecrc -y "$fifo"
  (while IFS= read -r line; do [[ $line == 0,* ]] && echo "${EPOCHREALTIME/./}"; done <"$fifo" >"$STALL_TIMES") &
  E2E_PIDS+=("$!")
  e2e_poll 20 bash -c "(( \$(wc -l <'$STALL_TIMES') >= 50 ))" || e2e_die "the player decodes nothing"
}

stall_now_us() { echo "${EPOCHREALTIME/./}"; }

# stall_longest_gap FROM_US TO_US: the longest span between two frames in the window, in
# ms; the window's edges count as frames, so a stall that lasts past TO_US shows.
stall_longest_gap() {
  awk -v a="$1" -v b="$2" 'BEGIN { p = a } $1 >= a && $1 <= b { g = $1 - p; if (g > m) m = g; p = $1 }
    END { g = b - p; if (g > m) m = g; printf "%.1f\n", m / 1000 }' "$STALL_TIMES"
}

# stall_frames FROM_US TO_US: the frames decoded in the window.
stall_frames() { awk -v a="$1" -v b="$2" '$1 >= a && $1 <= b { n++ } END { print n + 0 }' "$STALL_TIMES"; }

# The rendezvous server stops answering (SIGSTOP: its socket keeps what comes) or goes on.
stall_server_silent() { kill -STOP "$(e2e_pid p2pd)"; }
stall_server_back() { kill -CONT "$(e2e_pid p2pd)"; }

# stall_within_goal GAP_MS: the gap is at most the goal.
stall_within_goal() { awk -v g="$1" -v goal="$STALL_GOAL_MS" 'BEGIN { exit !(g <= goal) }'; }
