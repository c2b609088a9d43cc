#!/usr/bin/env bash
# The installed pomrexd run as its systemd unit runs it, without systemd: the unit's
# ExecStart with its state folder, as an unprivileged user (nobody stands in for the
# unit's dynamic user) with no new privileges and only the capabilities the unit names.
# With them the RTSP proxy binds port 554, the viewer is answered and the debug log is
# written in the state folder; without them port 554 stays closed, so the one
# capability is needed. Needs root outside a user namespace (to change user), and runs
# in a private network namespace of its own (unshare -n); elsewhere it is skipped (77).
#
# Usage: bash tests/install/test_unit_privileges.sh BUILD_DIR
if [[ -z ${POMREX_E2E_IN_NETNS:-} ]]; then
  if [[ $(id -u) != 0 ]] || ! awk '$1 == 0 && $2 == 0 && $3 == 4294967295 { ok = 1 } END { exit !ok }' /proc/self/uid_map ||
    ! command -v setpriv >/dev/null; then
    echo "test_unit_privileges: skipped: needs root outside a user namespace, and setpriv"
    exit 77
  fi
  export POMREX_E2E_IN_NETNS=1
  exec unshare -n bash "$(readlink -f "${BASH_SOURCE[0]}")" "$@"
fi
# shellcheck source-path=SCRIPTDIR source=../e2e/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../e2e/lib.sh"
e2e_init "$@"
BUILD=$(readlink -f "$1")
PREFIX=$E2E_TMP/prefix
RUN_AS=65534
chmod 0755 "$E2E_TMP"  # the unprivileged user reaches the installed program
cmake --install "$BUILD" --prefix "$PREFIX" >"$E2E_TMP/install.log" 2>&1 || e2e_die "cmake --install: $(cat "$E2E_TMP/install.log")"
UNIT=$PREFIX/lib/systemd/system/pomrexd.service
VIEWER=$PREFIX/bin/pomrex-viewer

# unit_value KEY: the unit's value for KEY.
unit_value() { sed -n "s/^$1=//p" "$UNIT"; }
# The unit's capability names as setpriv writes them: CAP_NET_BIND_SERVICE -> +net_bind_service.
setpriv_caps() {
  local c out=-all
  for c in $(unit_value "$1"); do
    c=${c#CAP_}
    out+=",+${c,,}"
  done
  echo "$out"
}
e2e_check "the unit's bounding set and ambient set are CAP_NET_BIND_SERVICE alone" test \
  "$(setpriv_caps CapabilityBoundingSet) $(setpriv_caps AmbientCapabilities)" = "-all,+net_bind_service -all,+net_bind_service"

# run_unit NAME CAPS: the unit's ExecStart with a fresh state folder (owned by the user,
# 0700, as StateDirectory makes it) and the debug log on, as that user with CAPS.
run_unit() {
  local name=$1 caps=$2
  local state=$E2E_TMP/$name.state
  mkdir -m 0700 "$state"
  chown "$RUN_AS:$RUN_AS" "$state"
  local line
  line=$(unit_value ExecStart)
  line=${line//'${STATE_DIRECTORY}'/$state}
  line=${line//'$POMREXD_FLAGS'/--log-sinks 0x2}
  local -a cmd
  read -ra cmd <<<"$line"
  e2e_start "$name" setpriv --reuid="$RUN_AS" --regid="$RUN_AS" --clear-groups --no-new-privs \
    --bounding-set="$caps" --inh-caps="$caps" --ambient-caps="$caps" -- "${cmd[@]}"
  e2e_wait_log "$(e2e_output "$name")" "pomrexd: viewer link" || e2e_fail "$name: pomrexd starts" "$(e2e_output "$name")"
}

# --- With the unit's capabilities ------------------------------------------------------
run_unit unit "$(setpriv_caps AmbientCapabilities)"
OUT=$(e2e_output unit)
e2e_check_line "the RTSP proxy listens on 127.0.0.1:554" "$OUT" "RTSP proxy 127.0.0.1:554;"
e2e_check "port 554 is bound" e2e_port_bound tcp 127.0.0.1 554
cp "/proc/$(e2e_pid unit)/status" "$E2E_TMP/unit.status" 2>/dev/null  # setpriv became pomrexd
e2e_check_line "it runs as the unprivileged user" "$E2E_TMP/unit.status" "Uid:" "$RUN_AS"
e2e_check_line "its effective capabilities are CAP_NET_BIND_SERVICE alone" "$E2E_TMP/unit.status" \
  "CapEff:" "0000000000000400"
e2e_check_line "it can gain no new privileges" "$E2E_TMP/unit.status" "NoNewPrivs:" "1"
e2e_viewer "$E2E_TMP/unit.hello" hello --expect hello_ack --wait 10000
e2e_check_rc "the viewer's hello is answered" 0 "$E2E_RC" "$E2E_TMP/unit.hello" "$E2E_TMP/unit.hello.err"
e2e_check_line "the debug log is written in the state folder" "$E2E_TMP/unit.state/3g_debug.txt" "Pomrex v2.0.0"
e2e_stop unit
e2e_check_rc "SIGTERM, as systemctl stop sends it, ends it with status 0" 0 "${E2E_STATUS_OF[unit]}" "$OUT"

# --- Without them: port 554 stays closed -----------------------------------------------
run_unit nocaps -all
e2e_check_line "without CAP_NET_BIND_SERVICE the start-up line says the RTSP proxy is not listening" \
  "$(e2e_output nocaps)" "RTSP proxy 127.0.0.1:554 NOT listening"
e2e_stop nocaps

e2e_finish
