#!/usr/bin/env bash
# A camera whose NAT maps it anew in the middle of a play, on the NAT testbed
# (tests/e2e/nat_testbed.sh): the phone has no NAT, the camera sits behind a
# port-preserving masquerade and uses fast connect, and keeps its media channel's
# mapping open with a keep-alive of its own every second (ipcam-sim --keep-alive 1).
# While a player decodes, the camera's router forgets its mappings (conntrack -F) and
# masquerades to a port range the camera's port is not in, so the camera's datagrams
# come from a new public port from then on.
#
# The service acts on nothing from the new port until it has checked it: the camera's
# keep-alive from there starts a check (a keep-alive from the channel's socket to the
# new port), the camera answers it, and only then does the channel follow the camera.
# The player goes on decoding after a gap, the window stays open past the time its lost
# keep-alives would have closed it, and the camera heard the check at its new mapping.
# Then the router maps the camera anew a second time, to other ports again, and the
# channel follows it once more, through a check of its own.
#
# Usage: bash tests/e2e/test_peer_moves.sh BUILD_DIR   (as root)
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
# shellcheck source=play_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/play_lib.sh"
# shellcheck source=nat_testbed.sh
source "$(dirname "${BASH_SOURCE[0]}")/nat_testbed.sh"
natbed_e2e_init "$@"
play_init "$@"
command -v conntrack >/dev/null || e2e_die "conntrack is needed (scripts/install-deps.sh installs it)"
CAM_ID=001002003
NEW_PORTS=40000-40999  # the camera's port (11110) is not among them

natbed_e2e_bed none masq 0
natbed_e2e_p2pd --stun-list ""
natbed_e2e_camera cam "$CAM_ID" --fver 0x22 --keep-alive 1
CAM_LOG=$(e2e_output cam)
natbed_e2e_service
natbed_e2e_hello

play_request 0 "$CAM_ID" "$PLAY_PASSWORD" "$E2E_TMP/play"
play_check_success "fast connect behind the camera's NAT" "$E2E_TMP/play" cam 0
TIMES=$E2E_TMP/frame-times
play_timed_player_start player "$TIMES"
e2e_poll 20 bash -c "(( \$(wc -l <'$TIMES') >= 50 ))" || play_give_up "the player decodes 50 frames" "$(play_svc)"

# The camera's router maps it anew: UDP to the ports RANGE, the rest as before.
remap() {  # RANGE
  natbed_exec r2 nft flush chain ip nat postrouting &&
    natbed_exec r2 nft add rule ip nat postrouting oifname "wan0" meta l4proto udp masquerade to ":$1" &&
    natbed_exec r2 nft add rule ip nat postrouting oifname "wan0" masquerade &&
    natbed_exec r2 conntrack -F >/dev/null 2>&1
}
frames_in() { awk -v a="$1" -v b="$2" '$1 >= a && $1 <= b { n++ } END { print n + 0 }' "$TIMES"; }

# move LABEL RANGE FIRST LAST: the camera's router maps it to RANGE; the service checks
# the new port (one from FIRST to LAST) before it follows it, and the player decodes on.
move() {
  local label=$1 range=$2 first=$3 last=$4 moved_at cam_mark svc_mark until_us after recent gap port
  remap "$range" || play_give_up "the camera's router masquerades to ports $range"
  moved_at=${EPOCHREALTIME/./}
  cam_mark=$(e2e_line_count "$CAM_LOG")
  svc_mark=$(e2e_line_count "$SVC_LOG")
  # 20 s: past the 15 s after which the keep-alives lost to the old port close the window.
  sleep 20
  until_us=${EPOCHREALTIME/./}
  after=$(frames_in "$moved_at" "$until_us")
  recent=$(frames_in $((until_us - 5000000)) "$until_us")
  gap=$(play_longest_gap "$TIMES" "$moved_at" "$until_us")
  tail -n +"$((cam_mark + 1))" "$CAM_LOG" >"$E2E_TMP/cam.after"
  tail -n +"$((svc_mark + 1))" "$SVC_LOG" >"$E2E_TMP/svc.after"

  e2e_check_line "$label: the service checks the camera's new port before it follows it" "$E2E_TMP/svc.after" \
    "peer check: keep-alive sent to a new source 0xcb00710c:"
  port=$(grep -o 'peer check: \.\.\. to 0xcb00710c:[0-9]*$' "$E2E_TMP/svc.after" | tail -n 1 | sed 's/.*://')
  if [[ -n $port ]] && ((port >= first && port <= last)); then
    e2e_pass "$label: the channel follows the camera to its new port ($port) once it has answered there"
  else
    e2e_fail "$label: the channel follows the camera to its new port (${port:-none}) once it has answered there" \
      "$(play_svc)"
  fi
  e2e_check_line "$label: the camera hears the check at its new mapping" "$E2E_TMP/cam.after" "rx from=192.0.2.2:" \
    "op=KEEP_ALIVE_REQ_OP" "magic=0x88"
  # 25 frames a second: most of the 20 s decoded, and the last 5 s too.
  if ((after >= 300 && recent >= 100)); then
    e2e_pass "$label: the player goes on decoding after a gap ($after frames in 20 s, $recent in the last 5 s, longest gap $gap ms)"
  else
    e2e_fail "$label: the player goes on decoding after a gap ($after frames in 20 s, $recent in the last 5 s, longest gap $gap ms)" \
      "$(play_svc)" "$CAM_LOG"
  fi
  if e2e_has_line "$SVC_LOG" "keep alive time out"; then
    e2e_fail "$label: the window stays open" "$(play_svc)"
  else
    e2e_pass "$label: the window stays open"
  fi
}
move "one move" 40000-40999 40000 40999
# And again: the port the channel followed is now the one left behind.
move "a second move" 41000-41999 41000 41999
moves=$(grep -c 'peer check: \.\.\. to 0xcb00710c:' "$SVC_LOG")
e2e_check_rc "the channel moved once for each move ($moves)" 2 "$moves"
e2e_stop player
e2e_finish
