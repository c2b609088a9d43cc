#!/usr/bin/env bash
# While a tunnel to the relay is held up opening, the main loop goes on (as root).
# Window 0 plays a camera directly (port-preserving NATs on both sides) with a player on
# it (only window 0 feeds the player); then window 1 asks for a camera that reports NAT
# order 0, so it goes to the relay, and its tunnel is held up:
#   connect     nftables on the phone drops the SYNs to the relay: the POST's connect
#               waits for its time-out (10 s); the tunnel's entry gives up after 3 s
#               and the viewer hears window 1 closed; the late connect failure
#               leaves nothing
#   head        the relay sends its response heads 1 s late (relay-sim --head-delay 1),
#               within the service's 1.5 s wait for the GET's head: window 1 then plays
#   head-late   the heads come 5 s late: the service gives the GET up after 1.5 s and
#               window 1 gets its failed play reply
# In each case the player on window 0 keeps receiving frames meanwhile and the
# viewer's hello is answered; afterwards no tunnel connection of the service is left.
# NAT_RELAY_JOBS (default 3) cases run side by side; NAT_RELAY_CASES picks some of them.
#
# Usage: bash tests/e2e/test_relay_blocking.sh BUILD_DIR   (as root)
# shellcheck source-path=SCRIPTDIR source=relay_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/relay_lib.sh"
relay_e2e_init "$@"
JOBS=${NAT_RELAY_JOBS:-3}
CAM=001002003     # behind the relay
DIRECT=001002004  # played directly

# direct_playing FLAG...: the testbed, the relay (with FLAG...), both cameras and the
# service; window 0 plays the direct camera and a player decodes it ($FRAMES).
direct_playing() {
  FRAMES=$E2E_TMP/frames
  relay_bed masq masq
  relay_start_relay relay "$@"
  relay_start_p2pd
  relay_start_camera relayed "$CAM" --nat 0
  relay_start_camera direct "$DIRECT" --port 11111
  natbed_e2e_service
  natbed_e2e_hello
  play_request 0 "$DIRECT" "$PLAY_PASSWORD" "$E2E_TMP/play.0"
  play_check_success "window 0 direct" "$E2E_TMP/play.0" direct 0
  play_player_start player "$FRAMES"
  play_wait_frames "$FRAMES" 10 || play_give_up "the player decodes window 0's frames" "$FRAMES.err" "$(play_svc)"
}

# request_relayed EXPECT: the viewer asks window 1 for the relayed camera, in the
# background, until a message of type EXPECT ($(e2e_output viewer1)).
request_relayed() {
  e2e_start viewer1 "$VIEWER" play --window 1 --cam "$CAM" --password "$PLAY_PASSWORD" \
    --expect "$1" --wait 30000 --json
}

# during DESC: the hello is answered while the tunnel is held up; sets BLOCK_FRAMES
# to the frames the player had decoded when the block was seen.
during() {
  BLOCK_FRAMES=$(play_frames "$FRAMES" 0)
  # Without a viewer port of its own: the play request's viewer holds that one.
  e2e_viewer "$E2E_TMP/hello.during" hello --port 0 --expect hello_ack --wait 5000
  e2e_check_rc "$1: the viewer's hello is answered during the block" 0 "$E2E_RC" "$(play_svc)"
}

# frames_went_on DESC MIN: the player has decoded more than MIN frames (from during).
frames_went_on() {
  local n
  n=$(play_frames "$FRAMES" 0)
  if ((n > $2)); then
    e2e_pass "$1: window 0's frames kept arriving ($BLOCK_FRAMES, then $n)"
  else
    e2e_fail "$1: window 0's frames kept arriving ($BLOCK_FRAMES, then $n)" "$FRAMES.err" "$(play_svc)"
  fi
}

# afterwards DESC: window 0 still plays, no tunnel is left, the viewer is answered.
afterwards() {
  local n
  n=$(play_frames "$FRAMES" 0)
  if play_wait_frames "$FRAMES" $((n + 25)); then
    e2e_pass "$1: window 0 still plays after the block"
  else
    e2e_fail "$1: window 0 still plays after the block" "$FRAMES.err" "$(play_svc)"
  fi
  e2e_viewer "$E2E_TMP/stop.1" stop --window 1 --expect stop_reply --wait 5000
  relay_check_no_tunnel "$1"
  e2e_viewer "$E2E_TMP/hello.after" hello --port 0 --expect hello_ack --wait 5000
  e2e_check_rc "$1: the service still answers the viewer" 0 "$E2E_RC" "$(play_svc)"
}

