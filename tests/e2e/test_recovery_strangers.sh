#!/usr/bin/env bash
# A playing window on the NAT testbed, with a real player (ffmpeg), while the path
# moves and strangers send:
#
#   phone_forget    the phone's router forgets its mappings but keeps its ports (phone
#                   masq, camera public): the camera's media to the phone's public port
#                   finds no mapping until the phone sends again. The picture comes
#                   back (the gap is printed) and the window stays open.
#   spray_recovery  the phone's router remaps it (as in test_recovery_liveness.sh's
#                   remap) while strangers (udp-stranger, each from a port of its own,
#                   a new one each second) spray every UDP port the service has open:
#                   the recovery still brings the picture back, the channel follows
#                   no stranger, the drops are counted and the window stays open.
#   spray_check     the camera's router maps it to new ports (as in test_peer_moves.sh)
#                   under the same spray: the channel moves only to the camera's new
#                   port, after its check, and the window stays open.
#
# The gaps are printed; the only bound on them is a generous one that tells "the
# picture comes back" from "it never does". Needs root (ip netns).
#
# Usage: bash tests/e2e/test_recovery_strangers.sh BUILD_DIR   (as root; STRANGERS_CASES="spray_check"
# runs some of the cases)
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
# shellcheck source=play_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/play_lib.sh"
# shellcheck source=nat_testbed.sh
source "$(dirname "${BASH_SOURCE[0]}")/nat_testbed.sh"
# shellcheck source=recovery_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/recovery_lib.sh"
natbed_e2e_init "$@"
play_init "$@"
STRANGER=$(dirname "$POMREXD")/udp-stranger
[[ -x $STRANGER ]] || e2e_die "$STRANGER is missing; build it first (POMREX_TESTS=ON)"

CAM_ID=001002003
CAM_PUBLIC=0xcb00710c  # the camera's public address as the service logs it
BACK_BOUND_S=20        # the silence limit and the re-open, with room to spare
STRANGERS=4            # started a second apart, each from a port of its own
# The rendezvous server answers the STUN list request with no server.
# shellcheck disable=SC2034  # read by rec_nat_play
REC_P2PD_FLAGS=(--stun-list "")

# picture_back NAME T0: the player decodes a second's worth more within the bound; the
# longest gap since T0 is printed.
picture_back() {
  local n0 gap
  n0=$(wc -l <"$TIMES")
  if e2e_poll "$BACK_BOUND_S" rec_frames_at_least $((n0 + 25)); then
    gap=$(play_longest_gap "$TIMES" "$2" "$(rec_now_us)")
    e2e_pass "$1: the picture is back (longest gap without a frame ${gap} ms)"
  else
    e2e_fail "$1: the picture is back within ${BACK_BOUND_S} s" "$(e2e_output player)" "$(play_svc)"
  fi
}

window_open() {
  e2e_check "$1: the window stays open" e2e_file_lacks "$(e2e_output closes)" '"type_name":"window_closed"'
  e2e_check "$1: the player is still the same process" kill -0 "$(e2e_pid player)"
}

# spray_start: strangers in the phone's namespace, one a second, each from its own port.
spray_start() {
  local i
  for ((i = 1; i <= STRANGERS; i++)); do
    e2e_start "stranger-$i" ip netns exec "$(natbed_ns phone)" "$STRANGER" --pid "$(e2e_pid svc)" \
      --cam "$CAM_ID" --from "127.0.0.$((65 + i))" --seconds 15
    sleep 1
  done
}

# spray_checks NAME MARK: every stranger reached the service, what it sent was dropped
# and counted, and the channel followed nobody but the camera.
spray_checks() {
  local i n
  for ((i = 1; i <= STRANGERS; i++)); do
    e2e_stop "stranger-$i"
    e2e_check_line "$1: stranger $i reached the service's ports" "$(e2e_output "stranger-$i")" "done rounds="
  done
  n=$(tail -n "+$(($2 + 1))" "$SVC_LOG" | grep -c ' Drop ')
  e2e_check "$1: the service counts the drops ($n)" test "$n" -gt 0
  if tail -n "+$(($2 + 1))" "$SVC_LOG" | grep 'peer check: \.\.\. to ' | grep -qv " to $CAM_PUBLIC:"; then
    e2e_fail "$1: the channel follows no stranger" "$(play_svc)"
  else
    e2e_pass "$1: the channel follows no stranger"
  fi
}

case_phone_forget() {
  rec_nat_play masq none
  local t0
  t0=$(rec_now_us)
  natbed_forget r1 || play_give_up "the phone's router forgets its mappings"
  picture_back "phone_forget" "$t0"
  sleep 3
  window_open "phone_forget"
}

case_spray_recovery() {
  rec_nat_play masq none
  local t0 mark
  mark=$(e2e_line_count "$SVC_LOG")
  spray_start
  t0=$(rec_now_us)
  natbed_remap r1 40000-40999 || play_give_up "the phone's router remaps"
  e2e_poll "$BACK_BOUND_S" e2e_file_has "$SVC_LOG" "path back after" ||
    play_give_up "spray_recovery: the path comes back" "$(play_svc)"
  e2e_check_line "spray_recovery: the service judged the path broken" "$SVC_LOG" "path broken (media silent)"
  picture_back "spray_recovery" "$t0"
  spray_checks "spray_recovery" "$mark"
  window_open "spray_recovery"
}

case_spray_check() {
  rec_nat_play none masq --fver 0x22 --keep-alive 1
  local t0 mark port
  mark=$(e2e_line_count "$SVC_LOG")
  spray_start
  t0=$(rec_now_us)
  # UDP only to the new ports: the camera's port (11110) is not among them.
  natbed_exec r2 nft flush chain ip nat postrouting &&
    natbed_exec r2 nft add rule ip nat postrouting oifname "wan0" meta l4proto udp masquerade to ":40000-40999" &&
    natbed_exec r2 nft add rule ip nat postrouting oifname "wan0" masquerade &&
    natbed_forget r2 || play_give_up "the camera's router masquerades to ports 40000-40999"
  picture_back "spray_check" "$t0"
  e2e_check_line "spray_check: the service checks the camera's new port" "$SVC_LOG" \
    "peer check: keep-alive sent to a new source $CAM_PUBLIC:"
  port=$(grep -o "peer check: \.\.\. to $CAM_PUBLIC:[0-9]*\$" "$SVC_LOG" | tail -n 1 | sed 's/.*://')
  e2e_check "spray_check: the channel follows the camera to its new port (${port:-none})" \
    test "${port:-0}" -ge 40000 -a "${port:-0}" -le 40999
  spray_checks "spray_check" "$mark"
  # Past the 15 s after which the keep-alives lost to the old port would close it.
  sleep 16
  window_open "spray_check"
}

run_case() { "case_$1"; }
# shellcheck disable=SC2086  # the case names
natbed_e2e_cases 3 run_case ${STRANGERS_CASES:-phone_forget spray_recovery spray_check}
e2e_finish
