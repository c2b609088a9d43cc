# Shared helpers of the end-to-end scripts. Source it first thing:
#
#   source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
#   e2e_init "$@"          # enters a private network namespace, checks the build dir
#   ...
#   e2e_finish             # prints the tally and exits with its status
#
# Each script runs alone in a network namespace of its own (unshare -rn), so the
# service's fixed ports never collide with anything and no traffic leaves it. Every
# process a script starts is recorded by pid and stopped by pid when the script ends.
# The other libraries source it themselves; a second source changes nothing.

[[ -n ${E2E_LIB_SOURCED:-} ]] && return 0
E2E_LIB_SOURCED=1

set -u

E2E_SCRIPT=$(readlink -f "${BASH_SOURCE[-1]}")  # the script run, however deep the sourcing
E2E_NAME=$(basename "$E2E_SCRIPT" .sh)
E2E_LOCAL_IP=198.18.0.1  # the service's non-loopback address inside the namespace
E2E_PASSED=0
E2E_FAILED=0
E2E_PIDS=()
declare -A E2E_PID_OF=()   # name -> pid
declare -A E2E_LOG_OF=()   # name -> output file
declare -A E2E_STATUS_OF=()  # name -> exit status, once reaped
declare -A E2E_REAPED=()   # pid -> 1 once waited for: never signalled again

e2e_log() { printf '%s: %s\n' "$E2E_NAME" "$*" >&2; }

# Usage errors of a script itself (not failed checks): stop at once.
e2e_die() {
  e2e_log "error: $*"
  exit 1
}

# Re-runs the calling script inside a new user and network namespace, once; returns in
# the re-run copy with lo up and an interface holding $E2E_LOCAL_IP.
e2e_enter_netns() {
  if [[ -z "${POMREX_E2E_IN_NETNS:-}" ]]; then
    command -v unshare >/dev/null || e2e_die "unshare (util-linux) is needed"
    command -v ip >/dev/null || e2e_die "ip (iproute2) is needed"
    unshare -rn true 2>/dev/null || e2e_die "cannot make a private network namespace (unshare -rn)"
    export POMREX_E2E_IN_NETNS=1
    exec unshare -rn bash "$E2E_SCRIPT" "$@"
  fi
  ip link set lo up || e2e_die "cannot bring lo up"
  # A dummy interface where the kernel has the module, else a veth pair.
  if ip link add e2e0 type dummy 2>/dev/null; then
    :
  else
    ip link add e2e0 type veth peer name e2e1 || e2e_die "cannot add a dummy or veth interface"
    ip link set e2e1 up
  fi
  ip addr add "$E2E_LOCAL_IP/24" dev e2e0 || e2e_die "cannot add $E2E_LOCAL_IP"
  ip link set e2e0 up
}

# e2e_need_built [--tests] FILE...: each FILE is an executable, else the script ends at
# once, asking for a build (with the test programs for --tests: POMREX_TESTS=ON).
e2e_need_built() {
  local hint=""
  if [[ ${1:-} == --tests ]]; then
    hint=" (POMREX_TESTS=ON)"
    shift
  fi
  local b
  for b in "$@"; do
    [[ -x $b ]] || e2e_die "$b is missing; build it first$hint"
  done
}

# e2e_make_tmp CLEANUP: a new temporary folder in $E2E_TMP, and CLEANUP run when the
# script ends (an interrupt ends it with status 130).
e2e_make_tmp() {
  E2E_TMP=$(mktemp -d "${TMPDIR:-/tmp}/$E2E_NAME.XXXXXX")
  # shellcheck disable=SC2064  # the name of the clean-up, expanded now on purpose
  trap "$1" EXIT
  trap 'exit 130' INT TERM
}

# e2e_init BUILD_DIR: the namespace, a temporary folder ($E2E_TMP), the binaries
# ($POMREXD, $VIEWER) and the clean-up on exit.
e2e_init() {
  e2e_enter_netns "$@"
  local build=${1:-}
  [[ -n $build ]] || e2e_die "usage: $0 BUILD_DIR"
  build=$(readlink -f "$build")
  POMREXD=$build/pomrexd
  VIEWER=$build/pomrex-viewer
  e2e_need_built "$POMREXD" "$VIEWER"
  e2e_make_tmp e2e_cleanup
}

