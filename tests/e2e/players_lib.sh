# shellcheck shell=bash
# What the players scripts share, on top of play_lib.sh (which they source first, or
# relay_lib.sh): a tiny RTSP client that probes the proxy as players do (OPTIONS,
# DESCRIBE) or checks its error answer, and the checks that a killed player's camera is
# told at once and stops sending.
#
#   PLAYERS_IN_PHONE=()                             # or (ip netns exec PHONE_NS)
#   PLAYERS_COUNTED="udp sport 11110 udp dport != 27540"   # the camera's datagrams
#   players_rtsp OUT 5 OPTIONS DESCRIBE
#   players_check_refused "before any play"
#   players_kill_check "killed" player cam "$vtl"
#
# The scripts set PLAYERS_IN_PHONE (the command prefix that runs a program where the
# service and the player are) and PLAYERS_COUNTED (an nftables match for what the
# camera's stream sends towards the phone).

[[ -n ${PLAYERS_LIB_SOURCED:-} ]] && return 0
PLAYERS_LIB_SOURCED=1

PLAYERS_RUN=0  # numbers the clients' output files
PLAYERS_REFUSAL='status="RTSP/1.0 503 Service Unavailable"'

# The client: connects to 127.0.0.1:PORT, sends each METHOD with CSeq 1, 2, ... and
# waits WITHIN seconds for each answer (one "answer ..." line each, or "no answer ...");
# with --expect-close it then waits, from the last request on, for the proxy to close
# the connection ("closed by the proxy" or "still open"); else it closes itself.
players_client_script() {
  cat <<'PY'
import socket, sys, time

port, within = int(sys.argv[1]), float(sys.argv[2])
expect_close = "--expect-close" in sys.argv[3:]
methods = [a for a in sys.argv[3:] if a != "--expect-close"]
conn = socket.create_connection(("127.0.0.1", port), timeout=within)
pending = b""

def recv_until(deadline):
    left = deadline - time.monotonic()
    if left <= 0:
        return None
    conn.settimeout(left)
    try:
        return conn.recv(4096)
    except (socket.timeout, ConnectionResetError):
        return None

def answer(deadline):
    global pending
    while b"\r\n\r\n" not in pending:
        data = recv_until(deadline)
        if not data:
            return None
        pending += data
    head, _, rest = pending.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(rest) < length:
        data = recv_until(deadline)
        if not data:
            return None
        rest += data
    pending = rest[length:]
    return head.decode("latin-1").split("\r\n")

start = time.monotonic()
for cseq, method in enumerate(methods, 1):
    extra = "Accept: application/sdp\r\n" if method == "DESCRIBE" else ""
    request = f"{method} rtsp://127.0.0.1:{port}/live RTSP/1.0\r\nCSeq: {cseq}\r\n{extra}User-Agent: probe\r\n\r\n"
    start = time.monotonic()
    conn.sendall(request.encode())
    lines = answer(start + within)
    if lines is None:
        print(f"no answer request={method} cseq={cseq} within={within}s")
        break
    echoed = next((l.split(":", 1)[1].strip() for l in lines[1:] if l.lower().startswith("cseq:")), "")
    print(f'answer request={method} cseq={cseq} status="{lines[0]}" echoed={echoed}')
if expect_close:
    closed = False
    while True:
        data = recv_until(start + within)
        if data is None and time.monotonic() >= start + within:
            break
        if not data:
            closed = True
            break
    print("closed by the proxy" if closed else "still open")
conn.close()
PY
}

# players_rtsp OUT WITHIN [--expect-close] METHOD...: the client on the proxy where the
# player runs, its output in OUT.
players_rtsp() {
  local out=$1
  shift
  local script=$E2E_TMP/rtsp_client.py
  [[ -f $script ]] || players_client_script >"$script"
  "${PLAYERS_IN_PHONE[@]}" python3 "$script" "$PLAY_RTSP_PORT" "$@" >"$out" 2>&1 </dev/null &
  e2e_await $! || true
}

# players_check_refused DESC: a player's OPTIONS gets the proxy's error answer with its
# CSeq within 1 s, and the connection is closed after it within the same second.
players_check_refused() {
  local desc=$1 out
  out=$E2E_TMP/refused.$((++PLAYERS_RUN))
  players_rtsp "$out" 1 --expect-close OPTIONS
  e2e_check_line "$desc: a player's OPTIONS gets \"503 Service Unavailable\" with its CSeq within 1 s" "$out" \
    "$PLAYERS_REFUSAL" "echoed=1"
  e2e_check_line "$desc: the proxy closes the connection after its answer" "$out" "closed by the proxy"
}

