#!/usr/bin/env bash
# Every program that reads its flags with the shared parser says the same things about a
# bad command line, in one line on standard error, and ends with status 2 before it
# does anything: "unknown flag", "missing value", a switch given a value, numbers out of
# range, empty host names and folders, STUN ports above 65535. --flag=value works as
# --flag value. pomrexd says once, not on every log line, that its log file cannot be
# opened. pomrex-viewer refuses, before it sends anything, a camera id that is not nine
# digits and half a proxy setting, and never shows the proxy password.
#
# Usage: bash tests/e2e/test_flags.sh BUILD_DIR
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_init "$@"
BIN=$(dirname "$POMREXD")

# refused NAME WANT PROGRAM ARG...: PROGRAM ARG... ends with status 2 and one line on
# standard error that holds WANT.
refused() {
  local name=$1 want=$2 prog=$3 out=$E2E_TMP/$1.out rc=0
  shift 3
  timeout 10 "$BIN/$prog" "$@" >"$out" 2>"$out.err" </dev/null || rc=$?
  e2e_check_rc "$name: status 2" 2 "$rc" "$out.err"
  e2e_check "$name: one line on standard error naming it ($want)" \
    test "$(wc -l <"$out.err")" -eq 1 -a "$(grep -cF -- "$want" "$out.err")" -eq 1
}

# Every converted program: an unknown flag and a flag without its value.
for prog in pomrexd pomrex-natcheck p2pd-sim ipcam-sim relay-sim rendezvous-probe udp-stranger tunnel-probe; do
  [[ -x $BIN/$prog ]] || { e2e_fail "$prog is built" ; continue; }
  refused "$prog-unknown" "$prog: unknown flag --no-such-flag" "$prog" --no-such-flag 1
  refused "$prog-unknown-eq" "unknown flag --no-such-flag" "$prog" --no-such-flag=1
done
refused relay-probe-unknown "relay-probe connect: unknown flag --no-such-flag" relay-probe connect --no-such-flag
refused relay-probe-command "relay-probe: unknown command jump" relay-probe jump
refused pomrexd-missing "missing value for --rtsp-port" pomrexd --rtsp-port
refused natcheck-missing "missing value for --stun-server" pomrex-natcheck --stun-server
refused p2pd-missing "missing value for --ports" p2pd-sim --ports
refused ipcam-missing "missing value for --id" ipcam-sim --id
refused relay-missing "missing value for --port" relay-sim --port
refused rdv-probe-missing "missing value for --seq" rendezvous-probe wan --seq
refused stranger-missing "missing value for --pid" udp-stranger --pid
refused tunnel-probe-missing "missing value for --relay" tunnel-probe --relay
refused relay-probe-missing "missing value for --server" relay-probe ask --server

# Switches take no value.
refused natcheck-switch "--verbose takes no value" pomrex-natcheck --verbose=1
refused p2pd-switch "--quiet takes no value" p2pd-sim --quiet=yes
refused relay-switch "--quiet takes no value" relay-sim --quiet=1

# pomrexd: ranges, empty names, STUN ports; --port is checked like --rtsp-port.
refused port-high "--port 70000: want a whole number in 1025..65534" pomrexd --port 70000
refused port-low "--port 1024: want" pomrexd --port=1024
refused port-top "--port 65535: want" pomrexd --port=65535
refused rtsp-zero "--rtsp-port 0: want a whole number in 1..65535" pomrexd --rtsp-port 0
refused sinks-text "--log-sinks two: want" pomrexd --log-sinks two
refused host-empty "--p2pd-host: empty value" pomrexd --p2pd-host ""
refused host-thrice "--p2pd-host may be given at most 2 times" pomrexd --p2pd-host a --p2pd-host b --p2pd-host c
refused fallback-bad "--p2pd-fallback 300.1.1.1: not an IPv4 address" pomrexd --p2pd-fallback 300.1.1.1
refused stun-port "--stun-server: bad port in \"stun.example.net:70000\"" pomrexd --stun-server stun.example.net:70000
refused stun-empty "--stun-server: empty host name" pomrexd --stun-server :3478
refused files-empty "--program-files: empty value" pomrexd --program-files ""
refused natcheck-stun-port "bad port in \"198.51.100.10:65536\"" pomrex-natcheck --stun-server 198.51.100.10:65536

