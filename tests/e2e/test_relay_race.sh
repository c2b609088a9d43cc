#!/usr/bin/env bash
# The relay raced against an unanswered greeting, and remembered for the camera (as root).
# On the NAT testbed the phone is behind `masquerade` (the service measures a cone) and
# the camera behind `masquerade random`, but the camera reports a cone (NAT type 3) as
# some routers' cameras do: the classes let the direct channel try, and neither side's
# greeting gets through. After a second without an answer the service asks for the relay
# while its direct channel goes on; the relay logs in first, the direct channel is closed,
# and the viewer gets one successful play reply. The next play of the camera asks for the
# relay as soon as the port exchange shows the same registration; once the camera has
# registered anew (it restarts on another port, so its router maps another public port)
# it is forgotten, and the greeting has its second again. The reply times are printed,
# not checked.
#
# Usage: bash tests/e2e/test_relay_race.sh BUILD_DIR   (as root)
# shellcheck source-path=SCRIPTDIR source=relay_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/relay_lib.sh"
relay_e2e_init "$@"
CAM_ID=001002003
STUN_COUNT=8

relay_bed masq random "$STUN_COUNT"
relay_start_relay relay
relay_start_p2pd
relay_start_camera cam "$CAM_ID" --nat 3
natbed_e2e_service
natbed_e2e_hello
e2e_wait_log "$SVC_LOG" "NAT TYPE = 3" 40 || play_give_up "the service measures a cone" "$(play_svc)"

# timed_play NAME: a play of the camera in window 0, its output in $E2E_TMP/NAME and the
# milliseconds it took in PLAY_MS; the service log's line count before it in MARK.
timed_play() {
  MARK=$(play_log_mark)
  local t0
  t0=$(date +%s%3N)
  play_request 0 "$CAM_ID" "$PLAY_PASSWORD" "$E2E_TMP/$1"
  PLAY_MS=$(($(date +%s%3N) - t0))
}

# played DESC NAME WHY CAMERA: the play NAME of CAMERA succeeded through the relay, which
# was raced for WHY and logged in first; exactly one play reply came.
played() {
  local desc=$1 out=$E2E_TMP/$2 why=$3 n
  relay_check_success "$desc" "$out" "$4" 0
  n=$(grep -c '"type_name":"play_reply"' "$out")
  e2e_check "$desc: one play reply ($n)" test "$n" = 1
  if play_log_order "$MARK" "RECVD Play request on window 0" "raced against the direct channel ($why)" \
    "the relay logged in first, the direct channel is closed"; then
    e2e_pass "$desc: the relay is raced beside the direct channel ($why) and logs in first (reply in $PLAY_MS ms)"
  else
    e2e_fail "$desc: the relay is raced beside the direct channel ($why) and logs in first" "$(play_svc)"
  fi
}

timed_play first
played "first play" first "no answer to the greeting" cam
cam_log=$(e2e_output cam)
if e2e_has_line "$cam_log" "rx from=$NATBED_PHONE_WAN:" "op=HELLO_OP" "magic=0x88"; then
  e2e_fail "first play: no greeting of the service gets through to the camera directly" "$cam_log"
else
  e2e_pass "first play: no greeting of the service gets through to the camera directly"
fi
play_player "$E2E_TMP/first.frames" 50
play_check_player "first play: a player decodes 50 frames through the relay" "$E2E_TMP/first.frames" 50 \
  "$cam_log" "$(e2e_output relay)" "$(play_svc)"

timed_play second
played "the next play" second "this camera was relayed before" cam

# A new registration: the camera on another local port, so another public port.
e2e_stop cam
relay_start_camera cam2 "$CAM_ID" --nat 3 --port 11111
timed_play third
played "after the camera registered anew" third "no answer to the greeting" cam2
if play_cam_since "$SVC_LOG" "$MARK" "this camera was relayed before"; then
  e2e_fail "after the camera registered anew: the remembered relay is forgotten" "$E2E_TMP/cam.since"
else
  e2e_pass "after the camera registered anew: the remembered relay is forgotten"
fi
e2e_viewer "$E2E_TMP/hello.after" hello --expect hello_ack --wait 5000
e2e_check_rc "the service still answers the viewer afterwards" 0 "$E2E_RC" "$(play_svc)"

e2e_finish