# players_check_probe DESC METHOD...: a probe's requests are answered by the camera
# (200), then the probe closes its connection.
players_check_probe() {
  local desc=$1 out m n=0
  shift
  out=$E2E_TMP/probe.$((++PLAYERS_RUN))
  players_rtsp "$out" 5 "$@"
  for m in "$@"; do
    n=$((n + 1))
    e2e_check_line "$desc: the camera answers the probe's $m" "$out" "answer request=$m cseq=$n" \
      'status="RTSP/1.0 200 OK"' "echoed=$n"
  done
}

# players_stream_vtl CAMERA MARK: the media channel that CAMERA started streaming after
# line MARK of its log.
players_stream_vtl() {
  tail -n "+$(($2 + 1))" "$(e2e_output "$1")" | sed -n 's/^stream vtl=\([0-9a-f]*\) started.*/\1/p' | head -n 1
}

# players_time_of FILE TEXT...: the t= of the first line of FILE holding every TEXT.
players_time_of() {
  local file=$1
  shift
  awk 'BEGIN { n = ARGC - 2; for (i = 1; i <= n; i++) { want[i] = ARGV[i]; delete ARGV[i] } }
    { for (i = 1; i <= n; i++) if (!index($0, want[i])) next
      for (f = 1; f <= NF; f++) if ($f ~ /^t=/) { print substr($f, 3); exit } }' "$@" "$file"
}

# players_sent_after CAM_LOG VTL T: the packets the camera logged sending on channel VTL
# after time T.
players_sent_after() {
  awk -v vtl="vtl=$2" -v t="$3" '
    /^tx / && index($0, vtl) { for (f = 1; f <= NF; f++) if ($f ~ /^t=/ && substr($f, 3) + 0 > t + 0) n++ }
    END { print n + 0 }' "$1"
}

players_nft() { "${PLAYERS_IN_PHONE[@]}" nft "$@"; }

# players_count_start: an nftables counter where the phone is, from now on, of what
# PLAYERS_COUNTED matches on the way in.
players_count_start() {
  players_nft -f - <<NFT
table inet players_count {
  counter camera_stream {}
  chain input {
    type filter hook input priority 0; policy accept;
    $PLAYERS_COUNTED counter name camera_stream
  }
}
NFT
}
players_count_read() {
  players_nft list counter inet players_count camera_stream 2>/dev/null | sed -n 's/.*packets \([0-9]*\).*/\1/p'
}
players_count_stop() { players_nft delete table inet players_count 2>/dev/null; }

players_session_closed() { [[ -n $(players_time_of "$1" "session vtl=$2 end=close role=media") ]]; }

# players_kill_check DESC PLAYER CAMERA VTL: kills the player PLAYER (SIGKILL, its
# connection closed by the kernel) while it decodes CAMERA's channel VTL. The camera logs
# the service's CLOSE_OP and the session's end within 1 s, and from 2 s after the kill on
# nothing of that session reaches the phone (counted for 2 s) nor is sent by the camera.
players_kill_check() {
  local desc=$1 player=$2 cam=$3 vtl=$4
  local cam_log t0 t_end late counted
  cam_log=$(e2e_output "$cam")
  t0=$(date +%s.%N)
  kill -KILL "$(e2e_pid "$player")" 2>/dev/null
  e2e_wait_exit "$player" 5 || e2e_fail "$desc: the player ends on SIGKILL"
  e2e_poll 5 players_session_closed "$cam_log" "$vtl"
  t_end=$(players_time_of "$cam_log" "session vtl=$vtl end=close role=media")
  if [[ -n $t_end ]] && awk -v a="$t0" -v b="$t_end" 'BEGIN { exit !(b - a <= 1.0) }' &&
    e2e_has_line "$cam_log" "rx " "op=CLOSE_OP" "$vtl"; then
    e2e_pass "$desc: the camera gets the service's CLOSE_OP and ends the session within 1 s of the kill"
  else
    e2e_fail "$desc: the camera gets the service's CLOSE_OP and ends the session within 1 s of the kill" \
      "$cam_log" "$(play_svc)"
  fi
  # From 2 s after the kill on, for 2 s.
  sleep "$(awk -v a="$t0" -v now="$(date +%s.%N)" 'BEGIN { d = a + 2 - now; print (d > 0 ? d : 0) }')"
  players_count_start || e2e_fail "$desc: the phone's counter loads"
  sleep 2
  counted=$(players_count_read)
  players_count_stop
  late=$(players_sent_after "$cam_log" "$vtl" "$(awk -v a="$t0" 'BEGIN { printf "%.3f", a + 2 }')")
  e2e_check "$desc: nothing of the session reaches the phone from 2 s after the kill on (${counted:-?} counted)" \
    test "${counted:-1}" = 0
  e2e_check "$desc: the camera sends nothing on the session from 2 s after the kill on ($late sent)" test "$late" = 0
}
