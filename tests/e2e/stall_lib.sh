# shellcheck shell=bash
# The gaps between the frames a playing window's player decodes, and the rendezvous
# server made silent or brought back, for the scripts that check the main loop keeps
# serving window 0 while another request waits on a server. Source after play_lib.sh,
# with p2pd-sim started by play_start_p2pd and window 0 playing.

STALL_GOAL_MS=100

# stall_player_start: a player on the proxy whose decoded frames get their arrival time
# (microseconds) in $STALL_TIMES, one a line (play_timed_player_start). Waits for 50 frames.
stall_player_start() {
  STALL_TIMES=$E2E_TMP/frame-times
  play_timed_player_start stall-player "$STALL_TIMES"
  e2e_poll 20 bash -c "(( \$(wc -l <'$STALL_TIMES') >= 50 ))" || e2e_die "the player decodes nothing"
}

stall_now_us() { echo "${EPOCHREALTIME/./}"; }

# stall_longest_gap FROM_US TO_US: the longest span without a frame in the window, in ms
# (play_longest_gap: a stall that runs into or past the window shows).
stall_longest_gap() { play_longest_gap "$STALL_TIMES" "$1" "$2"; }

# stall_frames FROM_US TO_US: the frames decoded in the window.
stall_frames() { awk -v a="$1" -v b="$2" '$1 >= a && $1 <= b { n++ } END { print n + 0 }' "$STALL_TIMES"; }

# The rendezvous server stops answering (SIGSTOP: its socket keeps what comes) or goes on.
stall_server_silent() { kill -STOP "$(e2e_pid p2pd)"; }
stall_server_back() { kill -CONT "$(e2e_pid p2pd)"; }

# stall_within_goal GAP_MS: the gap is at most the goal.
stall_within_goal() { awk -v g="$1" -v goal="$STALL_GOAL_MS" 'BEGIN { exit !(g <= goal) }'; }
