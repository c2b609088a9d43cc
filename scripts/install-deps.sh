#!/usr/bin/env bash
# Installs the Debian packages Pomrex needs to build, test and run its demo.
# Skips apt-get entirely when everything is present already.
set -euo pipefail

PACKAGES=(
  cmake g++ make pkg-config     # build
  libssl-dev                    # MD5 from libcrypto
  libgtest-dev                  # unit tests
  clang libclang-rt-14-dev      # libFuzzer targets and sanitizers
  iproute2 util-linux           # network namespaces for end-to-end tests (ip, unshare)
  python3                       # small helpers in end-to-end tests
  ffmpeg                        # the camera's media source and the streaming player
  mpv                           # another streaming player of the player tests
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good  # GStreamer's rtspsrc
  gstreamer1.0-plugins-bad gstreamer1.0-libav                             # ... and its H.264 decoder
  nftables                      # packet loss between service and camera in end-to-end tests
  procps                        # sysctl for the NAT testbed's routers
  conntrack                     # a NAT router that forgets its mappings (conntrack -F): recovery and peer-move tests
  coturn                        # the STUN servers of the NAT testbed (tests start their own)
  stun-server                   # stund, the NAT testbed's other STUN server (XOR-MAPPED-ADDRESS)
  tinyproxy                     # the HTTP proxy of the tunnel tests (tests start their own)
  squid privoxy                 # standard HTTP proxies of the relayed-play tests (tests start their own)
  apache2-utils                 # htpasswd: squid's Basic credentials in those tests
  systemd                       # systemd-analyze checks pomrexd's unit (no init needed)
  dpkg-dev                      # dpkg-shlibdeps: the Debian package's dependencies (CPack)
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  # coturn's, stun-server's, tinyproxy's, squid's and privoxy's packages would start
  # system-wide daemons; the tests start their own and want no other. Debian's policy-rc.d
  # refuses every start for this install.
  policy=""
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    policy=/usr/sbin/policy-rc.d
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod 755 "$policy"
  fi
  status=0
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" || status=$?
  [[ -n $policy ]] && $SUDO rm -f "$policy"
  ((status == 0)) || exit "$status"
  # Where an init system runs, keep the unit from starting at the next boot too.
  if [[ -d /run/systemd/system ]]; then
    # PACKAGE:UNIT (stun-server's init script is "stun").
    for pair in coturn:coturn tinyproxy:tinyproxy stun-server:stun squid:squid privoxy:privoxy; do
      [[ " ${missing[*]} " == *" ${pair%%:*} "* ]] && $SUDO systemctl disable --now "${pair#*:}.service" >/dev/null 2>&1
    done
  fi
fi

# A turnserver started by the package writes this pid file; none may run.
if [[ -s /var/run/turnserver.pid ]] && kill -0 "$(cat /var/run/turnserver.pid)" 2>/dev/null; then
  echo "warning: the coturn package's own turnserver runs (pid $(cat /var/run/turnserver.pid));" \
    "stop it with 'service coturn stop' or 'systemctl stop coturn'" >&2
fi
