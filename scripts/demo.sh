#!/usr/bin/env bash
# The main job, end to end, on the built-in defaults and inside a private network
# namespace: a rendezvous server (p2pd-sim) and a camera (ipcam-sim, real H.264 from
# ffmpeg) that registers with it, the service (pomrexd) and a viewer (pomrex-viewer)
# that says hello and asks to play the camera. A streaming player (ffmpeg) then plays
# the camera through the service's RTSP proxy for a few seconds and saves one decoded
# frame as a PNG. The player's leaving closes the window, and the viewer then ends the
# service. The demo prints the dialogue as the logs tell it and what the player got, and
# stops everything it started.
#
# With --relay (or RELAY=1) the camera cannot be reached directly (it reports a NAT that
# allows no hole and another public address than the phone's), so the service asks the
# rendezvous server for a relay: a relay server (relay-sim, to which the camera keeps a
# link open) carries the login and the stream through an HTTP tunnel, which goes through
# an HTTP proxy (tinyproxy with a user and a password drawn for the run, never shown),
# and the player plays it through the RTSP proxy as before.
#
# Environment: BUILD (build folder, default build/ in the repository), FRAME (where the
# PNG goes, default pomrex-frame.png in the folder the demo was started from),
# PLAY_SECONDS (1 to 3600, default 5), RELAY (0 or 1, default 0); relative paths are taken from the folder the demo
# was started from, which may be any. Installs and builds what it needs first, one line
# per phase; their output goes to a log in the build folder, shown only on a failure.
set -euo pipefail
SCRIPT=$(readlink -f "${BASH_SOURCE[0]}")
ROOT=$(dirname "$(dirname "$SCRIPT")")
CAM=001002003
PASSWORD=secret

