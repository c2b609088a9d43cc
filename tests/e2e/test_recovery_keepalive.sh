#!/usr/bin/env bash
# The keep-alive of a playing window against a camera that answers one keep-alive and
# then falls silent: nothing is sent for 10 s after the answer, the keep-alive goes out
# again at 10, 11, 12, 13 and 14 s, and at 15 s the window closes and the viewer is told.
# Once over the control channel (normal login), where the close also sends STOP_OP and
# CLOSE_OP to the camera, and once over the media channel (fast connect). The times are
# read from the camera's log, which stamps every line.
#
# Usage: bash tests/e2e/test_recovery_keepalive.sh BUILD_DIR
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
# shellcheck source=play_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/play_lib.sh"
# shellcheck source=recovery_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/recovery_lib.sh"
e2e_init "$@"
play_init "$@"

TOL_MS=400  # the main loop looks at its timers every 200 ms

play_start_p2pd
rec_camera control 001002003 11110 --no-media --silent-after keep-alive
rec_camera media 001002004 11111 --no-media --silent-after keep-alive --fver 0x22
play_wait_cameras control media
rec_service

# check_times CASE T0 WANT_MS TIMES...: each time lies WANT_MS (the next one 1000 ms
# later, and so on) after T0, within TOL_MS; prints the offsets found.
check_times() {
  local what=$1 t0=$2 want=$3
  shift 3
  local t got=() ok=1
  for t in "$@"; do
    local ms
    ms=$(rec_ms_since "$t0" "$t")
    got+=("$ms")
    rec_within "$ms" "$want" "$TOL_MS" || ok=0
    want=$((want + 1000))
  done
  local desc="$what: ${got[*]:-none} ms after the answer"
  if ((ok && ${#got[@]} > 0)); then e2e_pass "$desc"; else e2e_fail "$desc"; fi
}

# case NAME WINDOW ID VIA: VIA is the text that marks the channel's keep-alive lines.
run_case() {
  local name=$1 w=$2 id=$3 via=$4
  local cam out
  cam=$(e2e_output "$name")
  out=$E2E_TMP/play.$name
  rec_play "$w" "$id" "$out" play_reply,window_closed 40000
  local t_closed=$EPOCHREALTIME rc=$E2E_RC
  e2e_check "$name: the play succeeds" rec_played "$out"
  if rec_closed "$out" "$w"; then
    e2e_pass "$name: the viewer is told that window $w closed"
  else
    e2e_fail "$name: the viewer is told that window $w closed (viewer status $rc)" "$out" "$out.err" "$cam"
  fi

  local t0
  t0=$(rec_times "$cam" "tx " "op=KEEP_ALIVE_RESP_OP" "$via" | head -n 1)
  [[ -n $t0 ]] || { e2e_fail "$name: the camera answers a keep-alive $via" "$cam"; return; }
  local sent
  mapfile -t sent < <(rec_times "$cam" "rx " "op=KEEP_ALIVE_REQ_OP" "ignored=silent" "$via")
  e2e_check "$name: five keep-alives go unanswered (${#sent[@]})" test "${#sent[@]}" -eq 5
  check_times "$name: the unanswered keep-alives go out at 10..14 s" "$t0" 10000 "${sent[@]}"
  check_times "$name: the viewer hears of the close at 15 s" "$t0" 15000 "$t_closed"
  if [[ $name == control ]]; then
    # The control channel's close goes to the camera first: STOP_OP, then CLOSE_OP.
    local stop close
    stop=$(rec_times "$cam" "rx " "op=STOP_OP" "ignored=silent" | head -n 1)
    close=$(rec_times "$cam" "rx " "op=CLOSE_OP" "ignored=silent" | head -n 1)
    check_times "$name: STOP_OP reaches the camera at 15 s" "$t0" 15000 "$stop"
    check_times "$name: CLOSE_OP reaches the camera at 15 s" "$t0" 15000 "$close"
  fi
}

run_case control 0 001002003 "vtl="
run_case media 1 001002004 "via=media"

e2e_finish
