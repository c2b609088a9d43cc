#include "transport/tunnel_route.h"

#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/system.h"
#include "transport/tunnel.h"
#include "transport/tunnel_list.h"

bool TunnelRouteLocked(uint32_t tunnelID, uint32_t* serverIp, uint32_t* localIp) {
  std::lock_guard<std::mutex> lock(ServiceMutex());
  Tunnel* t = FindTunnel(tunnelID);
  if (!t) return false;
  TunnelTransport* io = TunnelIo(t);
  *serverIp = io->address.sin_addr.s_addr;
  *localIp = 0;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (io->in_fd >= 0 && getsockname(io->in_fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
      local.sin_family == AF_INET)
    *localIp = local.sin_addr.s_addr;
  return true;
}
