#!/usr/bin/env bash
# Plays over a lossy path: the camera has an address of its own (127.0.0.5) and nftables
# drops 20% of the UDP datagrams between it and the service, in both directions, at
# random (the camera's registration and port exchange with the rendezvous server are
# spared). Of 20 play attempts every outcome reaches the viewer, a play reply or the
# close of the window, and most of them play.
#
# Usage: bash tests/e2e/test_recovery_loss.sh BUILD_DIR
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
# shellcheck source=play_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/play_lib.sh"
# shellcheck source=recovery_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/recovery_lib.sh"
e2e_init "$@"
play_init "$@"
command -v nft >/dev/null || e2e_die "nft (nftables) is needed (scripts/install-deps.sh installs it)"

CAM_ADDR=127.0.0.5
CAM_PORT=11110
LOSS_PERCENT=20
ATTEMPTS=20
MIN_PLAYED=11
OUTCOME_WAIT_MS=60000  # a second attempt and its time-outs fit well within this

# Counted, then dropped at random: every datagram from the camera to the service and
# from the service to the camera, not those to and from the rendezvous port. They are
# dropped on arrival, as on the way, so that the sender sees no error (a drop on the
# output hook fails its sendto with EPERM).
nft -f - <<EOF || e2e_die "cannot install the nftables rules"
table inet loss {
  chain in {
    type filter hook input priority 0;
    ip saddr $CAM_ADDR udp sport $CAM_PORT udp dport != 27540 counter jump lossy
    ip daddr $CAM_ADDR udp dport $CAM_PORT udp sport != 27540 counter jump lossy
  }
  chain lossy {
    numgen random mod 100 < $LOSS_PERCENT counter drop
  }
}
EOF

play_start_p2pd
rec_camera cam 001002003 "$CAM_PORT" --lan-addr "$CAM_ADDR" --no-media
play_wait_cameras cam
rec_service

played=0 closed=0 refused=0 silent=0
for ((i = 1; i <= ATTEMPTS; i++)); do
  out=$E2E_TMP/play.$i
  # The first message ends the wait: the play reply, or the close of the window.
  e2e_viewer "$out" play --window 0 --cam 001002003 --password "$PLAY_PASSWORD" --count 1 --json \
    --wait $OUTCOME_WAIT_MS
  if rec_played "$out"; then
    played=$((played + 1)) outcome=played
  elif e2e_has_line "$out" '"type_name":"play_reply"'; then
    refused=$((refused + 1)) outcome="failed play reply, $(grep -o '"reason":[0-9]*' "$out")"
  elif rec_closed "$out" 0; then
    closed=$((closed + 1)) outcome="window closed"
  else
    silent=$((silent + 1)) outcome="nothing within $OUTCOME_WAIT_MS ms"
  fi
  echo "attempt $i: $outcome"
  rec_stop 0 "$out.stop"
done

# "counter packets N bytes M" of the rules, in order: the two directions, then the drops.
mapfile -t counts < <(nft list table inet loss | grep -o 'counter packets [0-9]*' | awk '{ print $3 }')
to_service=${counts[0]:-0} to_camera=${counts[1]:-0} dropped=${counts[2]:-0}
total=$((to_service + to_camera))
echo "loss: $dropped of $total datagrams dropped ($to_service camera to service, $to_camera service to camera)"
e2e_check "nftables dropped some $LOSS_PERCENT% of the datagrams ($dropped of $total)" \
  test "$total" -gt 0 -a $((dropped * 100)) -ge $((total * (LOSS_PERCENT - 10))) \
  -a $((dropped * 100)) -le $((total * (LOSS_PERCENT + 10)))

echo "plays under loss: $played of $ATTEMPTS succeeded ($closed windows closed, $refused failed play replies, $silent without an answer)"
e2e_check "every outcome reaches the viewer ($silent of $ATTEMPTS without one)" test "$silent" -eq 0
e2e_check "most plays succeed: $played of $ATTEMPTS (at least $MIN_PLAYED)" test "$played" -ge "$MIN_PLAYED"

e2e_finish
