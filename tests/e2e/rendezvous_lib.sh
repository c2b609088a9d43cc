# Helpers of the rendezvous scripts, on top of lib.sh: rendezvous servers (p2pd-sim)
# on loopback addresses, and rendezvous-probe, which runs one rendezvous operation of
# the service per command and prints one result line for each. Source it after lib.sh
# and call rdv_init "$@" after e2e_init "$@".

# rdv_init BUILD_DIR: $SIM and $PROBE.
rdv_init() {
  local build
  build=$(readlink -f "${1:-}")
  SIM=$build/p2pd-sim
  PROBE=$build/rendezvous-probe
  e2e_need_built --tests "$SIM" "$PROBE"
}

# rdv_sim NAME ADDR [FLAG...]: starts a rendezvous server on ADDR and waits for its
# ready line; a server that does not come up ends the script as failed.
rdv_sim() {
  local name=$1 addr=$2
  shift 2
  e2e_start "$name" "$SIM" --addr "$addr" "$@"
  if ! e2e_wait_log "$(e2e_output "$name")" "ready addr=$addr" 5; then
    e2e_fail "p2pd-sim $name comes up on $addr" "$(e2e_output "$name")"
    e2e_finish
  fi
}

# rdv_probe OUT ARG...: runs rendezvous-probe, stdout in OUT and stderr in OUT.err,
# exit status in RDV_RC. A recorded background process, so a signal stops it at once.
rdv_probe() {
  local out=$1
  shift
  "$PROBE" "$@" >"$out" 2>"$out.err" </dev/null &
  RDV_RC=0
  e2e_await $! || RDV_RC=$?
}

# rdv_field FILE COMMAND KEY: the value of KEY= in the result line of COMMAND (the
# last one when the command ran more than once); empty when there is none.
rdv_field() {
  local file=$1 command=$2 key=$3
  [[ -f $file ]] || return 0
  awk -v c="$command" -v k="$key" '
    $1 == c { v = ""; for (i = 2; i <= NF; i++) if (index($i, k "=") == 1) v = substr($i, length(k) + 2) }
    END { print v }' "$file"
}

# rdv_expect DESC FILE COMMAND KEY=VALUE...: passes when the result line of COMMAND
# carries every KEY=VALUE; shows the probe's output and EVIDENCE files otherwise.
rdv_expect() {
  local desc=$1 file=$2 command=$3
  shift 3
  local pair key want got bad=""
  for pair in "$@"; do
    key=${pair%%=*}
    want=${pair#*=}
    got=$(rdv_field "$file" "$command" "$key")
    [[ $got == "$want" ]] || bad+=" $key=$got (want $want)"
  done
  if [[ -z $bad ]]; then
    e2e_pass "$desc"
  else
    e2e_fail "$desc:$bad" "$file" "$file.err" "${RDV_EVIDENCE[@]}"
  fi
}
RDV_EVIDENCE=()

# rdv_count FILE TEXT...: the number of lines of FILE that hold every TEXT.
rdv_count() {
  local file=$1
  shift
  local line t ok n=0
  [[ -f $file ]] || { echo 0; return; }
  while IFS= read -r line; do
    ok=1
    for t in "$@"; do
      [[ $line == *"$t"* ]] || { ok=0; break; }
    done
    ((ok)) && n=$((n + 1))
  done <"$file"
  echo "$n"
}

# rdv_check_count DESC WANT FILE TEXT...: passes when exactly WANT lines of FILE hold
# every TEXT.
rdv_check_count() {
  local desc=$1 want=$2 file=$3
  shift 3
  local got
  got=$(rdv_count "$file" "$@")
  if [[ $got == "$want" ]]; then
    e2e_pass "$desc"
  else
    e2e_fail "$desc ($got lines, want $want)" "$file" "${RDV_EVIDENCE[@]}"
  fi
}

# rdv_check_less DESC GOT LIMIT [FILE...]: passes when the number GOT is below LIMIT.
rdv_check_less() {
  local desc=$1 got=$2 limit=$3
  shift 3
  if [[ $got =~ ^[0-9]+$ ]] && ((got < limit)); then
    e2e_pass "$desc"
  else
    e2e_fail "$desc ($got, limit $limit)" "$@"
  fi
}
