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

# The camera's router maps it anew: UDP to the new ports, the rest as before.
remap() {
  natbed_exec r2 nft flush chain ip nat postrouting &&
    natbed_exec r2 nft add rule ip nat postrouting oifname "wan0" meta l4proto udp masquerade to ":$NEW_PORTS" &&
    natbed_exec r2 nft add rule ip nat postrouting oifname "wan0" masquerade &&
    natbed_exec r2 conntrack -F >/dev/null 2>&1
}
remap || play_give_up "the camera's router masquerades to ports $NEW_PORTS"
moved_at=${EPOCHREALTIME/./}
cam_mark=$(e2e_line_count "$CAM_LOG")

# 20 s: past the 15 s after which the keep-alives lost to the old port close the window.
sleep 20
until_us=${EPOCHREALTIME/./}
frames_in() { awk -v a="$1" -v b="$2" '$1 >= a && $1 <= b { n++ } END { print n + 0 }' "$TIMES"; }
after=$(frames_in "$moved_at" "$until_us")
last=$(frames_in $((until_us - 5000000)) "$until_us")
gap=$(play_longest_gap "$TIMES" "$moved_at" "$until_us")
tail -n +"$((cam_mark + 1))" "$CAM_LOG" >"$E2E_TMP/cam.after"

e2e_check_line "the service checks the camera's new port before it follows it" "$SVC_LOG" \
  "peer check: keep-alive sent to a new source 0xcb00710c:"
e2e_check_line "and follows it once the camera has answered there" "$SVC_LOG" "peer check: ... to 0xcb00710c:"
if grep -q "peer check: ... to 0xcb00710c:$((11110))\$" "$SVC_LOG"; then
  e2e_fail "the new port is another than the camera's old one" "$(play_svc)"
else
  e2e_pass "the new port is another than the camera's old one"
fi
e2e_check_line "the camera hears the check at its new mapping" "$E2E_TMP/cam.after" "rx from=192.0.2.2:" \
  "op=KEEP_ALIVE_REQ_OP" "magic=0x88"
# 25 frames a second: most of the 20 s decoded, and the last 5 s too.
if ((after >= 300 && last >= 100)); then
  e2e_pass "the player goes on decoding after a gap ($after frames in 20 s, $last in the last 5 s, longest gap $gap ms)"
else
  e2e_fail "the player goes on decoding after a gap ($after frames in 20 s, $last in the last 5 s, longest gap $gap ms)" \
    "$(play_svc)" "$CAM_LOG"
fi
if e2e_has_line "$SVC_LOG" "keep alive time out"; then
  e2e_fail "the window stays open" "$(play_svc)"
else
  e2e_pass "the window stays open"
fi
e2e_stop player
e2e_finish
