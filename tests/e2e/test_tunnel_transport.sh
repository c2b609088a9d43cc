#!/usr/bin/env bash
# The HTTP tunnel transport against real peers: a tunnel straight to a tunnel server,
# and one through tinyproxy with a user name and password. The right password carries
# a frame there and back; a wrong one (401) or none (407) fails the open. No output of
# the transport shows the password or its base64 form.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_init "$@"

PROBE=$(readlink -f "$1")/tunnel-probe
[[ -x $PROBE ]] || e2e_die "$PROBE is missing; build it first"
command -v tinyproxy >/dev/null || e2e_die "tinyproxy is needed (apt-get install tinyproxy)"

SECRET='s3cret-Pass_w0rd'  # tinyproxy takes no blank in it
SECRET_B64=$(printf '%s' "viewer:$SECRET" | base64 -w0)
PROXY_PORT=8888

e2e_tinyproxy_conf "$E2E_TMP/tinyproxy.conf" "$PROXY_PORT" viewer "$SECRET"
e2e_start tinyproxy tinyproxy -d -c "$E2E_TMP/tinyproxy.conf"
e2e_wait_port tcp 127.0.0.1 "$PROXY_PORT" || e2e_die "tinyproxy does not listen"

# probe NAME RELAY_PORT [PROXY [CREDENTIALS]]: one tunnel; the status in E2E_RC.
probe() {
  local name=$1 port=$2 proxy=${3:-} creds=${4:-}
  local args=(--relay "127.0.0.5:$port" --serve)
  [[ -n $proxy ]] && args+=(--proxy "$proxy")
  POMREX_PROXY_CREDENTIALS=$creds "$PROBE" "${args[@]}" >"$E2E_TMP/$name.out" 2>&1 </dev/null &
  E2E_RC=0
  e2e_await $! || E2E_RC=$?
}

probe direct 80
e2e_check_rc "a tunnel straight to the tunnel server carries a frame there and back" 0 "$E2E_RC" "$E2E_TMP/direct.out"

probe proxied 81 "127.0.0.1:$PROXY_PORT" "viewer:$SECRET"
e2e_check_rc "through the proxy with the right password the frame goes there and back" 0 "$E2E_RC" \
  "$E2E_TMP/proxied.out" "$E2E_TMP/tinyproxy-file.log"
e2e_check_line "the transport says the credentials are set" "$E2E_TMP/proxied.out" "proxy credentials set"

probe wrong 82 "127.0.0.1:$PROXY_PORT" "viewer:not-the-password"
e2e_check_rc "a wrong password fails the open" 3 "$E2E_RC" "$E2E_TMP/wrong.out"
e2e_check_line "the proxy's 401 is reported" "$E2E_TMP/wrong.out" "HTTP error 401"

probe none 83 "127.0.0.1:$PROXY_PORT" ""
e2e_check_rc "no password fails the open" 3 "$E2E_RC" "$E2E_TMP/none.out"
e2e_check_line "the proxy's 407 is reported" "$E2E_TMP/none.out" "HTTP error 407"

leaks=0
for f in direct proxied wrong none; do
  if grep -qF -e "$SECRET" -e "$SECRET_B64" "$E2E_TMP/$f.out"; then leaks=1; fi
done
e2e_check "no output shows the password or its base64 form" test "$leaks" = 0

e2e_stop tinyproxy
e2e_finish
