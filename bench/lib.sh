# shellcheck shell=bash
# Helpers of the benchmark scripts, on top of the end-to-end helpers (tests/e2e/lib.sh,
# which enter a private network namespace, start processes by pid and stop them). Each
# benchmark appends its figures to $BENCH_RESULTS, one tab-separated line per figure:
#
#   benchmark  figure  value  unit  against  ratio
#
# where "against" names the goal or the baseline the ratio is taken against (empty when
# the figure has none). bench/run prints the lines as one table.
#
# A benchmark sources this file alone, then calls bench_init "$@".

# shellcheck source=../tests/e2e/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../tests/e2e/lib.sh"
# The end-to-end helpers take the file that sourced them for the script to run again
# inside the namespace (and to name its temporary folder): that is the benchmark.
E2E_SCRIPT=$(readlink -f "${BASH_SOURCE[1]}")
E2E_NAME=$(basename "$E2E_SCRIPT" .sh)
# shellcheck source=../tests/e2e/play_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../tests/e2e/play_lib.sh"

# bench_init BUILD_DIR: the namespace, the temporary folder and the programs of a play
# (e2e_init, play_init).
bench_init() {
  e2e_init "$@"
  play_init "$@"
}

# bench_result BENCHMARK FIGURE VALUE UNIT [AGAINST RATIO]
bench_result() {
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" "${5:-}" "${6:-}" >>"${BENCH_RESULTS:?}"
}

# bench_now_us: the wall clock in microseconds.
bench_now_us() {
  local t=${EPOCHREALTIME/./}
  echo "$((10#$t))"
}

# bench_ms FROM_US TO_US: the span in milliseconds with one decimal.
bench_ms() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f\n", (b - a) / 1000 }'; }

# bench_median FILE / bench_max FILE: of one number a line.
bench_median() {
  sort -g "$1" | awk '{ v[NR] = $1 } END { if (NR == 0) print "n/a"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.1f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
bench_max() { sort -g "$1" | tail -n 1; }

# bench_ratio A B: A / B with two decimals ("n/a" when either is not a number or B is 0).
bench_ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { if (a !~ /^[0-9.]+$/ || b !~ /^[0-9.]+$/ || b + 0 == 0) print "n/a"; else printf "%.2f\n", a / b }'
}

# bench_cpu_ticks PID: user plus system time of a process in clock ticks.
bench_cpu_ticks() {
  local stat
  stat=$(<"/proc/$1/stat") || return 1
  stat=${stat##*) }  # the fields after the command name
  # shellcheck disable=SC2086  # split into fields on purpose
  set -- $stat
  echo $((${12} + ${13}))  # utime and stime are fields 14 and 15 of the whole line
}

# bench_rss_kb PID: resident memory in kB.
bench_rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# bench_service NAME [FLAG...]: pomrexd with its logs off, answering the viewer's hello;
# its pid in $BENCH_SVC_PID.
bench_service() {
  local name=$1
  shift
  mkdir -p "$E2E_TMP/$name.pf"
  e2e_start "$name" "$POMREXD" --program-files "$E2E_TMP/$name.pf" "$@"
  BENCH_SVC_PID=$(e2e_pid "$name")
  e2e_wait_port udp 127.0.0.1 6037 || e2e_die "pomrexd does not bind its viewer link: $(cat "$(e2e_output "$name")")"
  e2e_wait_port tcp 127.0.0.1 554 || e2e_die "pomrexd does not start its RTSP proxy"
  e2e_viewer "$E2E_TMP/$name.hello" hello --expect hello_ack --wait 10000
  ((E2E_RC == 0)) || e2e_die "pomrexd does not answer the viewer's hello"
}

# bench_switches PID: the voluntary context switches of all threads of a process, summed.
# A thread that sleeps in poll, select or a timed wait gives up the CPU once per sleep,
# so the growth of this count is the process's wake-ups.
bench_switches() {
  cat /proc/"$1"/task/*/status 2>/dev/null | awk '/^voluntary_ctxt_switches:/ { n += $2 } END { print n + 0 }'
}

