#!/usr/bin/env bash
# Installs the build into a temporary prefix and uses it as a packager and a viewer
# application's developer would: the installed files and the library's soname, a host
# program built against the installed library with pkg-config and with CMake's
# find_package(Pomrex), each run and answering the installed pomrex-viewer's hello; the
# systemd unit checked by systemd-analyze; the Debian package built by CPack.
#
# Usage: bash tests/install/test_install.sh BUILD_DIR
# shellcheck source-path=SCRIPTDIR source=../e2e/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../e2e/lib.sh"
e2e_init "$@"
BUILD=$(readlink -f "$1")
HERE=$(dirname "$E2E_SCRIPT")
PREFIX=$E2E_TMP/prefix
LIBDIR=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$BUILD/CMakeCache.txt")
LIBDIR=${LIBDIR:-lib}

if cmake --install "$BUILD" --prefix "$PREFIX" >"$E2E_TMP/install.log" 2>&1; then
  e2e_pass "cmake --install into a temporary prefix"
else
  e2e_fail "cmake --install into a temporary prefix" "$E2E_TMP/install.log"
  e2e_finish
fi

# --- What is installed, and where -------------------------------------------------------
for f in bin/pomrexd bin/pomrex-viewer bin/pomrex-natcheck include/pomrex/pomrex.h \
  "$LIBDIR/libpomrex.so.2.0.0" "$LIBDIR/pkgconfig/pomrex.pc" "$LIBDIR/cmake/Pomrex/PomrexConfig.cmake" \
  "$LIBDIR/cmake/Pomrex/PomrexConfigVersion.cmake" lib/systemd/system/pomrexd.service; do
  e2e_check "installed: $f" test -s "$PREFIX/$f"
done
e2e_check "libpomrex.so.2 and libpomrex.so lead to libpomrex.so.2.0.0" test \
  "$(readlink "$PREFIX/$LIBDIR/libpomrex.so.2")/$(readlink "$PREFIX/$LIBDIR/libpomrex.so")" = \
  "libpomrex.so.2.0.0/libpomrex.so.2"
readelf -d "$PREFIX/$LIBDIR/libpomrex.so.2.0.0" >"$E2E_TMP/dynamic.txt"
e2e_check_line "the library's soname is libpomrex.so.2" "$E2E_TMP/dynamic.txt" "(SONAME)" "[libpomrex.so.2]"
nm -D --defined-only "$PREFIX/$LIBDIR/libpomrex.so.2.0.0" | awk '{print $NF}' >"$E2E_TMP/symbols.txt"
e2e_check "Run is the library's only exported symbol" test "$(cat "$E2E_TMP/symbols.txt")" = Run
e2e_check "the settings header stays out of the installed headers" test ! -e "$PREFIX/include/pomrex/settings.h"

# --- A host program against the installed library --------------------------------------
export PKG_CONFIG_PATH=$PREFIX/$LIBDIR/pkgconfig LD_LIBRARY_PATH=$PREFIX/$LIBDIR
VIEWER=$PREFIX/bin/pomrex-viewer
# shellcheck disable=SC2046  # pkg-config prints several flags
if cc -Wall -Werror -o "$E2E_TMP/host-pc" "$HERE/host/host.c" $(pkg-config --cflags --libs pomrex) \
  >"$E2E_TMP/host-pc.log" 2>&1; then
  e2e_pass "the host program builds with pkg-config's flags"
else
  e2e_fail "the host program builds with pkg-config's flags" "$E2E_TMP/host-pc.log"
fi
if cmake -S "$HERE/host" -B "$E2E_TMP/host-cmake" -DCMAKE_PREFIX_PATH="$PREFIX" \
  -DCMAKE_C_FLAGS="-Wall -Werror" >"$E2E_TMP/host-cmake.log" 2>&1 &&
  cmake --build "$E2E_TMP/host-cmake" >>"$E2E_TMP/host-cmake.log" 2>&1; then
  e2e_pass "the host program builds with find_package(Pomrex 2)"
else
  e2e_fail "the host program builds with find_package(Pomrex 2)" "$E2E_TMP/host-cmake.log"
fi