# A connect to the relay that the phone's SYN filter holds: one line each.
syn_sent() { natbed_exec phone ss -Htn state syn-sent "dst $RELAY_IP" "dport = :$RELAY_PORT" 2>/dev/null; }
connecting() { [[ -n $(syn_sent) ]]; }
not_connecting() { [[ -z $(syn_sent) ]]; }
syns_dropped() {
  natbed_exec phone nft list counter inet relay_block syns 2>/dev/null | sed -n 's/.*packets \([0-9]*\).*/\1/p'
}

hanging_connect() {
  direct_playing
  natbed_exec phone nft -f - <<NFT || play_give_up "the phone's SYN filter loads"
table inet relay_block {
  counter syns {}
  chain out {
    type filter hook output priority 0; policy accept;
    ip daddr $RELAY_IP tcp dport $RELAY_PORT tcp flags syn counter name syns drop
  }
}
NFT
  request_relayed window_closed
  e2e_poll 20 connecting || play_give_up "the service connects to the relay" "$(play_svc)"
  during connect
  play_wait_frames "$FRAMES" $((BLOCK_FRAMES + 25)) 8
  frames_went_on connect "$BLOCK_FRAMES"
  # The connect waits up to 10 s; this is what shows the frames came during it.
  e2e_check "connect: the connect to the relay was still waiting meanwhile ($(syns_dropped) SYNs dropped)" connecting
  # The tunnel's entry waits 3 s for it, then gives the window up: the viewer hears
  # that window 1 closed, and no play reply.
  if e2e_wait_exit viewer1 20 && e2e_has_line "$(e2e_output viewer1)" '"type_name":"window_closed"' '"window":1,'; then
    e2e_pass "connect: the viewer hears that window 1 closed"
  else
    e2e_fail "connect: the viewer hears that window 1 closed" "$(e2e_output viewer1)" "$(play_svc)"
  fi
  if e2e_has_line "$(e2e_output viewer1)" '"type_name":"play_reply"'; then
    e2e_fail "connect: no play reply for window 1" "$(e2e_output viewer1)"
  else
    e2e_pass "connect: no play reply for window 1"
  fi
  if e2e_poll 15 not_connecting; then
    e2e_pass "connect: the connect timed out and its socket is gone"
  else
    e2e_fail "connect: the connect timed out and its socket is gone" "$(play_svc)"
  fi
  if e2e_has_line "$(e2e_output relay)" "tunnel accept"; then
    e2e_fail "connect: no tunnel reached the relay" "$(e2e_output relay)"
  else
    e2e_pass "connect: no tunnel reached the relay"
  fi
  afterwards connect
}

block_over() { e2e_file_has "$1" "tunnel open id=" || e2e_file_has "$1" "tunnel close id="; }

# late_head DESC DELAY: the relay holds its response heads DELAY seconds.
late_head() {
  local desc=$1 relay_log
  direct_playing --head-delay "$2"
  relay_log=$(e2e_output relay)
  request_relayed play_reply
  e2e_wait_log "$relay_log" "tunnel held id=" 20 || play_give_up "the relay holds the GET" "$relay_log" "$(play_svc)"
  during "$desc"
  # The block ends when the head comes (the tunnel opens) or the service gives the GET
  # up (the relay sees the tunnel's connections close).
  e2e_poll 15 block_over "$relay_log"
  frames_went_on "$desc" "$BLOCK_FRAMES"
  if ! e2e_wait_exit viewer1 25; then
    e2e_fail "$desc: window 1 gets its play reply" "$(e2e_output viewer1)" "$(play_svc)"
  elif [[ $desc == head ]]; then
    relay_check_success "$desc: once the heads came" "$(e2e_output viewer1)" relayed 1
  else
    play_check_failure "$desc" "$(e2e_output viewer1)" 1 3
    e2e_check_line "$desc: the service gave the tunnel up before the heads came" "$relay_log" "tunnel close id="
  fi
  afterwards "$desc"
}

run_case() {
  case $1 in
    connect) hanging_connect ;;
    head) late_head head 1 ;;
    head-late) late_head head-late 5 ;;
  esac
}

# shellcheck disable=SC2086  # the case names
natbed_e2e_cases "$JOBS" run_case ${NAT_RELAY_CASES:-connect head head-late}
e2e_finish
