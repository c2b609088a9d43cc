#!/usr/bin/env bash
# The camera test peers against the service's own code: cameras (ipcam-sim) register
# with the rendezvous server (p2pd-sim); the service's location query finds them; the
# service plays them through the brokered port exchange, the greeting, the digest login
# (normal and fast connect) and its RTSP proxy, and a real player (ffmpeg) decodes the
# H.264 that the camera's encoder makes. A camera that refuses the login, a wrong
# password and a camera that closes the window on its own are reported to the viewer.
#
# Usage: bash tests/e2e/test_camera_peers.sh BUILD_DIR
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_init "$@"

BUILD=$(readlink -f "$1")
P2PD_SIM=$BUILD/p2pd-sim
IPCAM_SIM=$BUILD/ipcam-sim
PROBE=$BUILD/rendezvous-probe
for b in "$P2PD_SIM" "$IPCAM_SIM" "$PROBE"; do
  [[ -x $b ]] || e2e_die "$b is missing; build it first"
done
FFMPEG=$(command -v ffmpeg) || e2e_die "ffmpeg is needed (scripts/install-deps.sh installs it)"

PLAY_WAIT_MS=20000  # the location query alone waits 2 s of silence per pass
PASSWORD=secret

# --- Rendezvous server and cameras -----------------------------------------------------
e2e_start p2pd "$P2PD_SIM"
P2PD_LOG=$(e2e_output p2pd)
e2e_wait_log "$P2PD_LOG" "ready addr=127.0.0.1" || e2e_die "p2pd-sim did not start"

# start_camera NAME ID PORT [FLAG...]
start_camera() {
  local name=$1 id=$2 port=$3
  shift 3
  e2e_start "$name" "$IPCAM_SIM" --id "$id" --password "$PASSWORD" --port "$port" "$@"
}
start_camera basic 001002003 11110 --model 7
start_camera fast 001002004 11111 --fver 0x22 --model 9 --upnp 1 --audio
start_camera refuse 001002005 11112 --wrong-password-answer --no-media
start_camera closer 001002006 11113 --no-media --close-after 1 --close-reason 7
start_camera fastcloser 001002007 11114 --no-media --fver 0x22 --close-after 1 --close-reason 9

