# shellcheck shell=bash
# Standard HTTP proxies on the phone's router for the relayed-play scripts (on top of
# relay_lib.sh, which the script sources first): squid with Basic authentication
# (basic_ncsa_auth and an htpasswd file), privoxy without, and a play that names one.
# Each proxy runs in the router's namespace on its LAN address, with its configuration,
# logs and pid file in a folder of its own under $E2E_TMP, and is stopped by pid when the
# script ends (lib.sh).
#
#   proxy_start_squid squid 3128 viewer "$SECRET"   # $PROXY_IP:3128, one user
#   proxy_start_privoxy privoxy 8118                # $PROXY_IP:8118, anyone on the LAN
#   proxy_play OUT 3128 --proxy-user viewer --proxy-password-file FILE

PROXY_IP=10.1.0.1   # the phone's router, on its LAN side
PROXY_LAN=10.1.0.0/24

# proxy_bound PORT: a TCP listener on $PROXY_IP:PORT in the router's namespace.
proxy_bound() {
  natbed_exec r1 ss -Hlnt "sport = :$1" 2>/dev/null | awk '{print $4}' | grep -qx -- "$PROXY_IP:$1"
}

# proxy_wait NAME PORT: until the proxy NAME listens, else the script gives up.
proxy_wait() {
  e2e_poll 20 proxy_bound "$2" || play_give_up "$1 listens on $PROXY_IP:$2" "$(e2e_output "$1")" "$E2E_TMP/$1/"*.log
}

# proxy_start_squid NAME PORT [USER PASSWORD]: squid -N on $PROXY_IP:PORT. It caches
# nothing, lets the phone's LAN send requests (POST and GET, no CONNECT) to the relay's
# and the tunnel server's ports (80, $RELAY_PORT) and, with a user, only with that user's
# Basic credentials (a wrong or missing password gets 407). Started as root, squid
# drops to user proxy, which owns the folder. Its logs: $E2E_TMP/NAME/access.log and
# cache.log.
proxy_start_squid() {
  local name=$1 port=$2 user=${3:-} password=${4:-} dir=$E2E_TMP/$1
  mkdir -p "$dir"
  local auth="" allow="http_access allow phones"
  if [[ -n $user ]]; then
    htpasswd -bc "$dir/htpasswd" "$user" "$password" >/dev/null 2>&1 || play_give_up "htpasswd writes $dir/htpasswd"
    auth="auth_param basic program /usr/lib/squid/basic_ncsa_auth $dir/htpasswd
auth_param basic children 2
auth_param basic realm pomrex
acl authed proxy_auth REQUIRED"
    allow="http_access allow phones authed"
  fi
  cat >"$dir/squid.conf" <<CONF
http_port $PROXY_IP:$port
visible_hostname pomrex-router
cache_effective_user proxy
pid_filename $dir/squid.pid
cache_log $dir/cache.log
access_log $dir/access.log
cache_store_log none
coredump_dir $dir
netdb_filename none
pinger_enable off
logfile_rotate 0
cache deny all
cache_mem 4 MB
shutdown_lifetime 1 seconds
dns_nameservers 127.0.0.1
$auth
acl phones src $PROXY_LAN
acl tunnel_ports port 80 $RELAY_PORT
acl CONNECT method CONNECT
http_access deny CONNECT
http_access deny !tunnel_ports
$allow
http_access deny all
CONF
  chown -R proxy:proxy "$dir"
  chmod 0750 "$dir"
  # User proxy must reach its folder: the test's folder lets others through (not list it).
  chmod o+x "$E2E_TMP"
  e2e_start "$name" ip netns exec "$(natbed_ns r1)" squid -N -f "$dir/squid.conf"
  proxy_wait "$name" "$port"
}

# proxy_start_privoxy NAME PORT: privoxy --no-daemon on $PROXY_IP:PORT for the phone's
# LAN, no authentication, no filtering (toggle 0); it logs its requests (debug 1) to its
# output, $(e2e_output NAME).
proxy_start_privoxy() {
  local name=$1 port=$2 dir=$E2E_TMP/$1
  mkdir -p "$dir"
  cat >"$dir/config" <<CONF
listen-address $PROXY_IP:$port
confdir $dir
debug 1
debug 4096
toggle 0
enable-remote-toggle 0
enable-edit-actions 0
permit-access $PROXY_LAN
socket-timeout 300
CONF
  e2e_start "$name" ip netns exec "$(natbed_ns r1)" privoxy --no-daemon "$dir/config"
  proxy_wait "$name" "$port"
}