# The peers: ranges and camera ids.
refused ipcam-id "--id 001002999: want nine digits" ipcam-sim --id=001002999
refused ipcam-byte "--nat 256: want a whole number in 0..255" ipcam-sim --id 001002003 --nat 256
refused p2pd-tunnel-port "--tunnel-port 99999" p2pd-sim --tunnel-port=99999
refused relay-split "--split 0: want a whole number in 1.." relay-sim --split 0
refused stranger-cam "--cam 00100200x: want nine digits" udp-stranger --pid 1 --cam 00100200x
refused relay-probe-cam "--cam 001002999: want nine digits" relay-probe ask --server 127.0.0.1:80 --cam 001002999

# pomrex-viewer: each command has its own flags. A listener on port 6300 stands in for
# the service, so that a refused command line is seen to send nothing.
e2e_start sink "$VIEWER" listen --port 6300 --json
e2e_wait_port udp 127.0.0.1 6300 || e2e_die "the listener binds 127.0.0.1:6300"
SINK=$(e2e_output sink)
SECRET=proxy-secret-$RANDOM$RANDOM
printf '%s\n' "$SECRET" >"$E2E_TMP/proxy-password"
PLAY=(play --service-port 6300 --port 0 --wait 0 --window 0 --cam 001002003)
unset POMREX_PROXY_PASSWORD
refused viewer-no-command "pomrex-viewer: give a command" pomrex-viewer
refused viewer-command "pomrex-viewer: unknown command jump" pomrex-viewer jump
refused viewer-unknown "pomrex-viewer hello: unknown flag --no-such-flag" pomrex-viewer hello --no-such-flag 1
refused viewer-unknown-eq "unknown flag --no-such-flag" pomrex-viewer stop --no-such-flag=1
refused viewer-not-its-flag "pomrex-viewer hello: unknown flag --window" pomrex-viewer hello --window 0
refused viewer-settings-json "pomrex-viewer settings: unknown flag --json" pomrex-viewer settings get 001002003 pw --json
refused viewer-missing "missing value for --wait" pomrex-viewer hello --wait
refused viewer-switch "--json takes no value" pomrex-viewer hello --json=1
refused viewer-word "unexpected word extra" pomrex-viewer hello extra
refused viewer-window "--window 256: want a whole number in 0..255" pomrex-viewer "${PLAY[@]}" --window=256
refused viewer-service-port "--service-port 0: want a whole number in 1..65535" pomrex-viewer hello --service-port 0
refused viewer-port "--port 65536: want" pomrex-viewer listen --port=65536
refused viewer-expect "--expect wants message types" pomrex-viewer hello --expect no_such_type
refused viewer-var "--var wants ID=FORM:VALUE" pomrex-viewer "${PLAY[@]}" --var 300=b:1
refused viewer-cam "--cam 001002999: want nine digits" pomrex-viewer "${PLAY[@]}" --cam 001002999
refused viewer-cam-short "--cam 00100200: want nine digits" pomrex-viewer "${PLAY[@]}" --cam=00100200
refused viewer-settings-cam "000002003: want nine digits" pomrex-viewer settings get 000002003 pw --service-port 6300
refused viewer-proxy-form "--proxy: want HOST:PORT" pomrex-viewer "${PLAY[@]}" --proxy 127.0.0.1
refused viewer-proxy-port "--proxy: bad port" pomrex-viewer "${PLAY[@]}" --proxy 127.0.0.1:70000
refused viewer-proxy-nopass "--proxy-user needs a password" pomrex-viewer "${PLAY[@]}" --proxy 127.0.0.1:8888 --proxy-user bob
refused viewer-proxy-nouser "a password file a --proxy-user" pomrex-viewer "${PLAY[@]}" --proxy 127.0.0.1:8888 --proxy-password-file "$E2E_TMP/proxy-password"
refused viewer-user-alone "--proxy-user and --proxy-password-file go with --proxy" pomrex-viewer "${PLAY[@]}" --proxy-user bob
refused viewer-file-alone "go with --proxy HOST:PORT" pomrex-viewer "${PLAY[@]}" --proxy-password-file "$E2E_TMP/proxy-password"
refused viewer-user-colon "user at most 20 without ':'" pomrex-viewer "${PLAY[@]}" --proxy 127.0.0.1:8888 --proxy-user a:b --proxy-password-file "$E2E_TMP/proxy-password"
POMREX_PROXY_PASSWORD=$SECRET refused viewer-env-alone "go with --proxy HOST:PORT" pomrex-viewer "${PLAY[@]}" --proxy-user bob
refused viewer-no-file "cannot read --proxy-password-file" pomrex-viewer "${PLAY[@]}" --proxy 127.0.0.1:8888 --proxy-user bob --proxy-password-file "$E2E_TMP/none"

