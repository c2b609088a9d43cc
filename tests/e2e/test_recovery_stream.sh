#!/usr/bin/env bash
# Cameras that answer keep their windows for more than a minute: window 0 (normal login,
# keep-alive on the control channel) streams real H.264 to a player that decodes it
# throughout, and window 1 (fast connect, keep-alive over the media channel) stays open
# beside it. Every keep-alive is answered and the viewer hears of no close.
#
# Usage: bash tests/e2e/test_recovery_stream.sh BUILD_DIR
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
# shellcheck source=play_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/play_lib.sh"
# shellcheck source=recovery_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/recovery_lib.sh"
e2e_init "$@"
play_init "$@"

PLAY_S=65        # how long the player decodes
MAX_GAP_MS=1000  # the longest pause between two decoded frames that still counts as flowing

play_start_p2pd
rec_camera live 001002003 11110
rec_camera fastlive 001002004 11111 --no-media --fver 0x22
play_wait_cameras live fastlive
rec_service
LIVE=$(e2e_output live) FASTLIVE=$(e2e_output fastlive)

rec_play 0 001002003 "$E2E_TMP/play.live"
e2e_check "window 0 plays the camera (normal login)" rec_played "$E2E_TMP/play.live"
rec_play 1 001002004 "$E2E_TMP/play.fastlive"
e2e_check "window 1 plays the fast-connect camera" rec_played "$E2E_TMP/play.fastlive"

# A close of either window would reach the viewer port while this listens, until just
# before the player ends (its going away closes window 0).
e2e_start closes "$VIEWER" listen --expect window_closed --wait $(((PLAY_S - 2) * 1000)) --json
FRAMES=$E2E_TMP/frames
e2e_start player timeout $((PLAY_S + 30)) "$FFMPEG" -nostdin -loglevel error -rtsp_transport udp \
  -i rtsp://127.0.0.1:554/live -map 0:v -t "$PLAY_S" -f framecrc "$FRAMES"
e2e_wait_exit player $((PLAY_S + 35)) || e2e_fail "the player ends after $PLAY_S s"
e2e_check_rc "the player ends without an error" 0 "${E2E_STATUS_OF[player]:-?}" "$(e2e_output player)"

# framecrc: "#tb 0: 1/D" and "0, pts, dts, duration, size, crc" per frame.
read -r frames span gap < <(awk -F', *' '
  /^#tb 0:/ { split($0, a, "/"); tb = 1 / a[2] }
  /^0,/ { n++; t = $2 * tb * 1000; if (n == 1) first = t; else if (t - last > gap) gap = t - last; last = t }
  END { printf "%d %d %d\n", n, last - first, gap }' "$FRAMES" 2>/dev/null)
frames=${frames:-0} span=${span:-0} gap=${gap:-0}
e2e_check "the player decodes for at least a minute ($frames frames over $span ms)" \
  test "$span" -ge 60000 -a "$frames" -ge $((60 * 25 * 9 / 10))
e2e_check "... without a pause over $MAX_GAP_MS ms (longest $gap ms)" test "$gap" -le "$MAX_GAP_MS"

e2e_wait_exit closes 10
e2e_check "the viewer hears of no close while the player decodes" \
  e2e_file_lacks "$(e2e_output closes)" '"type_name":"window_closed"'

# check_keepalive NAME CAM VIA: answered every 10 s or so, and never resent.
check_keepalive() {
  local asked answered
  asked=$(rec_count "$2" "rx " "op=KEEP_ALIVE_REQ_OP" "$3")
  answered=$(rec_count "$2" "tx " "op=KEEP_ALIVE_RESP_OP" "$3")
  e2e_check "$1: $answered keep-alives answered over the minute, none resent ($asked asked)" \
    test "$answered" -ge 6 -a "$asked" -eq "$answered"
}
check_keepalive "control channel" "$LIVE" "vtl="
check_keepalive "media channel" "$FASTLIVE" "via=media"

rec_stop 1 "$E2E_TMP/stop.fastlive"
e2e_wait_log "$FASTLIVE" "end=close role=media" 3
e2e_check_line "the fast-connect window ends with the stop" "$FASTLIVE" "end=close role=media"
# The camera counts what it relayed when it stops.
e2e_stop live
line=$(grep "role=media" "$LIVE" | grep "^session " | head -n 1)
rtp=$(rec_field "$line" video_rtp)
e2e_check "the camera relayed the stream: ${rtp:-0} video RTP packets" test "${rtp:-0}" -ge $((PLAY_S * 25))

e2e_finish
