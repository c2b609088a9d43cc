#!/usr/bin/env bash
# A player that pauses stops the camera's media by right: while its PAUSE is answered
# 200 and until its next PLAY, media silence is no broken path, so the window keeps its
# channel (no re-open, no close) through a pause longer than the silence limit, and the
# media comes back after the PLAY; the window ends only when the player leaves. A small scripted RTSP client stands for the player
# (SETUP of the video track over UDP, PLAY, PAUSE, PLAY), since ffmpeg cannot pause; its
# TEARDOWN then ends the camera's session (a request naming it gets 454, a new SETUP
# gets a new session).
#
# Usage: bash tests/e2e/test_recovery_pause.sh BUILD_DIR
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
# shellcheck source=play_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/play_lib.sh"
# shellcheck source=recovery_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/recovery_lib.sh"
e2e_init "$@"
play_init "$@"

PAUSE_S=6  # twice the 3-s silence limit

# The client: SETUP trackID=1 with a UDP pair of its own, PLAY, counts RTP for 2 s,
# PAUSE for PAUSE_S seconds (counting what still comes after the first second), PLAY,
# counts RTP for 2 s. One "NAME status=... rtp=N" line a step.
cat >"$E2E_TMP/pause_client.py" <<'PY'
import socket, sys, time

port, pause_s = int(sys.argv[1]), float(sys.argv[2])
rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
rtp.bind(("0.0.0.0", 0))
rtp_port = rtp.getsockname()[1]
rtcp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
try:
    rtcp.bind(("0.0.0.0", rtp_port + 1))
except OSError:
    print("no rtcp port")
    sys.exit(1)
conn = socket.create_connection(("127.0.0.1", port), timeout=10)
url = f"rtsp://127.0.0.1:{port}/live"
cseq = 0
buf = b""
session = ""

def request(method, target, extra=""):
    global cseq, buf
    cseq += 1
    conn.sendall(f"{method} {target} RTSP/1.0\r\nCSeq: {cseq}\r\n{extra}User-Agent: pause-probe\r\n\r\n".encode())
    while b"\r\n\r\n" not in buf:
        data = conn.recv(4096)
        if not data:
            return "closed"
        buf += data
    head, _, buf = buf.partition(b"\r\n\r\n")
    global session
    lines = head.decode("latin-1").split("\r\n")
    for line in lines[1:]:
        if line.lower().startswith("session:"):
            session = line.split(":", 1)[1].split(";")[0].strip()
    return lines[0]

def count(seconds):
    n, end = 0, time.monotonic() + seconds
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return n
        rtp.settimeout(left)
        try:
            rtp.recv(2048)
            n += 1
        except socket.timeout:
            return n

st = request("SETUP", f"{url}/trackID=1", f"Transport: RTP/AVP;unicast;client_port={rtp_port}-{rtp_port + 1}\r\n")
print(f'setup status="{st}"')
print(f'play status="{request("PLAY", url + "/")}" rtp={count(2)}', flush=True)
st = request("PAUSE", url + "/")
count(1)  # what was under way
print(f'pause status="{st}" rtp={count(pause_s - 1)}', flush=True)
print(f'play-again status="{request("PLAY", url + "/")}" rtp={count(2)}', flush=True)
# A TEARDOWN ends the camera's session: a request naming it is refused, a new SETUP
# starts another.
first = session
named = f"Session: {first}\r\n"
print(f'teardown status="{request("TEARDOWN", url + "/", named)}"', flush=True)
print(f'after-teardown status="{request("GET_PARAMETER", url + "/", named)}"', flush=True)
st = request("SETUP", f"{url}/trackID=1", f"Transport: RTP/AVP;unicast;client_port={rtp_port}-{rtp_port + 1}\r\n")
print(f'setup-again status="{st}" new-session={"yes" if session and session != first else "no"}', flush=True)
conn.close()
PY

rec_direct_play
e2e_start closes "$VIEWER" listen --expect window_closed --wait 30000 --json
sleep 0.5

OUT=$E2E_TMP/pause.out
python3 "$E2E_TMP/pause_client.py" "$PLAY_RTSP_PORT" "$PAUSE_S" >"$OUT" 2>&1 </dev/null &
e2e_await $! || true
cat "$OUT" >&2
rtp_of() { sed -n "s/^$1 .*rtp=\([0-9]*\).*/\1/p" "$OUT"; }
e2e_check_line "the player's PLAY is answered" "$OUT" 'play status="RTSP/1.0 200 OK"'
e2e_check "... and media flows ($(rtp_of play) RTP)" test "$(rtp_of play)" -gt 10
e2e_check_line "its PAUSE is answered 200" "$OUT" 'pause status="RTSP/1.0 200 OK"'
e2e_check "the camera sends nothing while paused ($(rtp_of pause) RTP)" test "$(rtp_of pause)" -eq 0
e2e_check_line "the service notes the pause" "$SVC_LOG" "player paused"
e2e_check "a pause of $PAUSE_S s breaks no path" e2e_file_lacks "$SVC_LOG" "path broken"
e2e_check "... and re-opens nothing" e2e_file_lacks "$SVC_LOG" "re-opens its path"
e2e_check_line "the next PLAY is answered" "$OUT" 'play-again status="RTSP/1.0 200 OK"'
e2e_check "... and media flows again ($(rtp_of play-again) RTP)" test "$(rtp_of play-again)" -gt 10
e2e_check_line "its TEARDOWN is answered" "$OUT" 'teardown status="RTSP/1.0 200 OK"'
e2e_check_line "... and the torn-down session is gone at the camera" "$OUT" \
  'after-teardown status="RTSP/1.0 454 Session Not Found"'
e2e_check_line "a new SETUP starts another session" "$OUT" 'setup-again status="RTSP/1.0 200 OK" new-session=yes'
e2e_wait_exit closes 5 || true
reason=$(rec_close_reason "$(e2e_output closes)" 0)
e2e_check "the window stays open until the player leaves (closed by: ${reason:-none})" test "$reason" = player
e2e_finish