# Whole proxy settings are sent, from the file or the environment, with --flag=value;
# the password is in no output of the viewer.
out=$E2E_TMP/viewer-proxy-file.out
e2e_viewer "$out" "${PLAY[@]}" --proxy=127.0.0.1:8888 --proxy-user=bob --proxy-password-file="$E2E_TMP/proxy-password"
e2e_check_rc "viewer: a play with the proxy password from a file is sent" 0 "$E2E_RC" "$out.err"
e2e_check_line "... and says only that the credentials are set" "$out" "-> play to 127.0.0.1:6300" "proxy credentials set"
out=$E2E_TMP/viewer-proxy-env.out
POMREX_PROXY_PASSWORD=$SECRET e2e_viewer "$out" "${PLAY[@]}" --proxy 127.0.0.1:8888 --proxy-user bob --json
e2e_check_rc "viewer: a play with the proxy password from the environment is sent" 0 "$E2E_RC" "$out.err"
# A proxy alone (one that asks for no credentials) is sent with host and port only; an
# inherited password does not go with it.
out=$E2E_TMP/viewer-proxy-alone.out
POMREX_PROXY_PASSWORD=$SECRET e2e_viewer "$out" "${PLAY[@]}" --proxy 127.0.0.1:8888
e2e_check_rc "viewer: a play with a proxy and no credentials is sent" 0 "$E2E_RC" "$out.err"
e2e_check_line "... and says so" "$out" "-> play to 127.0.0.1:6300" "proxy without credentials"
arrived() { test "$(grep -c '"type_name":"play"' "$SINK")" -ge 3; }
e2e_poll 10 arrived || true
e2e_stop sink
e2e_check "the three whole plays arrived, and nothing of the refused command lines" \
  test "$(e2e_line_count "$SINK")" -eq 3 -a "$(grep -c '"type_name":"play"' "$SINK")" -eq 3
leaks=$(grep -lF -- "$SECRET" "$E2E_TMP"/viewer-*.out "$E2E_TMP"/viewer-*.out.err 2>/dev/null || true)
e2e_check "the proxy password is in no output of the viewer${leaks:+ (in $leaks)}" test -z "$leaks"
# The camera's password is not shown either: the sent request's bytes would carry it.
out=$E2E_TMP/camera-password.out
e2e_viewer "$out" "${PLAY[@]}" --password "$SECRET"
e2e_check_line "viewer: a play with the camera's password shows its size, not its bytes" "$out" \
  "-> play to 127.0.0.1:6300" "password not shown"
e2e_check "... and the password is in none of its output" e2e_file_lacks "$out" "$SECRET"

# --flag=value and a flag given again (the last one wins): pomrexd starts on them.
mkdir -p "$E2E_TMP/eq.pf"
e2e_start eq "$POMREXD" --program-files="$E2E_TMP/eq.pf" --port=6100 --port 6200 --rtsp-port=8554
if e2e_wait_log "$(e2e_output eq)" "pomrexd: viewer link 127.0.0.1:"; then
  e2e_check_line "--flag=value and a repeated flag: the last port is used" "$(e2e_output eq)" \
    "pomrexd: viewer link 127.0.0.1:6200;" "RTSP proxy 127.0.0.1:8554"
else
  e2e_fail "pomrexd starts with --flag=value flags" "$(e2e_output eq)"
fi
e2e_stop eq

# A log file that cannot be opened (the program-files path is a file, not a folder):
# said once at start-up, and the service does not say it again on every line.
NOT_A_FOLDER=$E2E_TMP/not-a-folder
: >"$NOT_A_FOLDER"
e2e_start nolog "$POMREXD" --program-files "$NOT_A_FOLDER" --log-sinks 0x3 --log-categories 0xFFFFFFFF --rtsp-port 8555
NOLOG=$(e2e_output nolog)
more_lines() { test "$(e2e_line_count "$NOLOG")" -gt 5; }
if e2e_wait_log "$NOLOG" "pomrexd: viewer link 127.0.0.1:"; then
  e2e_poll 10 more_lines || true  # the service's own lines on the console
  e2e_stop nolog
  e2e_check "the log file that cannot be opened is said once" test "$(grep -c "cannot open the log file" "$NOLOG")" -eq 1
  e2e_check "... and not again on every log line" test "$(grep -c "Can not open log file" "$NOLOG")" -eq 0
  e2e_check "... while the console log goes on ($(e2e_line_count "$NOLOG") lines)" test "$(e2e_line_count "$NOLOG")" -gt 5
else
  e2e_fail "pomrexd starts with a log file it cannot open" "$NOLOG"
  e2e_stop nolog
fi

e2e_finish
