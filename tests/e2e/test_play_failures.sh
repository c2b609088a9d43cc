#!/usr/bin/env bash
# Plays that fail, each reported to the viewer in the play reply with its reason, after
# which the service closes the window (with FAIL_OP it frees the channel's entry): a wrong password (reason 1, with the normal login
# and with fast connect), a camera that refuses the channel with FAIL_OP (reason 2), a
# camera that answers Error_OP (reason 8, to USE_OP and to a fast-connect TRY_OP) and a
# camera that is registered nowhere (reason 10). A window closed this way plays again.
#
# Usage: bash tests/e2e/test_play_failures.sh BUILD_DIR
# shellcheck source-path=SCRIPTDIR source=play_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/play_lib.sh"
play_e2e_init "$@"
OUT=$E2E_TMP/out

# No case gets as far as the stream: the cameras need no encoder.
play_start_p2pd
play_start_camera normal 001002003 11110 --no-media
play_start_camera fast 001002004 11111 --no-media --fver 0x22
play_start_camera failop 001002005 11112 --no-media --fail-op
play_start_camera errorop 001002006 11113 --no-media --error-op
play_start_camera fasterror 001002007 11114 --no-media --error-op --fver 0x22
play_wait_cameras normal fast failop errorop fasterror
play_start_service

# Each case: window, camera id, password, reason, the camera id text the reply names
# ("-": none), what the service frees after the reply (the whole window, or with FAIL_OP
# only the channel's entry), the log that shows the cause and a text of it, and what the
# case is.
CASES=(
  "1|001002003|wrong|1|001002003|window|normal|ok=0 via=digest reason=wrong-digest|a wrong password (normal login)"
  "0|001002004|wrong|1|001002004|window|fast|ok=0 via=try reason=wrong-digest|a wrong password (fast connect)"
  "1|001002005|$PLAY_PASSWORD|2|-|entry|failop|op=FAIL_OP|a camera that refuses the channel (FAIL_OP)"
  "1|001002006|$PLAY_PASSWORD|8|001002006|window|errorop|op=Error_OP|a camera's Error_OP to USE_OP"
  "0|001002007|$PLAY_PASSWORD|8|001002007|window|fasterror|op=Error_OP|a camera's Error_OP to a fast-connect TRY_OP"
  "1|001002099|$PLAY_PASSWORD|10|001002099|window|p2pd|cam=001002099 registered=0|a camera registered nowhere"
)
i=0
for c in "${CASES[@]}"; do
  IFS='|' read -r window id password reason cam_text frees cause_log cause desc <<<"$c"
  i=$((i + 1))
  out=$OUT.play.$i
  mark=$(play_log_mark)
  play_request "$window" "$id" "$password" "$out"
  play_check_failure "$desc" "$out" "$window" "$reason"
  if [[ $frees == window ]]; then
    play_check_order "$desc: the service closes window $window after the reply" "$mark" \
      "play failed~~~~~~~~~, error code = $reason" "CloseWindowInfo $window OK!"
  else
    play_check_order "$desc: the service frees the channel's entry after the reply" "$mark" \
      "play failed~~~~~~~~~, error code = $reason" "FreeSockInfo"
  fi
  if [[ $cam_text == - ]]; then
    e2e_check "$desc: the reply names no camera" e2e_file_lacks "$out" '"cam_id"'
  else
    e2e_check_line "$desc: the reply names the camera $cam_text" "$out" "\"cam_id\":\"$cam_text\""
  fi
  e2e_check_line "$desc: the cause is in the $cause_log log ($cause)" "$(e2e_output "$cause_log")" "$cause"
done

# The windows are free again: both play the normal camera now.
for window in 0 1; do
  play_request "$window" 001002003 "$PLAY_PASSWORD" "$OUT.again.$window"
  e2e_check_line "window $window plays again after its failures" "$OUT.again.$window" \
    '"type_name":"play_reply"' "\"window\":$window," '"failed":0'
done

e2e_finish
