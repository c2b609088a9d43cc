#!/usr/bin/env bash
# Only the expected peer is heard. While a camera plays to a real player (ffmpeg), a
# stranger on another address (udp-stranger, 127.0.0.66) sprays forged datagrams of
# every kind at every UDP port the service has open: errors, notices and closes with
# any identity, greetings, confirmations, public-address, location and port answers
# naming itself, relay packets with RTP, RTCP, RTSP answers, acknowledgements and a
# control CLOSE_OP, the media-arrived signatures. It starts before the viewer's hello
# and goes on through the dialogue and the streaming, for the normal login (with a
# control channel) and for fast connect. The play must go on: the viewer gets the
# camera's own play reply and no window-closed message, the player keeps decoding, no
# forged media byte reaches any socket (an nftables counter on the marker the stranger
# puts first in its RTP), and the service logs what it dropped.
#
# Then the one legitimate change of peer: a camera behind a NAT (nftables SNAT on the
# camera's address) whose datagrams to the service come from another port than the
# one the port exchange announced still plays.
#
# Usage: bash tests/e2e/test_peer_checks.sh BUILD_DIR
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
# shellcheck source=play_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/play_lib.sh"
e2e_init "$@"
play_init "$@"
STRANGER=$(dirname "$POMREXD")/udp-stranger
[[ -x $STRANGER ]] || e2e_die "$STRANGER is missing; build it first (POMREX_TESTS=ON)"
command -v nft >/dev/null || e2e_die "nft (nftables) is needed"
OUT=$E2E_TMP/out

# Any UDP datagram leaving a socket with the stranger's marker ("STRANGE!") first in its
# payload: 64 bits from the end of the 8-byte UDP header.
nft -f - <<'NFT' || e2e_die "cannot load the nftables rules"
table ip watch {
  counter marked {}
  chain out {
    type filter hook output priority 0; policy accept;
    meta l4proto udp @th,64,64 0x535452414e474521 counter name marked
  }
}
NFT
marked() { nft list counter ip watch marked | sed -n 's/.*packets \([0-9]*\).*/\1/p'; }

play_start_p2pd
play_start_camera normal 001002003 11110
play_start_camera fast 001002004 11111 --fver 0x22
play_wait_cameras normal fast
play_start_service
SVC=$(e2e_pid svc)

# --- A stranger sprays during the dialogue and the streaming ------------------------------
for c in "normal|001002003" "fast|001002004"; do
  IFS='|' read -r cam id <<<"$c"
  mark=$(play_log_mark)
  e2e_start "stranger-$cam" "$STRANGER" --pid "$SVC" --cam "$id" --seconds 30
  e2e_wait_log "$(e2e_output "stranger-$cam")" "target port=" || e2e_fail "$cam: the stranger finds ports"
  e2e_viewer "$OUT.hello.$cam" hello --expect hello_ack --wait 10000
  e2e_check_rc "$cam: the hello is answered under the spray" 0 "$E2E_RC" "$OUT.hello.$cam.err"
  play_request 0 "$id" "$PLAY_PASSWORD" "$OUT.play.$cam"
  play_check_success "$cam under the spray" "$OUT.play.$cam" "$cam" 0
  e2e_start "listen-$cam" "$VIEWER" listen --json --wait 60000
  play_player_start "player-$cam" "$OUT.frames.$cam"
  if play_wait_frames "$OUT.frames.$cam" 200 30; then
    e2e_pass "$cam: the player decodes 200 frames under the spray"
  else
    e2e_fail "$cam: the player decodes 200 frames under the spray" "$(e2e_output "player-$cam")" "$(play_svc)"
  fi
  # The listener goes first: a player that leaves closes the window, and says so.
  e2e_stop "listen-$cam"
  e2e_stop "player-$cam"
  if e2e_file_lacks "$(e2e_output "listen-$cam")" '"type_name":"window_closed"' &&
    e2e_file_lacks "$(e2e_output "listen-$cam")" '"type_name":"play_reply"'; then
    e2e_pass "$cam: the viewer hears no false reply or close while streaming"
  else
    e2e_fail "$cam: the viewer hears no false reply or close while streaming" "$(e2e_output "listen-$cam")"
  fi
  e2e_stop "stranger-$cam"
  e2e_check_line "$cam: the stranger reached the service's ports" "$(e2e_output "stranger-$cam")" "done rounds="
  n=$(tail -n "+$((mark + 1))" "$SVC_LOG" | grep -c ' Drop ')
  if ((n > 0)); then e2e_pass "$cam: the service logs the drops ($n)"; else e2e_fail "$cam: the service logs the drops" "$(play_svc)"; fi
  e2e_viewer "$OUT.stop.$cam" stop --window 0 --wait 3000
done
m=$(marked)
if [[ $m == 0 ]]; then e2e_pass "no forged media byte left any socket"; else e2e_fail "no forged media byte left any socket ($m packets)"; fi

# --- A camera whose datagrams come from another port than announced ----------------------
# A camera behind a NAT: what it sends to the rendezvous ports leaves unchanged, so the
# port exchange announces 127.0.0.2:11112; everything else leaves from port 21112, and
# only answers to that mapping get in (a datagram to 11112 that opens a flow of its own,
# the service's greeting to the announced port among them, is dropped as a NAT drops
# it). The camera greets first (--open-first), as a camera behind a NAT does; the
# service must take that greeting's address and port as the camera's.
nft -f - <<'NFT' || e2e_die "cannot load the NAT rules"
table ip camnat {
  chain post {
    type nat hook postrouting priority srcnat; policy accept;
    ip saddr 127.0.0.2 udp sport 11112 udp dport != { 27540, 123, 161, 53, 27537 } counter snat to 127.0.0.2:21112
  }
  chain in {
    type filter hook input priority filter; policy accept;
    ip daddr 127.0.0.2 udp dport 11112 udp sport != { 27540, 123, 161, 53 } ct state new counter drop
  }
}
NFT
# The service's datagrams to the camera leave from the address it announces (as they
# would from its public address), so that they match the camera's mapping.
ip route add local 127.0.0.2/32 dev lo src "$E2E_LOCAL_IP" table local || e2e_die "cannot add the route to 127.0.0.2"
play_start_camera natted 001002005 11112 --lan-addr 127.0.0.2 --open-first
play_wait_cameras natted
play_request 0 001002005 "$PLAY_PASSWORD" "$OUT.play.natted"
play_check_success "natted camera" "$OUT.play.natted" natted 0
play_player "$OUT.frames.natted" 50
play_check_player "natted camera: the player decodes its stream" "$OUT.frames.natted" 50 "$(play_svc)"
nft list table ip camnat >"$OUT.camnat"
if grep -q 'packets [1-9].*snat' "$OUT.camnat"; then
  e2e_pass "natted camera: its datagrams left from the mapped port 21112"
else
  e2e_fail "natted camera: its datagrams left from the mapped port 21112" "$OUT.camnat"
fi

e2e_finish