for cam in basic:001002003 fast:001002004 refuse:001002005 closer:001002006 fastcloser:001002007; do
  name=${cam%%:*} id=${cam#*:}
  if e2e_wait_log "$(e2e_output "$name")" "ready cam=$id" 20; then
    e2e_pass "camera $id registers and is ready"
  else
    e2e_fail "camera $id registers and is ready" "$(e2e_output "$name")" "$P2PD_LOG"
  fi
done
e2e_check_line "p2pd-sim takes the registration from the camera's socket, with its flags" \
  "$P2PD_LOG" "register port=27540 from=127.0.0.1:11111 cam=001002004" "nat=10 model=9 upnp=1 fver=0x22" \
  "status=ok"
e2e_check_line "the camera learns the address the server saw" \
  "$(e2e_output basic)" "registered p2pd=127.0.0.1:27540 wan=127.0.0.1:11110"

# --- The service's location query -------------------------------------------------------
# locate ID OUT: LocateP2PdForSpecificCamID, as the service runs it, against p2pd-sim.
locate() { "$PROBE" --p2pd 127.0.0.1 --cam "$1" locate >"$2" 2>&1; }
OUT=$E2E_TMP/out
locate 001002003 "$OUT.locate.basic"
e2e_check_line "the location answer names the server and the basic camera's registration" \
  "$OUT.locate.basic" "locate rv=0 p2pd=127.0.0.1:27540" "nat=10 model=7 upnp=0 fver=0x11"
locate 001002004 "$OUT.locate.fast"
e2e_check_line "the fast-connect camera is located with its UPnP flag and function version" \
  "$OUT.locate.fast" "locate rv=0 p2pd=127.0.0.1:27540" "model=9 upnp=1 fver=0x22"
update=$(sed -n 's/.* update=\([0-9]*\) .*/\1/p' "$OUT.locate.basic")
e2e_check "a live registration is fresh: update time ${update:-?} is at most 40 s" \
  test "${update:-99}" -le 40
locate 001002099 "$OUT.locate.none"
e2e_check_line "a camera that never registered is not found (-78)" "$OUT.locate.none" "locate rv=-78"

# --- The service plays the cameras ------------------------------------------------------
mkdir -p "$E2E_TMP/svc.pf"
e2e_start svc "$POMREXD" --program-files "$E2E_TMP/svc.pf" --log-sinks 0x2 --log-categories 0xffffffff \
  --p2pd-host 127.0.0.1 --p2pd-fallback 127.0.0.1 --stun-server 127.0.0.1
SVC_LOG=$E2E_TMP/svc.pf/3g_debug.txt
e2e_wait_port udp 127.0.0.1 6037 || e2e_die "pomrexd did not bind its viewer link"
e2e_wait_port tcp 127.0.0.1 554 || e2e_die "pomrexd did not start its RTSP proxy"
e2e_viewer "$OUT.hello" hello --expect hello_ack --wait 10000

# play WINDOW ID PASSWORD OUT [EXPECT]: the viewer's play request; its reply in OUT.
play() {
  e2e_viewer "$4" play --window "$1" --cam "$2" --password "$3" --expect "${5:-play_reply}" \
    --wait $PLAY_WAIT_MS
}

# player OUT SECONDS: a streaming player on the proxy; one framecrc line per decoded frame.
player() {
  timeout 30 "$FFMPEG" -nostdin -loglevel error -rtsp_transport udp -i rtsp://127.0.0.1:554/live \
    -map 0 -t "$2" -f framecrc "$1" >"$1.err" 2>&1
}
frames() { grep -c "^$2," "$1" 2>/dev/null || echo 0; }  # FILE STREAM

# Normal login: greeting, claim, challenge and digest on channel 1, the control channel,
# then the stream.
play 0 001002003 $PASSWORD "$OUT.play.basic"
e2e_check_line "the basic camera plays: the play reply is not failed" "$OUT.play.basic" "failed(9) = 0"
BASIC=$(e2e_output basic)
e2e_check_line "p2pd-sim passes the camera's port information to the service" \
  "$P2PD_LOG" "op=PORT_INFO_RESP_OP" "magic=0x99 cam=001002003" "cam_lan=127.0.0.1:11110"
e2e_check_line "the camera checks the digest of its password" "$BASIC" "ok=1 via=digest"
e2e_check_line "the control channel is confirmed" "$BASIC" "op=CONF_OP" "to=CONTROL_OP"
e2e_wait_log "$BASIC" "op=KEEP_ALIVE_RESP_OP" 5
e2e_check_line "the control channel's keep-alive is answered" "$BASIC" "op=KEEP_ALIVE_RESP_OP"
player "$OUT.frames.basic" 3
n=$(frames "$OUT.frames.basic" 0)
if ((n >= 25)); then
  e2e_pass "a player decodes the camera's H.264 through the proxy ($n frames in 3 s)"
else
  e2e_fail "a player decodes the camera's H.264 through the proxy ($n frames in 3 s)" \
    "$OUT.frames.basic.err" "$BASIC" "$SVC_LOG"
fi
e2e_check_line "every RTSP request of the player is acknowledged" "$BASIC" "relay=ack type=rtsp"
e2e_check_line "the SETUP of track 1 is answered" "$BASIC" "request=SETUP" "track=1 status=200"

# Fast connect: TRY_OP with the digest over the greeting's nonce, control over media.
play 0 001002004 $PASSWORD "$OUT.play.fast"
e2e_check_line "the fast-connect camera plays" "$OUT.play.fast" "failed(9) = 0"
FAST=$(e2e_output fast)
e2e_check_line "it takes the digest in TRY_OP" "$FAST" "ok=1 via=try"
e2e_check "it never sees USE_OP" e2e_file_lacks "$FAST" "op=USE_OP"
e2e_wait_log "$FAST" "op=KEEP_ALIVE_RESP_OP" 5
e2e_check_line "its keep-alive runs over the media channel" "$FAST" "op=KEEP_ALIVE_RESP_OP" "via=media"
player "$OUT.frames.fast" 3
v=$(frames "$OUT.frames.fast" 0) a=$(frames "$OUT.frames.fast" 1)
if ((v >= 25 && a >= 1)); then
  e2e_pass "a player gets video and audio from the fast-connect camera ($v video, $a audio frames)"
else
  e2e_fail "a player gets video and audio from the fast-connect camera ($v video, $a audio frames)" \
    "$OUT.frames.fast.err" "$FAST"
fi

# Refusals reach the viewer as failed play replies with reason 1.
play 1 001002005 $PASSWORD "$OUT.play.refuse"
e2e_check_line "a camera that refuses the login fails the play with reason 1" \
  "$OUT.play.refuse" "reason(10) = 1"
e2e_check_line "... after answering the digest with LOGIN_FAIL_OP" "$(e2e_output refuse)" "op=LOGIN_FAIL_OP"
play 1 001002003 wrong "$OUT.play.wrong"
e2e_check_line "a wrong password fails the play with reason 1" "$OUT.play.wrong" "reason(10) = 1"
e2e_check_line "... the camera finds the digest wrong" "$BASIC" "ok=0 via=digest reason=wrong-digest"

# A camera that closes: CLOSE_OP with its reason over the control channel, or over the
# media channel behind the control marker with fast connect.
play 1 001002006 $PASSWORD "$OUT.play.close" play_reply,window_closed
e2e_check_line "a camera's CLOSE_OP closes the window for the viewer" "$OUT.play.close" "window_closed"
e2e_check_line "... and it carries the camera's reason" "$SVC_LOG" "by IP Cam close_op, reason = 7"
e2e_check_line "... sent over the control channel" "$(e2e_output closer)" "op=CLOSE_OP" "reason=7"
play 1 001002007 $PASSWORD "$OUT.play.fastclose" play_reply,window_closed
e2e_check_line "a fast-connect camera's CLOSE_OP over the media channel closes the window" \
  "$OUT.play.fastclose" "window_closed"
e2e_check_line "... with its reason" "$SVC_LOG" "by IP Cam close_op, reason = 9"
e2e_check_line "... sent behind the control marker" "$(e2e_output fastcloser)" "op=CLOSE_OP" "via=media reason=9"

# --- Stopping -------------------------------------------------------------------------
ffmpeg_pid=$(sed -n 's/^media encoder=ffmpeg pid=\([0-9]*\) video=.*/\1/p' "$BASIC" | head -n 1)
e2e_stop basic
e2e_check_rc "ipcam-sim stops on SIGTERM with status 0" 0 "${E2E_STATUS_OF[basic]}" "$BASIC"
e2e_check_line "... and says so" "$BASIC" "stopped signal=15"
if [[ -n $ffmpeg_pid ]] && ! kill -0 "$ffmpeg_pid" 2>/dev/null; then
  e2e_pass "its encoder (pid $ffmpeg_pid) is gone"
else
  e2e_fail "its encoder (pid ${ffmpeg_pid:-?}) is gone" "$BASIC"
fi
e2e_stop p2pd
e2e_check_rc "p2pd-sim stops on SIGTERM with status 0" 0 "${E2E_STATUS_OF[p2pd]}" "$P2PD_LOG"

e2e_finish
