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
# it: the player decodes 100 frames there too. Where the measured classes rule the
# direct channel out (a port-group NAT against a cone) the relay is asked for beside it
# at once, and it logs in first.
#
# Two more cells play from networks that let no UDP out: a web-only network (nftables
# in the phone's namespace drops all its UDP and lets only TCP 80 and 443 leave; the
# relay server listens on 443) and a proxy-only network (only TCP to squid on the
# phone's router leaves; the viewer gives the service the proxy). There the service
# finds no rendezvous server answering over UDP at start-up and takes the tunnel path
# at once.
#
# The matrix is printed as a table: NAT pair, the class the service measured, outcome,
# time from play request to play reply, and to the player's first decoded frame (the
# player starts when the reply comes). The times are figures, not checks.
# NAT_MATRIX_JOBS (default 3) testbeds run side by side.
#
# Usage: bash tests/e2e/test_nat_matrix.sh BUILD_DIR   (as root)
# shellcheck source-path=SCRIPTDIR source=relay_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/relay_lib.sh"
# shellcheck source=proxy_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/proxy_lib.sh"
relay_e2e_init "$@"
ROOT_TMP=$E2E_TMP
JOBS=${NAT_MATRIX_JOBS:-3}
STUN_COUNT=8   # enough servers that a symmetric NAT's ports show no order by chance
CAM_ID=001002003
KINDS=(none masq random)
declare -A LABEL=([none]="no NAT" [masq]="masquerade" [random]="masq random")
declare -A NET_LABEL=([any]="" [web]="web only: " [proxy]="proxy only: ")
SQUID_PORT=3128

# Whether a pair can be traversed without the relay.
traversable() { [[ $1 == none || $2 == none || ($1 == masq && $2 == masq) ]]; }

# Whether the classes rule the direct channel out, so that the relay is raced beside it.
raced() { [[ ($1 == masq && $2 == random) || ($1 == random && $2 == masq) ]]; }

# timed_player OUT FRAMES: the player of play_player (FRAMES video frames, a framecrc
# line each in OUT, its status in PLAY_RC), each line written as it is decoded; OUT.first
# gets the time (ms since 1970) of the first video frame.
timed_player() {
  local out=$1 frames=$2 fifo=$1.fifo reader
  mkfifo "$fifo"
  (
    while IFS= read -r line; do
      [[ $line == 0,* && ! -s $out.first ]] && echo "$((${EPOCHREALTIME/./} / 1000))" >"$out.first"
      printf '%s\n' "$line"
    done <"$fifo" >"$out"
  ) &
  reader=$!
  E2E_PIDS+=("$reader")
  timeout 60 "$FFMPEG" -nostdin -loglevel error -rtsp_transport udp -i "$PLAY_URL" -map 0 -frames:v "$frames" \
    -flush_packets 1 -f framecrc -y "$fifo" >"$out.err" 2>&1 </dev/null &
  PLAY_RC=0
  e2e_await $! || PLAY_RC=$?
  # A player that never opened the fifo leaves the reader waiting in its open: opening
  # it both ways (which never blocks) and closing it gives that reader its end.
  local fd
  exec {fd}<>"$fifo"
  exec {fd}>&-
  e2e_await "$reader" || true
}

now_ms() { date +%s%3N; }

# answered OUT: the viewer has an answer to its play request for window 0 in OUT.
answered() {
  e2e_has_line "$1" '"type_name":"play_reply"' '"window":0,' ||
    e2e_has_line "$1" '"type_name":"window_closed"' '"window":0,'
}

