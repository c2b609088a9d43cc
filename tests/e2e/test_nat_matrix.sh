#!/usr/bin/env bash
# The traversal matrix: a direct play through every pair of {no NAT, port-preserving
# masquerade, symmetric masquerade random} in front of the phone and in front of the
# camera, each pair on a NAT testbed of its own (tests/e2e/nat_testbed.sh) with coturn
# STUN servers, p2pd-sim, a camera that greets the announced public address first, the
# service, the viewer and a real player.
#
# Where a hole can be punched (a side without NAT, or port-preserving NATs on both
# sides) the play succeeds directly, the camera hears the service's greeting from the
# phone's public address, and the player decodes 100 frames. Where it cannot (a
# symmetric NAT against a NAT: the peer's greeting never matches a mapping, and the
# routers drop what is not an answer) no greeting crosses; the service asks the
# rendezvous server for a relay, which names the testbed's relay server (relay-sim,
# tests/e2e/relay_lib.sh), and the camera, which keeps a link open to it, plays through
# it: the player decodes 100 frames there too. The matrix is printed as a table: NAT
# pair, the class the service measured, outcome, time from play request to play reply.
# NAT_MATRIX_JOBS (default 3) testbeds run side by side.
#
# Usage: bash tests/e2e/test_nat_matrix.sh BUILD_DIR   (as root)
# shellcheck source-path=SCRIPTDIR source=relay_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/relay_lib.sh"
relay_e2e_init "$@"
ROOT_TMP=$E2E_TMP
JOBS=${NAT_MATRIX_JOBS:-3}
STUN_COUNT=8   # enough servers that a symmetric NAT's ports show no order by chance
CAM_ID=001002003
KINDS=(none masq random)
declare -A LABEL=([none]="no NAT" [masq]="masquerade" [random]="masq random")

# Whether a pair can be traversed without the relay.
traversable() { [[ $1 == none || $2 == none || ($1 == masq && $2 == masq) ]]; }

now_ms() { date +%s%3N; }

# answered OUT: the viewer has an answer to its play request for window 0 in OUT.
answered() {
  e2e_has_line "$1" '"type_name":"play_reply"' '"window":0,' ||
    e2e_has_line "$1" '"type_name":"window_closed"' '"window":0,'
}

# run_case PHONE CAMERA: one pair, in a subshell of natbed_e2e_cases; its table row
# goes to $ROOT_TMP/row.PHONE.CAMERA.
run_case() {
  local phone=$1 camera=$2
  local pair="${LABEL[$phone]} / ${LABEL[$camera]}" row=$ROOT_TMP/row.$phone.$camera
  printf '%s|-|no result|-\n' "$pair" >"$row"

  relay_bed "$phone" "$camera" "$STUN_COUNT"
  relay_start_relay relay
  relay_start_p2pd
  relay_start_camera cam "$CAM_ID"
  natbed_e2e_service
  natbed_e2e_hello
  # The play comes once the service knows its NAT, as it announces the port it predicts.
  local class=-
  if e2e_wait_log "$SVC_LOG" "NAT TYPE = " 40; then
    class=$(sed -n 's/.*NAT TYPE = \(-\{0,1\}[0-9]*\).*/\1/p' "$SVC_LOG" | head -n 1)
  else
    e2e_fail "$pair: the service measures its NAT" "$(play_svc)"
  fi

  # The viewer runs in the background so that the time to its first answer is taken
  # when it comes: a play reply, or the window's closing when the greeting went
  # unanswered on every attempt.
  local out=$E2E_TMP/play t0 t1 ms=-
  t0=$(now_ms)
  e2e_start viewer "$VIEWER" play --window 0 --cam "$CAM_ID" --password "$PLAY_PASSWORD" \
    --expect play_reply --wait "$PLAY_WAIT_MS" --json
  out=$(e2e_output viewer)
  if e2e_poll $((PLAY_WAIT_MS / 1000 + 5)) answered "$out"; then
    t1=$(now_ms)
    ms="$((t1 - t0)) ms"
  fi
  local outcome cam_log
  cam_log=$(e2e_output cam)
  if traversable "$phone" "$camera"; then
    e2e_wait_exit viewer 5
    play_check_success "$pair" "$out" cam 0
    # The camera answers whoever asks: the service's requests come from its NAT.
    e2e_check_line "$pair: the camera hears the service's login from the phone's public address" \
      "$cam_log" "rx from=$NATBED_PHONE_WAN:" "op=DIGEST_OP" "magic=0x88"
    play_player "$out.frames" 100
    play_check_player "$pair: a player decodes 100 frames through the direct channel" "$out.frames" 100 \
      "$cam_log" "$(play_svc)"
    outcome="direct, $(play_frames "$out.frames" 0) frames"
  else
    e2e_wait_exit viewer 5
    relay_check_success "$pair" "$out" cam 0
    e2e_check_line "$pair: the relay joins the service's tunnel with the camera's link" "$(e2e_output relay)" \
      "connect tunnel=" "cam=$CAM_ID"
    if e2e_has_line "$cam_log" "rx from=$NATBED_PHONE_WAN:" "op=HELLO_OP" "magic=0x88"; then
      e2e_fail "$pair: no greeting of the service gets through to the camera directly" "$cam_log"
    else
      e2e_pass "$pair: no greeting of the service gets through to the camera directly"
    fi
    play_player "$out.frames" 100
    play_check_player "$pair: a player decodes 100 frames through the relay" "$out.frames" 100 \
      "$cam_log" "$(e2e_output relay)" "$(play_svc)"
    outcome="relayed, $(play_frames "$out.frames" 0) frames"
    e2e_viewer "$E2E_TMP/hello.after" hello --expect hello_ack --wait 5000
    e2e_check_rc "$pair: the service still answers the viewer afterwards" 0 "$E2E_RC" "$(play_svc)"
  fi
  ((E2E_FAILED == 0)) || outcome="FAILED: $outcome"
  printf '%s|%s|%s|%s\n' "$pair" "$class" "$outcome" "$ms" >"$row"
}

CASES=()
for p in "${KINDS[@]}"; do
  for c in "${KINDS[@]}"; do CASES+=("$p $c"); done
done
natbed_e2e_cases "$JOBS" run_case "${CASES[@]}"
for c in "${CASES[@]}"; do
  read -r p k <<<"$c"
  if grep -q '|no result|' "$ROOT_TMP/row.$p.$k" && ! grep -q '^FAIL: ' "$ROOT_TMP/out.$p.$k"; then
    e2e_fail "$p/$k: the case runs to its end" "$ROOT_TMP/out.$p.$k"
  fi
done

echo
printf '| %-27s | %-5s | %-34s | %-9s |\n' "NAT pair (phone / camera)" "class" "outcome" "reply"
printf '|%s|%s|%s|%s|\n' "-----------------------------" "-------" "------------------------------------" "-----------"
for c in "${CASES[@]}"; do
  read -r p k <<<"$c"
  IFS='|' read -r pair class outcome ms <"$ROOT_TMP/row.$p.$k"
  printf '| %-27s | %-5s | %-34s | %-9s |\n' "$pair" "$class" "$outcome" "$ms"
done
echo
e2e_finish
