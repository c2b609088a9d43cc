# shellcheck shell=bash
# far_host_up ADDR: a host of its own beyond a veth pair, in a network namespace made
# from the current one (unshare -n, which a user namespace's root may do): for a server
# that the service must reach at an address that is not one of its own, as a relay
# server on the Internet is. The host gets ADDR/24 and a default route back; this side
# gets the .1 of that /24. FAR_HOST_PID is the process that holds the namespace (stop
# it by that pid when done); run a program there with
#   nsenter -t "$FAR_HOST_PID" -n PROGRAM ...
# (nsenter runs PROGRAM as the same process, so $! names it). Returns 1 on a failure.
far_host_up() {
  local addr=$1 gw=${1%.*}.1 i
  unshare -n sleep infinity </dev/null >/dev/null 2>&1 &
  FAR_HOST_PID=$!
  for ((i = 0; i < 250; i++)); do
    [[ $(readlink "/proc/$FAR_HOST_PID/ns/net" 2>/dev/null) != "$(readlink /proc/self/ns/net)" ]] && break
    sleep 0.02
  done
  ((i < 250)) || return 1
  ip link add far-host0 type veth peer name far-host1 netns "$FAR_HOST_PID" || return 1
  ip addr add "$gw/24" dev far-host0 && ip link set far-host0 up || return 1
  nsenter -t "$FAR_HOST_PID" -n sh -c "ip link set lo up && ip addr add $addr/24 dev far-host1 &&
    ip link set far-host1 up && ip route add default via $gw"
}