# Stops every started process that is not reaped yet, by its pid, then removes the
# temporary folder (kept when E2E_KEEP is set, for a look afterwards).
e2e_cleanup() {
  local pid live=()
  for pid in "${E2E_PIDS[@]}"; do
    [[ -n "${E2E_REAPED[$pid]:-}" ]] || live+=("$pid")
  done
  for pid in "${live[@]}"; do
    kill -TERM "$pid" 2>/dev/null
  done
  for pid in "${live[@]}"; do
    local i
    for ((i = 0; i < 20; i++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  if [[ -n "${E2E_TMP:-}" && -d $E2E_TMP ]]; then
    if [[ -n "${E2E_KEEP:-}" ]]; then
      e2e_log "kept $E2E_TMP"
    else
      rm -rf "$E2E_TMP"
    fi
  fi
}

# e2e_start NAME CMD [ARG...]: runs CMD in the background, its output (both streams) in
# $E2E_TMP/NAME.log; the pid is recorded under NAME.
e2e_start() {
  local name=$1
  shift
  [[ -z "${E2E_PID_OF[$name]:-}" ]] || e2e_die "a process named $name was started already"
  local log=$E2E_TMP/$name.log
  "$@" >"$log" 2>&1 </dev/null &
  local pid=$!
  E2E_PIDS+=("$pid")
  E2E_PID_OF[$name]=$pid
  E2E_LOG_OF[$name]=$log
}

e2e_pid() { echo "${E2E_PID_OF[$1]}"; }
e2e_output() { echo "${E2E_LOG_OF[$1]}"; }

# An ended child that is not reaped yet still answers kill -0.
e2e_is_zombie() {
  local stat
  { stat=$(<"/proc/$1/stat"); } 2>/dev/null || return 1  # it may end meanwhile
  stat=${stat##*) }  # the state follows the command name in parentheses
  [[ ${stat%% *} == Z ]]
}

# e2e_wait_exit NAME [SECONDS]: waits for the process to end; its exit status is then
# in E2E_STATUS_OF[NAME]. False when it still runs after SECONDS (default 10).
e2e_wait_exit() {
  local name=$1 limit=${2:-10}
  local pid=${E2E_PID_OF[$name]}
  local deadline=$((SECONDS + limit))
  while kill -0 "$pid" 2>/dev/null && ! e2e_is_zombie "$pid"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.05
  done
  local status=0
  wait "$pid" || status=$?
  E2E_REAPED[$pid]=1
  # shellcheck disable=SC2034  # read by the scripts
  E2E_STATUS_OF[$name]=$status
  return 0
}

# e2e_stop NAME: stops one started process by its pid and reaps it.
e2e_stop() {
  local name=$1
  local pid=${E2E_PID_OF[$name]}
  kill -TERM "$pid" 2>/dev/null
  e2e_wait_exit "$name" 5 || { kill -KILL "$pid" 2>/dev/null; e2e_wait_exit "$name" 5; }
}

# Polls CMD until it succeeds or SECONDS pass. e2e_poll SECONDS CMD [ARG...]
e2e_poll() {
  local limit=$1
  shift
  local deadline=$((SECONDS + limit))
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.05
  done
}

e2e_port_bound() {  # PROTO ADDR PORT
  local flag=-u
  [[ $1 == tcp ]] && flag=-t
  ss -Hln "$flag" "sport = :$3" 2>/dev/null | awk '{print $4}' | grep -qx -- "$2:$3"
}

# e2e_wait_port udp|tcp ADDR PORT [SECONDS]: until a socket is bound (tcp: listening)
# on ADDR:PORT (default 10 s).
e2e_wait_port() { e2e_poll "${4:-10}" e2e_port_bound "$1" "$2" "$3"; }

e2e_file_has() { [[ -f $1 ]] && grep -qF -- "$2" "$1"; }
e2e_file_lacks() { [[ -f $1 ]] && ! grep -qF -- "$2" "$1"; }  # FILE TEXT

# e2e_wait_log FILE TEXT [SECONDS]: until FILE holds TEXT (a fixed string, default 10 s).
e2e_wait_log() { e2e_poll "${3:-10}" e2e_file_has "$1" "$2"; }

# e2e_has_line FILE TEXT...: true when one line of FILE holds every TEXT.
e2e_has_line() {
  local file=$1
  shift
  local line t ok
  [[ -f $file ]] || return 1
  while IFS= read -r line || [[ -n $line ]]; do  # the last line may lack its line end
    ok=1
    for t in "$@"; do
      [[ $line == *"$t"* ]] || { ok=0; break; }
    done
    ((ok)) && return 0
  done <"$file"
  return 1
}

# e2e_line_count FILE: number of lines (messages, for --json output).
e2e_line_count() { [[ -f $1 ]] && wc -l <"$1" | tr -d ' ' || echo 0; }

# e2e_await PID: waits for the background process PID, recorded first so that a signal
# to the script stops it at once and marked reaped after, so that it is never signalled
# again; returns its exit status.
e2e_await() {
  local rc=0
  E2E_PIDS+=("$1")
  wait "$1" || rc=$?
  E2E_REAPED[$1]=1
  return "$rc"
}

# e2e_viewer OUT ARG...: runs pomrex-viewer, its stdout in OUT and stderr in OUT.err;
# the exit status is in E2E_RC. It runs as a recorded background process so that a
# signal to the script is acted on at once, not after the viewer's wait.
# shellcheck disable=SC2034  # E2E_RC is read by the scripts
e2e_viewer() {
  local out=$1
  shift
  "$VIEWER" "$@" >"$out" 2>"$out.err" </dev/null &
  E2E_RC=0
  e2e_await $! || E2E_RC=$?
}

# e2e_tinyproxy_conf FILE PORT USER PASSWORD: a tinyproxy configuration on
# 127.0.0.1:PORT for clients on 127.0.0.1 with one BasicAuth user; its log goes to
# $E2E_TMP/tinyproxy-file.log. Run it as tinyproxy -d -c FILE.
e2e_tinyproxy_conf() {
  cat >"$1" <<CONF
Port $2
Listen 127.0.0.1
Allow 127.0.0.1
BasicAuth $3 $4
LogFile "$E2E_TMP/tinyproxy-file.log"
PidFile "$E2E_TMP/tinyproxy.pid"
LogLevel Info
Timeout 30
CONF
}

# The reporter. e2e_pass DESC; e2e_fail DESC [FILE...] shows the files as evidence.
e2e_pass() {
  E2E_PASSED=$((E2E_PASSED + 1))
  printf 'PASS: %s\n' "$1"
}

e2e_fail() {
  E2E_FAILED=$((E2E_FAILED + 1))
  printf 'FAIL: %s\n' "$1"
  shift
  local f
  for f in "$@"; do
    [[ -f $f ]] || { printf '  (%s: no such file)\n' "$f"; continue; }
    printf '  --- %s (last 40 lines)\n' "${f#"$E2E_TMP"/}"
    tail -n 40 "$f" | sed 's/^/  | /'
  done
}

# e2e_check DESC CMD [ARG...]: passes when CMD succeeds.
e2e_check() {
  local desc=$1
  shift
  if "$@"; then e2e_pass "$desc"; else e2e_fail "$desc"; fi
}

# e2e_check_line DESC FILE TEXT...: passes when one line of FILE holds every TEXT;
# a failure shows FILE.
e2e_check_line() {
  local desc=$1 file=$2
  shift
  if e2e_has_line "$file" "${@:2}"; then e2e_pass "$desc"; else e2e_fail "$desc" "$file"; fi
}

# e2e_check_rc DESC WANT GOT [FILE...]: passes when the two statuses are equal.
e2e_check_rc() {
  local desc=$1 want=$2 got=$3
  shift 3
  if [[ $want == "$got" ]]; then e2e_pass "$desc"; else e2e_fail "$desc (status $got, want $want)" "$@"; fi
}

# Prints the tally as the closing line and exits 0 only when nothing failed and
# something was checked.
e2e_finish() {
  echo "$E2E_NAME: $E2E_PASSED passed, $E2E_FAILED failed"
  ((E2E_FAILED == 0 && E2E_PASSED > 0))
  exit $?
}