if [[ ${1:-} != --in-namespace ]]; then
  # One clear line for a setting that cannot work, before anything is installed or built.
  bad() {
    echo "demo: $*" >&2
    exit 2
  }
  if [[ ${1:-} == --relay ]]; then
    RELAY=1
    shift
  fi
  (($# == 0)) || bad "takes no arguments but --relay (settings: BUILD, FRAME, PLAY_SECONDS, RELAY in the environment); got '$*'"
  RELAY=${RELAY:-0}
  [[ $RELAY == 0 || $RELAY == 1 ]] || bad "RELAY must be 0 or 1, not '$RELAY'"
  absolute() { if [[ $1 == /* ]]; then echo "$1"; else echo "$PWD/$1"; fi; }
  PLAY_SECONDS=${PLAY_SECONDS:-5}
  [[ $PLAY_SECONDS =~ ^[0-9]{1,4}$ ]] && ((10#$PLAY_SECONDS >= 1 && 10#$PLAY_SECONDS <= 3600)) ||
    bad "PLAY_SECONDS must be a whole number of seconds from 1 to 3600, not '$PLAY_SECONDS'"
  PLAY_SECONDS=$((10#$PLAY_SECONDS))
  FRAME=$(absolute "${FRAME:-pomrex-frame.png}")
  [[ ! -d $FRAME ]] || bad "FRAME names a folder ($FRAME); give the picture's file name"
  [[ -d $(dirname "$FRAME") && -w $(dirname "$FRAME") ]] ||
    bad "FRAME: the folder $(dirname "$FRAME") does not exist or cannot be written"
  BUILD=$(absolute "${BUILD:-$ROOT/build}")
  [[ ! -e $BUILD || -d $BUILD ]] || bad "BUILD names a file, not a folder: $BUILD"
  mkdir -p "$BUILD" 2>/dev/null || bad "BUILD: cannot make the folder $BUILD"
  [[ -w $BUILD ]] || bad "BUILD: the folder $BUILD cannot be written"

  # phase TITLE LOG CMD...: one line for the phase; its output only when it fails.
  phase() {
    local title=$1 log=$2 t0=$SECONDS
    shift 2
    printf 'demo: %s ... ' "$title"
    if "$@" >"$log" 2>&1; then
      printf 'done (%d s)\n' $((SECONDS - t0))
    else
      printf 'FAILED\n'
      echo "demo: $title failed; the last 40 lines of $log:" >&2
      tail -n 40 "$log" | sed 's/^/  | /' >&2
      exit 1
    fi
  }
  build() {
    cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
      cmake --build "$BUILD" -j "$(nproc)" --target pomrexd pomrex-viewer p2pd-sim ipcam-sim relay-sim
  }
  phase "installing the Debian packages it needs" "$BUILD/demo-packages.log" "$ROOT/scripts/install-deps.sh"
  unshare -rn true 2>/dev/null ||
    bad "cannot make a private network namespace here (unshare -rn); the demo runs in one"
  phase "building pomrexd, pomrex-viewer, p2pd-sim, ipcam-sim and relay-sim in $BUILD" "$BUILD/demo-build.log" build
  export BUILD FRAME PLAY_SECONDS RELAY
  exec unshare -rn "$SCRIPT" --in-namespace
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/pomrex-demo.XXXXXX")
SVC_LOG=$WORK/3g_debug.txt  # the service's debug log, in its program-files folder
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
# reap PID: waits for a started process that ends by itself (its status in $reaped) and
# forgets it, so that the clean-up never signals a pid that may have been reused.
reap() {
  local p rest=()
  reaped=0
  wait "$1" || reaped=$?
  for p in "${pids[@]}"; do [[ $p == "$1" ]] || rest+=("$p"); done
  pids=("${rest[@]}")
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say() { printf '\n== %s\n' "$*"; }
# step TITLE FILE PATTERN [MAX]: a step of the dialogue and the log lines that show it.
step() {
  [[ -z $1 ]] || printf '  %s\n' "$1"
  grep -a -E -m "${4:-4}" -- "$3" "$2" | sed -e 's/^ *//' -e 's/^/      | /' || printf '      | (not in the log)\n'
}
# wait_port udp|tcp PORT SECONDS: until something is bound (tcp: listening) on 127.0.0.1:PORT.
wait_port() {
  local i flag=-u
  [[ $1 == tcp ]] && flag=-t
  for ((i = 0; i < $3 * 20; i++)); do
    ss -Hln "$flag" "sport = :$2" | grep -q "127.0.0.1:$2" && return 0
    sleep 0.05
  done
  return 1
}
# running PID: the process has not ended (an ended child stays a zombie until reaped).
running() {
  local stat
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
  stat=${stat##*) }
  [[ ${stat%% *} != Z ]]
}
# wait_for FILE TEXT SECONDS: until FILE holds TEXT.
wait_for() {
  local i
  for ((i = 0; i < $3 * 20; i++)); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "demo: gave up waiting for '$2' in $(basename "$1")" >&2
  return 1
}
# fail: what went wrong, with the logs, and the end.
fail() {
  echo "demo: $*" >&2
  local f
  for f in "$WORK"/*.log "$SVC_LOG"; do
    [[ -f $f ]] || continue
    printf '\n--- %s (last 30 lines)\n' "$(basename "$f")" >&2
    grep -a -v -e '^ *$' -e 'StartP2Pc - sock = ' "$f" | tail -n 30 >&2
  done
  exit 1
}

# A private network: loopback, plus one interface standing for the phone's data link.
ip link set lo up
if ! ip link add pomrex0 type dummy 2>/dev/null; then
  ip link add pomrex0 type veth peer name pomrex1
  ip link set pomrex1 up
fi
ip addr add 198.18.0.1/24 dev pomrex0
ip link set pomrex0 up

# The relay server stands on the Internet, in a network namespace of its own behind a
# veth pair: the service connects to no relay at one of the phone's own addresses.
RELAY_ADDR=198.18.1.9
p2pd_flags=() camera_flags=() play_flags=()
if ((RELAY)); then
  # shellcheck source=far_host.sh
  source "$ROOT/scripts/far_host.sh"
  far_host_up "$RELAY_ADDR" || fail "the relay host's namespace and link"
  pids+=("$FAR_HOST_PID")
  say "relay server relay-sim on $RELAY_ADDR, a host of its own (tunnels on port 8000, camera links on 8001)"
  nsenter -t "$FAR_HOST_PID" -n "$BUILD/relay-sim" --addr "$RELAY_ADDR" >"$WORK/relay.log" 2>&1 &
  pids+=($!)
  wait_for "$WORK/relay.log" "ready addr=" 5 || fail "relay-sim did not start"
  p2pd_flags=(--relay-server "$RELAY_ADDR:8000")
  # Another address than the phone's and NAT order 0: no direct path is even tried.
  # (An address beside the phone's on its data link, from which the relay can be reached.)
  ip addr add 198.18.0.2/24 dev pomrex0
  camera_flags=(--lan-addr 198.18.0.2 --nat 0 --relay "$RELAY_ADDR:8001")
  say "HTTP proxy tinyproxy on 127.0.0.1:8888 (BasicAuth, user viewer, a password drawn for this run)"
  PROXY_PASSWORD_FILE=$WORK/proxy-password
  (umask 077 && od -An -N12 -tx1 /dev/urandom | tr -d ' \n' >"$PROXY_PASSWORD_FILE" && echo >>"$PROXY_PASSWORD_FILE")
  (umask 077 && cat >"$WORK/tinyproxy.conf" <<CONF
Port 8888
Listen 127.0.0.1
Allow 127.0.0.1
BasicAuth viewer $(head -n 1 "$PROXY_PASSWORD_FILE")
LogFile "$WORK/tinyproxy-file.log"
PidFile "$WORK/tinyproxy.pid"
LogLevel Connect
CONF
  )
  tinyproxy -d -c "$WORK/tinyproxy.conf" >"$WORK/tinyproxy.log" 2>&1 &
  pids+=($!)
  wait_port tcp 8888 5 || fail "tinyproxy did not start"
  play_flags=(--proxy 127.0.0.1:8888 --proxy-user viewer --proxy-password-file "$PROXY_PASSWORD_FILE")
fi

say "rendezvous server p2pd-sim on 127.0.0.1 (ports 27540, 123, 161, 53; 27537; HTTP tunnel server on 80)"
"$BUILD/p2pd-sim" ${p2pd_flags[@]+"${p2pd_flags[@]}"} >"$WORK/p2pd.log" 2>&1 &
pids+=($!)
wait_for "$WORK/p2pd.log" "ready addr=" 5 || fail "p2pd-sim did not start"

if ((RELAY)); then
  say "camera ipcam-sim $CAM on 198.18.0.2:11110, no direct path, linked to the relay; H.264 320x240 at 25 frames/s"
else
  say "camera ipcam-sim $CAM on 127.0.0.1:11110, H.264 320x240 at 25 frames/s"
fi
"$BUILD/ipcam-sim" --id "$CAM" --password "$PASSWORD" ${camera_flags[@]+"${camera_flags[@]}"} >"$WORK/camera.log" 2>&1 &
pids+=($!)
wait_for "$WORK/camera.log" "ready cam=" 20 || fail "the camera did not register"
grep -a -m 1 '^ready' "$WORK/camera.log"

say "service pomrexd on its built-in defaults (viewer link 127.0.0.1:6037, RTSP proxy 127.0.0.1:554)"
"$BUILD/pomrexd" --program-files "$WORK" --log-sinks 0x2 --log-categories 0xffffffff >"$WORK/pomrexd.log" 2>&1 &
service=$!
pids+=("$service")
if ! wait_port udp 6037 5 || ! wait_port tcp 554 5; then fail "the service did not start"; fi
grep -a -m 1 '^pomrexd: viewer link' "$WORK/pomrexd.log" || true

say "viewer: hello"
"$BUILD/pomrex-viewer" hello --expect hello_ack,local_address --wait 10000 | tee "$WORK/viewer-hello.out" ||
  fail "the service did not answer the hello"

say "viewer: play window 0, camera $CAM"
"$BUILD/pomrex-viewer" play --window 0 --cam "$CAM" --password "$PASSWORD" ${play_flags[@]+"${play_flags[@]}"} \
  --expect play_reply --wait 20000 |
  tee "$WORK/viewer-play.out" || fail "no play reply"
grep -q 'failed(9) = 0' "$WORK/viewer-play.out" || fail "the play failed"

if ((RELAY)); then
  say "player: ffmpeg plays rtsp://127.0.0.1:554/live for $PLAY_SECONDS s, through the RTSP proxy, the HTTP proxy and the relay"
else
  say "player: ffmpeg plays rtsp://127.0.0.1:554/live for $PLAY_SECONDS s"
fi
# When the player leaves, the service closes window 0 and tells the viewer, on its port.
"$BUILD/pomrex-viewer" listen --expect window_closed --wait $(((PLAY_SECONDS + 20) * 1000)) \
  >"$WORK/viewer-closed.out" 2>&1 &
listener=$!
pids+=("$listener")
if ! wait_port udp 6038 5; then
  running "$listener" || fail "the viewer's listener ended: $(head -c 300 "$WORK/viewer-closed.out")"
  fail "the viewer cannot listen on its port 6038"
fi
# One decoding for three outputs: the decoded frames (counted), the H.264 as it came
# (for the bit rate) and one picture a second, each over the one before.
ffmpeg -nostdin -hide_banner -loglevel error -rtsp_transport udp -t "$PLAY_SECONDS" \
  -i rtsp://127.0.0.1:554/live -progress "$WORK/progress.txt" \
  -map 0:v -f null - \
  -map 0:v -c:v copy -f h264 "$WORK/stream.h264" \
  -map 0:v -vf fps=1 -update 1 -y "$WORK/frame.png" >"$WORK/player.log" 2>&1 ||
  fail "the player failed"
cp "$WORK/frame.png" "$FRAME" || fail "no frame was saved"
reap "$listener"

say "viewer: the player has left"
cat "$WORK/viewer-closed.out"

say "viewer: exit"
"$BUILD/pomrex-viewer" exit --expect exit_reply --wait 5000 || true
for ((i = 0; i < 100; i++)); do
  running "$service" || break
  sleep 0.05
done
kill "$service" 2>/dev/null || true  # still there: the exit request did not reach it
reap "$service"
status=$reaped
echo "service ended with status $status (240: on the viewer's request)"

# What the player got: frames decoded, their rate and the stream's bit rate.
progress() { grep -a "^$1=" "$WORK/progress.txt" | tail -n 1 | cut -d= -f2; }
frames=$(progress frame)
bytes=$(stat -c %s "$WORK/stream.h264")
read -r fps kbps < <(awk -v f="${frames:-0}" -v s="$PLAY_SECONDS" -v b="$bytes" \
  'BEGIN { printf "%.1f %.0f\n", f / s, b * 8 / s / 1000 }')

say "what happened"
C=$WORK/camera.log P=$WORK/p2pd.log S=$SVC_LOG
step "1. the camera registers with the rendezvous server" "$P" '^register ' 1
step "2. the viewer says hello; the service answers and tells its local address" "$WORK/viewer-hello.out" 'hello_ack|local_address' 2
step "3. the viewer asks to play; the service locates the camera" "$S" 'RECVD Play request|\(U\) Cam ID' 2
if ((RELAY)); then
  R=$WORK/relay.log
  step "4. no direct path: the service asks the rendezvous server for a relay, which names relay-sim" "$P" \
    'op=HTTP_TUNNEL_(REQ|REP)_OP' 2
  step "4a. a tunnel to the relay (POST and GET) through the HTTP proxy, joined with the camera's link" \
    "$WORK/tinyproxy-file.log" 'Request \(file descriptor' 2
  step "" "$R" '^tunnel open|^connect ' 4
  step "4b. port exchange through the relay, for the media and the control channel" "$C" \
    'op=PORT_INFO_RESP_OP.*path=relay' 2
else
  step "4. port exchange through the rendezvous server, for the media and the control channel" "$P" \
    'op=PORT_INFO_(REQ|RESP)_OP.*(forward=camera|cam_lan=)' 4
fi
step "5. greeting: the service and the camera say HELLO_OP" "$C" 'op=HELLO_OP' 2
step "6. login: claim (USE_OP), challenge, MD5 digest of the password" "$C" \
  '^rx .*op=(USE_OP|LOGIN_OP|DIGEST_OP) |^tx .*(to=USE_OP|op=CHALLENGE_OP|op=LOGIN_OK_OP)|^login ' 7
step "7. control channel and its keep-alive" "$C" 'to=CONTROL_OP|op=KEEP_ALIVE_RESP_OP' 2
step "8. the stream starts: TRY_OP, confirmed with the camera's clock" "$C" 'to=TRY_OP' 1
if ((RELAY)); then
  step "9. the play reply to the viewer (a player port from 40000 to 59999, the camera's time)" "$WORK/viewer-play.out" \
    'play_reply|media_port|cam_time' 3
  step "10. the player's RTSP through the RTSP proxy, the tunnel (via the HTTP proxy) and the relay" "$C" '^rtsp ' 5
else
  step "9. the play reply to the viewer (port bytes D2 04, the camera's time)" "$WORK/viewer-play.out" 'play_reply|media_port|cam_time' 3
  step "10. the player's RTSP through the proxy and the media channel" "$C" '^rtsp ' 5
fi
printf '  11. the player decoded %s frames of %s s of stream: %s frames/s, %s kbit/s of H.264\n' \
  "${frames:-0}" "$PLAY_SECONDS" "$fps" "$kbps"
step "12. the player leaves; the service closes window 0 and tells the viewer" "$S" \
  'rtsp client close the connection|CloseWindowInfo 0 OK' 2
step "13. the viewer's exit request ends the service" "$S" 'Pomrex.exe exit' 1
printf '  14. one decoded frame: %s\n' "$FRAME"
((status == 240)) && ((${frames:-0} > 0))
