#!/usr/bin/env bash
# A playing window on the NAT testbed whose path changes under it, with a real player:
#
#   remap    the phone's NAT moves it to new public ports (phone masq, camera public):
#            the camera's media goes to the old mapping and is dropped, while the
#            control channel's keep-alive, answered from the new mapping, would keep the
#            window open for ever. The media silence judges the path broken: the camera
#            is told to stop and close the old session (STOP_OP, CLOSE_OP), the window's
#            channel is opened again, and the player (ffmpeg) decodes again after a gap
#            (printed) on the same RTSP connection. The window stays open and the
#            camera streams one session afterwards; the camera's new session has a new
#            id, which the player's requests reach it under.
#   gone     the camera stops for good: the re-open cannot be had, and the window closes
#            with reason network within the recovery's bound (the time is printed).
#   forget   the camera's router forgets its mappings but keeps its ports (camera masq):
#            video goes on, the control channel's own mapping is gone. Its keep-alive runs
#            out, moves onto the media channel, and the window stays open: the player
#            decodes throughout.
#   timeout  the camera's router keeps an idle UDP mapping 5 s, below the keep-alive's
#            10 s: a normal login's control channel loses its mapping between two
#            keep-alives, and the play survives a minute on the media channel's.
#
# The times are printed; the only bounds on them are generous ones that tell "comes back"
# or "closes" from "never does". Needs root (ip netns).
#
# Usage: bash tests/e2e/test_recovery_liveness.sh BUILD_DIR   (as root; LIVENESS_CASES="remap"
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

CAM_ID=001002003
BACK_BOUND_S=20       # the silence limit and the re-open, with room to spare
GONE_BOUND_MS=25000   # the silence limit (3 s) and the recovery's limit (15 s), and a margin
SURVIVE_S=60

# frames_flow DESC SECONDS: the player decoded frames in each second of the last SECONDS.
frames_flow() {
  local now s n ok=1 counts=()
  now=$(rec_now_us)
  for ((s = $2; s > 0; s--)); do
    n=$(rec_frames_between "$TIMES" $((now - s * 1000000)) $((now - (s - 1) * 1000000)))
    counts+=("$n")
    ((n > 0)) || ok=0
  done
  if ((ok)); then e2e_pass "$1 (frames a second: ${counts[*]})"; else e2e_fail "$1 (frames a second: ${counts[*]})" "$(play_svc)"; fi
}

case_remap() {
  rec_nat_play masq none
  local cam t0 back gap
  cam=$(e2e_output cam)
  t0=$(rec_now_us)
  natbed_remap r1 40000-40999 || play_give_up "the phone's router remaps"
  e2e_poll "$BACK_BOUND_S" e2e_file_has "$SVC_LOG" "path back after" ||
    play_give_up "remap: the path comes back" "$(play_svc)"
  e2e_check_line "remap: the service judged the path broken" "$SVC_LOG" "path broken (media silent)"
  e2e_check_line "remap: the camera is told to stop" "$cam" "rx " "op=STOP_OP"
  e2e_check_line "remap: ... and to close" "$cam" "rx " "op=CLOSE_OP"
  e2e_check_line "remap: a fresh port exchange for the window" "$SVC_LOG" "re-opens its path (media silent)"
  # Frames again after the break: the player kept its connection through the gap.
  local n0
  n0=$(wc -l <"$TIMES")
  e2e_poll 10 rec_frames_at_least $((n0 + 25)) || e2e_fail "remap: the player decodes again" "$(e2e_output player)"
  back=$(rec_now_us)
  gap=$(play_longest_gap "$TIMES" "$t0" "$back")
  e2e_log "remap: the player's longest gap without a frame: ${gap} ms"
  e2e_check "remap: the player is still the same process" kill -0 "$(e2e_pid player)"
  sleep 3
  frames_flow "remap: the player decodes after the gap" 3
  e2e_check "remap: the window stays open" e2e_file_lacks "$(e2e_output closes)" '"type_name":"window_closed"'
  e2e_check "remap: the viewer got one play reply" test "$(grep -c '"type_name":"play_reply"' "$E2E_TMP/play")" -eq 1
  local left
  left=$(rec_streams_left "$cam" | wc -l)
  e2e_check "remap: the camera streams one session afterwards ($left)" test "$left" -eq 1
  # The camera checks Session ids: the replayed SETUPs and PLAY and the player's later
  # requests name the new session's id, not the one the player knows.
  e2e_check_line "remap: the new session's id is mapped to the player's" "$SVC_LOG" \
    "the camera's RTSP session has a new id"
  e2e_check "remap: the camera found every session it was asked for" e2e_file_lacks "$cam" "status=454"
}

case_gone() {
  rec_nat_play masq none
  local t0 ms reason
  t0=$(rec_now_us)
  # Killed, not stopped: a camera that is gone says no goodbye (CLOSE_OP).
  kill -KILL "$(e2e_pid cam)"
  e2e_wait_exit cam 5
  if e2e_wait_exit closes 40; then
    ms=$((($(rec_now_us) - t0) / 1000))
    e2e_log "gone: window_closed ${ms} ms after the camera stopped"
    e2e_check "gone: the window closes within the recovery's bound (${ms} ms < $GONE_BOUND_MS ms)" \
      test "$ms" -lt "$GONE_BOUND_MS"
  else
    e2e_fail "gone: the window closes" "$(play_svc)"
  fi
  reason=$(rec_close_reason "$(e2e_output closes)" 0)
  e2e_check "gone: window_closed gives reason network (${reason:-none})" test "$reason" = network
  e2e_check_line "gone: the service tried to re-open the path" "$SVC_LOG" "re-opens its path (media silent)"
}

case_forget() {
  rec_nat_play none masq
  natbed_forget r2 || play_give_up "the camera's router forgets its mappings"
  # The keep-alive's next 10 s, its five tries, and a margin.
  sleep 22
  e2e_check_line "forget: the control channel's keep-alive moved onto the media channel" "$SVC_LOG" \
    "keep-alive moves to the media channel"
  e2e_check_line "forget: the camera answers it there" "$(e2e_output cam)" "tx " "op=KEEP_ALIVE_RESP_OP" "via=media"
  frames_flow "forget: the player decodes throughout" 20
  e2e_check "forget: the window stays open" e2e_file_lacks "$(e2e_output closes)" '"type_name":"window_closed"'
}

case_timeout() {
  rec_nat_play none masq
  natbed_udp_timeout r2 5 || play_give_up "the camera's router takes a 5 s UDP timeout"
  natbed_forget r2
  sleep "$SURVIVE_S"
  e2e_check_line "timeout: the control channel lost its mapping and its keep-alive moved onto the media channel" \
    "$SVC_LOG" "keep-alive moves to the media channel"
  frames_flow "timeout: the player decodes for $SURVIVE_S s" "$SURVIVE_S"
  e2e_check "timeout: the window stays open" e2e_file_lacks "$(e2e_output closes)" '"type_name":"window_closed"'
}

run_case() { "case_$1"; }
# shellcheck disable=SC2086  # the case names
natbed_e2e_cases 3 run_case ${LIVENESS_CASES:-remap gone forget timeout}
e2e_finish
