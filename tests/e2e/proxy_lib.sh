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

# proxy_ms: milliseconds of the clock, for the time a refusal takes.
proxy_ms() { date +%s%3N; }