# run_case PHONE CAMERA NET: one pair on a network that lets everything out (any), only
# TCP 80 and 443 (web) or only TCP to the proxy (proxy), in a subshell of
# natbed_e2e_cases; its table row goes to $ROOT_TMP/row.PHONE.CAMERA.NET.
run_case() {
  local phone=$1 camera=$2 net=$3
  local pair="${NET_LABEL[$net]}${LABEL[$phone]} / ${LABEL[$camera]}" row=$ROOT_TMP/row.$phone.$camera.$net
  printf '%s|-|no result|-|-\n' "$pair" >"$row"
  local -a proxy=()

  # On the web-only network the relay is reached on 443, as relays on such networks are.
  [[ $net == web ]] && RELAY_PORT=443
  relay_bed "$phone" "$camera" "$STUN_COUNT"
  case $net in
    web) relay_phone_only "tcp dport { 80, 443 }" ;;
    proxy)
      chmod o+x "$ROOT_TMP"  # squid's user reaches its folder inside the case's
      proxy_start_squid squid "$SQUID_PORT"
      relay_phone_only "ip daddr $PROXY_IP tcp dport $SQUID_PORT"
      proxy=(--proxy "$PROXY_IP:$SQUID_PORT")
      ;;
  esac
  relay_start_relay relay
  relay_start_p2pd
  relay_start_camera cam "$CAM_ID"
  natbed_e2e_service
  natbed_e2e_hello
  # The play comes once the service knows its NAT, as it announces the port it predicts;
  # without UDP, once its start-up check has found no rendezvous server answering.
  local class=-
  if [[ $net != any ]]; then
    e2e_wait_log "$SVC_LOG" "No available port can be used" 20 ||
      e2e_fail "$pair: the start-up check finds no rendezvous port answering over UDP" "$(play_svc)"
  elif e2e_wait_log "$SVC_LOG" "NAT TYPE = " 40; then
    class=$(sed -n 's/.*NAT TYPE = \(-\{0,1\}[0-9]*\).*/\1/p' "$SVC_LOG" | head -n 1)
  else
    e2e_fail "$pair: the service measures its NAT" "$(play_svc)"
  fi

  # The viewer runs in the background so that the time to its first answer is taken
  # when it comes: a play reply, or the window's closing when the greeting went
  # unanswered on every attempt.
  local out=$E2E_TMP/play t0 t1 ms=- first=-
  t0=$(now_ms)
  e2e_start viewer "$VIEWER" play --window 0 --cam "$CAM_ID" --password "$PLAY_PASSWORD" \
    --expect play_reply --wait "$PLAY_WAIT_MS" --json "${proxy[@]}"
  out=$(e2e_output viewer)
  if e2e_poll $((PLAY_WAIT_MS / 1000 + 5)) answered "$out"; then
    t1=$(now_ms)
    ms="$((t1 - t0)) ms"
  fi
  local outcome cam_log
  cam_log=$(e2e_output cam)
  if [[ $net == any ]] && traversable "$phone" "$camera"; then
    e2e_wait_exit viewer 5
    play_check_success "$pair" "$out" cam 0
    # The camera answers whoever asks: the service's requests come from its NAT.
    e2e_check_line "$pair: the camera hears the service's login from the phone's public address" \
      "$cam_log" "rx from=$NATBED_PHONE_WAN:" "op=DIGEST_OP" "magic=0x88"
    timed_player "$out.frames" 100
    play_check_player "$pair: a player decodes 100 frames through the direct channel" "$out.frames" 100 \
      "$cam_log" "$(play_svc)"
    if e2e_file_has "$SVC_LOG" "raced against the direct channel"; then
      e2e_fail "$pair: no relay is asked for beside the direct channel" "$(play_svc)"
    else
      e2e_pass "$pair: no relay is asked for beside the direct channel"
    fi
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
    if raced "$phone" "$camera" && [[ $net == any ]]; then
      e2e_check_line "$pair: the classes rule the direct channel out: the relay is raced beside it at once" \
        "$SVC_LOG" "raced against the direct channel (the NAT classes rule the direct channel out)"
      e2e_check_line "$pair: the relay logs in first and the direct channel is closed" "$SVC_LOG" \
        "the relay logged in first, the direct channel is closed"
    fi
    if [[ $net != any ]]; then
      e2e_check_line "$pair: without UDP the play takes the tunnel path at once" "$SVC_LOG" \
        "No P2Pd has answered over UDP: HTTP TUNNEL for window 0 at once"
      relay_check_filter "$pair"
    fi
    timed_player "$out.frames" 100
    play_check_player "$pair: a player decodes 100 frames through the relay" "$out.frames" 100 \
      "$cam_log" "$(e2e_output relay)" "$(play_svc)"
    outcome="relayed, $(play_frames "$out.frames" 0) frames"
    e2e_viewer "$E2E_TMP/hello.after" hello --expect hello_ack --wait 5000
    e2e_check_rc "$pair: the service still answers the viewer afterwards" 0 "$E2E_RC" "$(play_svc)"
  fi
  [[ -s $out.frames.first ]] && first="$(($(cat "$out.frames.first") - t0)) ms"
  ((E2E_FAILED == 0)) || outcome="FAILED: $outcome"
  printf '%s|%s|%s|%s|%s\n' "$pair" "$class" "$outcome" "$ms" "$first" >"$row"
}

CASES=()
for p in "${KINDS[@]}"; do
  for c in "${KINDS[@]}"; do CASES+=("$p $c any"); done
done
CASES+=("masq random web" "masq random proxy")
natbed_e2e_cases "$JOBS" run_case "${CASES[@]}"
for c in "${CASES[@]}"; do
  read -r p k n <<<"$c"
  if grep -q '|no result|' "$ROOT_TMP/row.$p.$k.$n" && ! grep -q '^FAIL: ' "$ROOT_TMP/out.$p.$k.$n"; then
    e2e_fail "$p/$k/$n: the case runs to its end" "$ROOT_TMP/out.$p.$k.$n"
  fi
done

echo
printf '| %-37s | %-5s | %-34s | %-9s | %-11s |\n' "NAT pair (phone / camera)" "class" "outcome" "reply" \
  "first frame"
printf '|%s|%s|%s|%s|%s|\n' "---------------------------------------" "-------" "------------------------------------" \
  "-----------" "-------------"
for c in "${CASES[@]}"; do
  read -r p k n <<<"$c"
  IFS='|' read -r pair class outcome ms first <"$ROOT_TMP/row.$p.$k.$n"
  printf '| %-37s | %-5s | %-34s | %-9s | %-11s |\n' "$pair" "$class" "$outcome" "$ms" "$first"
done
echo
e2e_finish
