#!/usr/bin/env bash
# Leaks of the relayed play (as root): 100 play and stop cycles of a camera behind a
# symmetric NAT through the relay, on the NAT testbed. After each stop the window's
# tunnel must be gone; after the last one the service holds as many descriptors
# (/proc/PID/fd) as after the first, and about as much resident memory (VmRSS, within
# RELAY_LEAK_RSS_KB, default 512 kB, for the allocator's own growth). Both figures are
# printed. A player decodes frames on the first and the last play, so the RTSP proxy's
# sockets are part of the count.
#
# Usage: bash tests/e2e/test_relay_leaks.sh BUILD_DIR   (as root)
# shellcheck source-path=SCRIPTDIR source=relay_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/relay_lib.sh"
relay_e2e_init "$@"
CYCLES=${RELAY_LEAK_CYCLES:-100}
RSS_SLACK_KB=${RELAY_LEAK_RSS_KB:-512}
CAM=001002003

relay_bed random random
relay_start_relay relay --quiet
relay_start_p2pd --quiet
relay_start_camera cam "$CAM"
natbed_e2e_service --log-categories 0
natbed_e2e_hello
SVC_PID=$(e2e_pid svc)

fd_count() { find "/proc/$SVC_PID/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$SVC_PID/status"; }

# cycle N [PLAYER]: one play and stop; false on the first thing that goes wrong.
cycle() {
  local n=$1 player=${2:-} out=$E2E_TMP/cycle
  play_request 0 "$CAM" "$PLAY_PASSWORD" "$out.play"
  e2e_has_line "$out.play" '"type_name":"play_reply"' '"failed":0' || { echo "cycle $n: no successful play reply"; return 1; }
  if [[ -n $player ]]; then
    play_player "$out.frames.$n" 25
    ((PLAY_RC == 0 && $(play_frames "$out.frames.$n" 0) >= 25)) || { echo "cycle $n: the player decoded too little"; return 1; }
    # The player's leaving closed the window.
  else
    e2e_viewer "$out.stop" stop --window 0 --expect stop_reply --wait 5000
    ((E2E_RC == 0)) || { echo "cycle $n: the stop is not answered"; return 1; }
  fi
  e2e_poll 10 relay_svc_no_tunnel || { echo "cycle $n: the tunnel stays"; return 1; }
}

first_fd=-1 first_rss=-1 failed_at=""
for ((i = 1; i <= CYCLES; i++)); do
  player=""
  ((i == 1 || i == CYCLES)) && player=1
  if ! cycle "$i" $player >"$E2E_TMP/cycle.why" 2>&1; then
    failed_at=$i
    break
  fi
  if ((i == 1)); then
    first_fd=$(fd_count) first_rss=$(rss_kb)
  fi
done
if [[ -n $failed_at ]]; then
  e2e_fail "$CYCLES relayed play and stop cycles run (cycle $failed_at failed)" "$E2E_TMP/cycle.why" \
    "$E2E_TMP/cycle.play" "$(e2e_output svc)"
  e2e_finish
fi
e2e_pass "$CYCLES relayed play and stop cycles run, each ending with its tunnel gone"
last_fd=$(fd_count) last_rss=$(rss_kb)
echo "descriptors after the first cycle: $first_fd, after cycle $CYCLES: $last_fd"
echo "resident memory after the first cycle: $first_rss kB, after cycle $CYCLES: $last_rss kB"
e2e_check "the service holds as many descriptors as after the first cycle ($first_fd, then $last_fd)" \
  test "$last_fd" = "$first_fd"
e2e_check "its resident memory grew by at most $RSS_SLACK_KB kB ($first_rss, then $last_rss kB)" \
  test $((last_rss - first_rss)) -le "$RSS_SLACK_KB"
e2e_viewer "$E2E_TMP/hello.after" hello --expect hello_ack --wait 5000
e2e_check_rc "the service still answers the viewer" 0 "$E2E_RC" "$(e2e_output svc)"

e2e_finish