# proxy_play OUT PORT [FLAG...]: a play of camera 001002003 in window 0 through the proxy
# on $PROXY_IP:PORT (e2e_viewer; the flags add credentials), waiting for its play reply.
proxy_play() {
  local out=$1 port=$2
  shift 2
  e2e_viewer "$out" play --window 0 --cam 001002003 --password "$PLAY_PASSWORD" --expect play_reply \
    --wait "$PLAY_WAIT_MS" --json --proxy "$PROXY_IP:$port" "$@"
}

# proxy_check_refused DESC OUT SECONDS STATUS: the play in OUT got a failed play reply
# within 2 s (SECONDS it took), and the service saw the proxy's STATUS.
proxy_check_refused() {
  local desc=$1 out=$2 took=$3 status=$4
  e2e_check_line "$desc: the viewer gets a failed play reply" "$out" '"type_name":"play_reply"' '"window":0,' \
    '"failed":1' '"cam_id":"001002003"'
  e2e_check "$desc: ... within 2 s ($took ms)" test "$took" -le 2000
  e2e_check_line "$desc: the proxy refused the service's tunnel ($status)" "$(e2e_output svc)" "HTTP error $status"
}

# The body each tunnel POST declares when a script gives the service
# --tunnel-content-length "$PROXY_BODY": small enough for camera-control requests to
# fill it within seconds.
PROXY_BODY=4096

# proxy_relay_tunnel: the id of the relay's newest tunnel whose POST declared the small
# body, from the proxy's host.
proxy_relay_tunnel() {
  sed -n "s/.*tunnel post id=\([0-9a-f]*\) from=$NATBED_PHONE_WAN:[0-9]* crap=[0-9]* length=$((PROXY_BODY - 1))$/\1/p" \
    "$RELAY_LOG" | tail -n 1
}
proxy_joined() { e2e_file_has "$RELAY_LOG" "tunnel join id=$1 "; }

# proxy_fill_body DESC: camera-control requests on window 0 (each a control packet up
# the tunnel) until the relay's tunnel gets its next POST, at most 400.
proxy_fill_body() {
  local id i
  id=$(proxy_relay_tunnel)
  for ((i = 0; i < 400; i++)); do
    proxy_joined "$id" && break
    e2e_viewer "$E2E_TMP/control.out" control --window 0 --param 1 --wait 0
  done
  e2e_poll 5 proxy_joined "$id" || true
  e2e_check "$1: the output connection's body was used up and a new POST joined the relay's tunnel ($i requests)" \
    proxy_joined "$id"
}

# proxy_check_frames DESC: once the relay's tunnel has closed, the frames and the POSTs
# the service wrote into it (its close line, category 0x100) are the frames and POSTs the
# relay took, and no body ended with a frame cut in two.
proxy_check_frames() {
  local desc=$1 id relay_in relay_posts line svc_frames svc_posts
  id=$(proxy_relay_tunnel)
  relay_closed() { e2e_file_has "$RELAY_LOG" "tunnel close id=$id "; }
  e2e_poll 15 relay_closed || true
  e2e_check_line "$desc: the relay's tunnel ended with the service's close request" "$RELAY_LOG" \
    "tunnel close id=$id " "why=close-request"
  relay_in=$(sed -n "s/.*tunnel close id=$id why=[^ ]* in=\([0-9]*\) .*/\1/p" "$RELAY_LOG" | head -n 1)
  relay_posts=$(sed -n "s/.*tunnel close id=$id .* posts=\([0-9]*\).*/\1/p" "$RELAY_LOG" | head -n 1)
  line=$(grep -a "to $RELAY_IP:$RELAY_PORT wrote " "$SVC_LOG" | tail -n 1)
  svc_frames=$(sed -n 's/.* wrote \([0-9]*\) frames on .*/\1/p' <<<"$line")
  svc_posts=$(sed -n 's/.* frames on \([0-9]*\) output connections.*/\1/p' <<<"$line")
  e2e_check "$desc: every frame the service wrote reached the relay (service ${svc_frames:-?}, relay ${relay_in:-?})" \
    test -n "$svc_frames" -a "${svc_frames:-x}" = "${relay_in:-y}"
  e2e_check "$desc: the relay took every POST the service opened (service ${svc_posts:-?}, relay ${relay_posts:-?})" \
    test -n "$svc_posts" -a "${svc_posts:-x}" = "${relay_posts:-y}"
}

# proxy_ms: milliseconds of the clock, for the time a refusal takes.
proxy_ms() { date +%s%3N; }
