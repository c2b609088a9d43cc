#!/usr/bin/env bash
# The main job on the built-in defaults, inside a private network namespace: a
# rendezvous server (p2pd-sim) on loopback, the service (pomrexd) and a viewer
# (pomrex-viewer) that says hello, asks for the addresses and ends the service.
# Everything it starts is stopped when it ends. Installs and builds what it needs.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${BUILD:-$ROOT/build}

if [[ ${1:-} != --in-namespace ]]; then
  scripts/install-deps.sh
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$BUILD" -j "$(nproc)" --target pomrexd pomrex-viewer p2pd-sim
  exec unshare -rn "$0" --in-namespace
fi

WORK=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# A private network: loopback, plus one interface standing for the phone's data link.
ip link set lo up
ip link add pomrex0 type veth peer name pomrex1
ip addr add 198.18.0.1/24 dev pomrex0
ip link set pomrex0 up
ip link set pomrex1 up

echo "== rendezvous server on 127.0.0.1 (port 27540 and 27537)"
"$BUILD/p2pd-sim" --ports 27540 --camera 001002003,198.18.0.9:9000,5,1,2,1,0x22 >"$WORK/p2pd.log" 2>&1 &
pids+=($!)
sleep 0.3

echo "== service on 127.0.0.1:6037 (built-in defaults)"
"$BUILD/pomrexd" --rtsp-port 5554 --program-files "$WORK" --log-sinks 1 --log-categories 0x128 >"$WORK/pomrexd.log" 2>&1 &
service=$!
pids+=($service)
sleep 2.5   # the rendezvous thread measures which ports answer

echo "== viewer: hello (the service answers and tells its local address)"
"$BUILD/pomrex-viewer" hello --wait 5000
echo "== viewer: address request"
"$BUILD/pomrex-viewer" address --wait 1500 || true
echo "== viewer: exit"
"$BUILD/pomrex-viewer" exit --wait 2000
status=0
wait "$service" || status=$?
echo "== service ended with status $status (240 = on the viewer's request)"
echo "== rendezvous server log"
cat "$WORK/p2pd.log"
echo "== service log"
cat "$WORK/pomrexd.log"
[[ $status -eq 240 ]]