# run_host NAME BINARY: the host starts the service; the installed viewer says hello.
run_host() {
  local name=$1 bin=$2
  [[ -x $bin ]] || { e2e_fail "$name: the host program runs (not built)"; return; }
  readelf -d "$bin" >"$E2E_TMP/$name.dynamic"
  e2e_check_line "$name: the host needs libpomrex.so.2" "$E2E_TMP/$name.dynamic" "(NEEDED)" "[libpomrex.so.2]"
  e2e_start "$name" "$bin"
  if e2e_wait_log "$(e2e_output "$name")" "host: the service runs" && e2e_wait_port udp 127.0.0.1 6037; then
    e2e_viewer "$E2E_TMP/$name.hello" hello --expect hello_ack --wait 10000
    e2e_check_rc "$name: the service of the installed library answers the viewer's hello" 0 "$E2E_RC" \
      "$E2E_TMP/$name.hello" "$E2E_TMP/$name.hello.err"
  else
    e2e_fail "$name: the host program starts the service" "$(e2e_output "$name")"
  fi
  e2e_stop "$name"
}
run_host host-pc "$E2E_TMP/host-pc"
run_host host-cmake "$E2E_TMP/host-cmake/host"

# --- The systemd unit -----------------------------------------------------------------
# verify loads the unit as systemd would (no running systemd needed, --man=no: no man
# pages to look up) and checks that ExecStart's program exists; any word from it fails.
UNIT=$PREFIX/lib/systemd/system/pomrexd.service
e2e_check_line "the unit starts the installed pomrexd with the state folder as program files" \
  "$UNIT" "ExecStart=$PREFIX/bin/pomrexd --program-files \${STATE_DIRECTORY} "
if command -v systemd-analyze >/dev/null; then
  if systemd-analyze verify --man=no "$UNIT" >"$E2E_TMP/verify.log" 2>&1 && [[ ! -s $E2E_TMP/verify.log ]]; then
    e2e_pass "systemd-analyze verify finds nothing to say about the unit"
  else
    e2e_fail "systemd-analyze verify finds nothing to say about the unit" "$E2E_TMP/verify.log"
  fi
  # The exposure score sums what the unit leaves open (0 closed to 10 open); the unit
  # is at 1.5, what a network service that binds one privileged port can reach. Any
  # capability beyond CAP_NET_BIND_SERVICE, or a hardening line lost, raises it.
  if systemd-analyze security --offline=yes --threshold=15 "$UNIT" >"$E2E_TMP/security.log" 2>&1; then
    e2e_pass "systemd-analyze security rates the unit's exposure 1.5 or less"
  else
    e2e_fail "systemd-analyze security rates the unit's exposure 1.5 or less" "$E2E_TMP/security.log"
  fi
  for item in "CapabilityBoundingSet=~CAP_SYS_ADMIN" "CapabilityBoundingSet=~CAP_NET_ADMIN" "User=/DynamicUser=" \
    "NoNewPrivileges=" "ProtectSystem="; do
    e2e_check_line "security: $item is closed" "$E2E_TMP/security.log" "✓ $item"
  done
else
  e2e_fail "systemd-analyze is installed (package systemd, scripts/install-deps.sh)"
fi

# --- The Debian package ---------------------------------------------------------------
PKG=$E2E_TMP/pkg
if cpack -G DEB --config "$BUILD/CPackConfig.cmake" -B "$PKG" >"$E2E_TMP/cpack.log" 2>&1; then
  e2e_pass "cpack builds the Debian package"
else
  e2e_fail "cpack builds the Debian package" "$E2E_TMP/cpack.log"
fi
DEB=$(find "$PKG" -maxdepth 1 -name 'pomrex_*.deb' | head -n 1)
if [[ -n $DEB ]]; then
  dpkg-deb -c "$DEB" >"$E2E_TMP/deb.list"
  for f in ./usr/bin/pomrexd ./usr/bin/pomrex-viewer "./usr/$LIBDIR/libpomrex.so.2.0.0" \
    ./usr/include/pomrex/pomrex.h "./usr/$LIBDIR/pkgconfig/pomrex.pc" ./usr/lib/systemd/system/pomrexd.service; do
    e2e_check_line "the package holds $f" "$E2E_TMP/deb.list" " $f"
  done
  dpkg-deb -f "$DEB" Depends >"$E2E_TMP/deb.depends"
  e2e_check_line "the package depends on libssl3 (libcrypto)" "$E2E_TMP/deb.depends" "libssl3"
  mkdir -p "$E2E_TMP/deb"
  dpkg-deb -x "$DEB" "$E2E_TMP/deb"
  e2e_check_line "the packaged unit starts /usr/bin/pomrexd" "$E2E_TMP/deb/usr/lib/systemd/system/pomrexd.service" \
    "ExecStart=/usr/bin/pomrexd "
  e2e_check_line "the packaged pkg-config file names /usr" "$E2E_TMP/deb/usr/$LIBDIR/pkgconfig/pomrex.pc" \
    "prefix=/usr"
else
  e2e_fail "cpack wrote pomrex_*.deb" "$E2E_TMP/cpack.log"
fi

e2e_finish
