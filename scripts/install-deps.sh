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
  nftables                      # packet loss between service and camera in end-to-end tests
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
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
