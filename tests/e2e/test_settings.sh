#!/usr/bin/env bash
# A camera's 3GPP settings read and written by name with pomrex-viewer, through the
# service and the rendezvous server that holds the camera: the camera's values come
# back, a write is read back and survives the camera's restart from its settings file,
# refused writes and reads give codes 4 and 5, a camera registered nowhere code 10, a
# silent camera the time-out reply. A settings request while window 0 plays leaves that
# play running; one while window 1 (the settings window) plays is refused with code 3
# and window 1 plays on.
#
# Usage: bash tests/e2e/test_settings.sh BUILD_DIR
# shellcheck source-path=SCRIPTDIR source=settings_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/settings_lib.sh"
settings_e2e_init "$@"

play_start_p2pd
play_start_camera cam 001002003 11110 --settings "$FILE"
play_start_camera refuser 001002004 11111 --refuse-settings-write
play_start_camera unreadable 001002005 11112 --refuse-settings-read
play_start_camera silent 001002006 11113 --silent-settings
play_start_camera player 001002007 11114
play_wait_cameras cam refuser unreadable silent player
play_start_service

# --- Read, write, read back, restart ----------------------------------------------------
settings "$OUT.get1" get 001002003
check_values "a read returns the camera's values by name" "$OUT.get1" \
  setting4=352 setting5=288 bitrate=128 setting7=12 setting18=1 setting19=2 setting69=3
if e2e_file_lacks "$OUT.get1" "$PLAY_PASSWORD" && e2e_file_lacks "$SVC_LOG" "$PLAY_PASSWORD"; then
  e2e_pass "the password shows neither in the viewer's output nor in the service log"
else
  e2e_fail "the password shows neither in the viewer's output nor in the service log" "$OUT.get1" "$(play_svc)"
fi

settings "$OUT.set1" set 001002003 setting4=640 bitrate=256 setting19=9 text14=12345678901234567890
e2e_check_line "a write is answered as written" "$OUT.set1" "written: setting4=640 bitrate=256 setting19=9"
settings "$OUT.get2" get 001002003
check_values "a read after the write returns the new values and keeps the others" "$OUT.get2" \
  setting4=640 setting5=288 bitrate=256 setting7=12 setting18=1 setting19=9 setting69=3
if grep -qx "text14=12345678901234567890" "$FILE" && grep -qx "text15=" "$FILE" && [[ ! -e $FILE.new ]]; then
  e2e_pass "the camera's file holds the written texts (20 characters; the one not named empty), no new file left"
else
  e2e_fail "the camera's file holds the written texts, no new file left" "$FILE"
fi

e2e_stop cam
play_start_camera cam-again 001002003 11110 --settings "$FILE"
play_wait_cameras cam-again
settings "$OUT.get3" get 001002003
check_values "the camera restarted from the same file still has the new values" "$OUT.get3" \
  setting4=640 setting5=288 bitrate=256 setting7=12 setting18=1 setting19=9 setting69=3

# --- Refusals, a camera registered nowhere, a silent camera -----------------------------
settings "$OUT.refused-write" set 001002004 setting7=1
check_code "a refused write gives code 4" "$OUT.refused-write" 4
settings "$OUT.refused-read" get 001002005
check_code "a refused read gives code 5" "$OUT.refused-read" 5
settings "$OUT.nowhere" get 001009009
check_code "a camera registered nowhere gives code 10" "$OUT.nowhere" 10

mark=$(e2e_line_count "$(e2e_output silent)")
settings "$OUT.silent" get 001002006
check_code "a silent camera gives the time-out reply (code 5)" "$OUT.silent" 5
tries=$(tail -n "+$((mark + 1))" "$(e2e_output silent)" | grep -c "op=GET_3GPP_SETTINGS_OP")
if ((tries >= 3)); then
  e2e_pass "the request was resent before the time-out ($tries sent)"
else
  e2e_fail "the request was resent before the time-out ($tries sent)" "$(e2e_output silent)"
fi

# --- Errors found before anything is sent -----------------------------------------------
mark=$(e2e_line_count "$(e2e_output cam-again)")
for bad in "frame=1" "setting7=256" "setting4=65536" "bitrate=100" "text15=123456789012345678901"; do
  settings "$OUT.bad" set 001002003 "$bad"
  if ((E2E_RC == 2)) && grep -q "nothing was sent" "$OUT.bad.err"; then
    e2e_pass "$bad is refused by the viewer before anything is sent"
  else
    e2e_fail "$bad is refused by the viewer before anything is sent (status $E2E_RC)" "$OUT.bad.err"
  fi
done
if [[ $(e2e_line_count "$(e2e_output cam-again)") == "$mark" ]]; then
  e2e_pass "the camera heard nothing of the refused values"
else
  e2e_fail "the camera heard nothing of the refused values" "$(e2e_output cam-again)"
fi

# --- A settings request while a camera plays --------------------------------------------
play_request 0 001002007 "$PLAY_PASSWORD" "$OUT.play0"
e2e_check_line "window 0 plays" "$OUT.play0" '"type_name":"play_reply"' '"window":0,' '"failed":0'
play_player_start viewer0 "$OUT.frames"
play_wait_frames "$OUT.frames" 10 || e2e_fail "the player decodes window 0's stream" "$OUT.frames.err" "$(play_svc)"
mark=$(play_log_mark)
settings "$OUT.during0" get 001002003
check_values "a read while window 0 plays returns the values" "$OUT.during0" setting4=640 bitrate=256
before=$(play_frames "$OUT.frames" 0)
if play_wait_frames "$OUT.frames" $((before + 25)) &&
  ! tail -n "+$((mark + 1))" "$SVC_LOG" | grep -q "CloseWindowInfo 0 "; then
  e2e_pass "window 0's play runs on after the settings exchange ($(play_frames "$OUT.frames" 0) frames)"
else
  e2e_fail "window 0's play runs on after the settings exchange" "$OUT.frames" "$(play_svc)"
fi

play_request 1 001002004 "$PLAY_PASSWORD" "$OUT.play1"
e2e_check_line "window 1 plays too" "$OUT.play1" '"type_name":"play_reply"' '"window":1,' '"failed":0'
mark=$(play_log_mark)
cam_mark=$(e2e_line_count "$(e2e_output refuser)")
settings "$OUT.during1" get 001002003
check_code "a read while window 1 plays is refused with code 3" "$OUT.during1" 3
sleep 1
if ! tail -n "+$((mark + 1))" "$SVC_LOG" | grep -q "CloseWindowInfo 1 " &&
  ! tail -n "+$((cam_mark + 1))" "$(e2e_output refuser)" | grep -q "op=CLOSE_OP"; then
  e2e_pass "window 1's play is left running"
else
  e2e_fail "window 1's play is left running" "$(e2e_output refuser)" "$(play_svc)"
fi

e2e_finish
