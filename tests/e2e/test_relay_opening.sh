#!/usr/bin/env bash
# A tunnel that cannot open holds up only itself (as root). Window 0 plays a camera
# through the relay (no direct path: masquerading NATs, the camera reports NAT order 0)
# with a player timing every decoded frame; then window 1 asks for another camera behind
# the same relay, whose tunnel meets:
#   syn      nftables in the relay's namespace drops the SYNs of new connections to the
#            relay port: the POST's connect waits for its time-out (10 s); window 1's
#            entry gives up after 3 s and the viewer hears window 1 closed
#   silent   the relay takes the POST and the GET and never answers (relay-sim
#            --head-delay 600 from its second tunnel on): the service gives the GET up
#            after 1.5 s and window 1 gets its failed play reply
#   drip     the relay answers the GET's head a byte a second (relay-sim --drip 1000
#            from its second tunnel on): the same failed play reply at 1.5 s
# In each case the longest gap between window 0's decoded frames, from window 1's request
# until its tunnel's open is over, stays within 100 ms, and window 0 plays on afterwards
# (its keep-alives through the tunnel kept being answered).
# NAT_RELAY_JOBS (default 3) cases run side by side; NAT_RELAY_CASES picks some of them.
#
# Usage: bash tests/e2e/test_relay_opening.sh BUILD_DIR   (as root)
# shellcheck source-path=SCRIPTDIR source=relay_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/relay_lib.sh"
relay_e2e_init "$@"
JOBS=${NAT_RELAY_JOBS:-3}
CAM0=001002003  # window 0, plays
CAM1=001002005  # window 1, its tunnel cannot open
GAP_GOAL_MS=100

# relayed_playing FLAG...: the testbed, the relay (with FLAG...), both cameras linked
# to it and the service; window 0 plays CAM0 through the relay and a player times its
# frames ($TIMES).
relayed_playing() {
  TIMES=$E2E_TMP/frame-times
  relay_bed masq masq
  relay_start_relay relay "$@"
  relay_start_p2pd
  relay_start_camera cam0 "$CAM0" --nat 0
  relay_start_camera cam1 "$CAM1" --nat 0 --port 11111
  natbed_e2e_service
  natbed_e2e_hello
  play_request 0 "$CAM0" "$PLAY_PASSWORD" "$E2E_TMP/play.0"
  relay_check_success "window 0 relayed" "$E2E_TMP/play.0" cam0 0
  play_timed_player_start player "$TIMES"
  e2e_poll 20 bash -c "(( \$(wc -l <'$TIMES') >= 50 ))" ||
    play_give_up "the player decodes window 0's frames" "$(e2e_output player)" "$(play_svc)"
}

# request_window1 EXPECT: the viewer asks window 1 for CAM1, in the background, until a
# message of type EXPECT ($(e2e_output viewer1)); FROM_US is when it asked.
request_window1() {
  FROM_US=${EPOCHREALTIME/./}
  e2e_start viewer1 "$VIEWER" play --window 1 --cam "$CAM1" --password "$PLAY_PASSWORD" \
    --expect "$1" --wait 30000 --json
}

# window0_smooth DESC: the longest gap between window 0's frames from FROM_US until now
# is within the goal, and frames kept coming.
window0_smooth() {
  local to gap frames
  to=${EPOCHREALTIME/./}
  gap=$(play_longest_gap "$TIMES" "$FROM_US" "$to")
  frames=$(awk -v a="$FROM_US" -v b="$to" '$1 >= a && $1 <= b' "$TIMES" | wc -l)
  if ((frames > 25)) && awk -v g="$gap" -v m="$GAP_GOAL_MS" 'BEGIN { exit !(g <= m) }'; then
    e2e_pass "$1: window 0's longest frame gap while window 1's tunnel opened is $gap ms (goal <= $GAP_GOAL_MS ms, $frames frames)"
  else
    e2e_fail "$1: window 0's longest frame gap while window 1's tunnel opened is $gap ms (goal <= $GAP_GOAL_MS ms, $frames frames)" \
      "$TIMES" "$(play_svc)"
  fi
}

# window0_plays_on DESC: window 0 decodes 25 more frames and was not closed.
window0_plays_on() {
  local n
  n=$(wc -l <"$TIMES")
  if e2e_poll 10 bash -c "(( \$(wc -l <'$TIMES') >= $((n + 25)) ))"; then
    e2e_pass "$1: window 0 still plays afterwards"
  else
    e2e_fail "$1: window 0 still plays afterwards" "$(e2e_output player)" "$(play_svc)"
  fi
  if e2e_file_has "$SVC_LOG" "CloseWindowInfo 0 OK!"; then
    e2e_fail "$1: window 0 stays open" "$(play_svc)"
  else
    e2e_pass "$1: window 0 stays open"
  fi
}

# A connect to the relay that the SYN filter holds: one line each.
syn_sent() { natbed_exec phone ss -Htn state syn-sent "dst $RELAY_IP" "dport = :$RELAY_PORT" 2>/dev/null; }
connecting() { [[ -n $(syn_sent) ]]; }
not_connecting() { [[ -z $(syn_sent) ]]; }

dropped_syns() {
  relayed_playing
  natbed_exec rdv nft -f - <<NFT || play_give_up "the relay's SYN filter loads"
table inet relay_block {
  chain in {
    type filter hook input priority 0; policy accept;
    ip daddr $RELAY_IP tcp dport $RELAY_PORT tcp flags & (syn | ack) == syn drop
  }
}
NFT
  request_window1 window_closed
  e2e_poll 10 connecting || play_give_up "the service connects to the relay" "$(play_svc)"
  if e2e_wait_exit viewer1 20 && e2e_has_line "$(e2e_output viewer1)" '"type_name":"window_closed"' '"window":1,'; then
    e2e_pass "syn: the viewer hears that window 1 closed"
  else
    e2e_fail "syn: the viewer hears that window 1 closed" "$(e2e_output viewer1)" "$(play_svc)"
  fi
  # The connect goes on after the window gave up, until its own time-out.
  if e2e_poll 15 not_connecting; then
    e2e_pass "syn: the connect timed out and its socket is gone"
  else
    e2e_fail "syn: the connect timed out and its socket is gone" "$(play_svc)"
  fi
  window0_smooth syn
  window0_plays_on syn
}

# held_head DESC FLAG...: the relay's second tunnel on meets FLAG...
held_head() {
  local desc=$1
  shift
  relayed_playing --head-faults-from 2 "$@"
  request_window1 play_reply
  if e2e_wait_exit viewer1 20; then
    play_check_failure "$desc" "$(e2e_output viewer1)" 1 3
  else
    e2e_fail "$desc: window 1 gets its play reply" "$(e2e_output viewer1)" "$(play_svc)"
  fi
  e2e_check_line "$desc: the service gave window 1's tunnel up before its head came" "$(e2e_output relay)" \
    "tunnel close id="
  window0_smooth "$desc"
  window0_plays_on "$desc"
}

run_case() {
  case $1 in
    syn) dropped_syns ;;
    silent) held_head silent --head-delay 600 ;;
    drip) held_head drip --drip 1000 ;;
  esac
}

# shellcheck disable=SC2086  # the case names
natbed_e2e_cases "$JOBS" run_case ${NAT_RELAY_CASES:-syn silent drip}
e2e_finish
