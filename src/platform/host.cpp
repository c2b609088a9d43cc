#include "platform/host.h"

#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

int HostName(char* out, int size) {
  if (gethostname(out, static_cast<size_t>(size)) != 0) return -1;
  // A name cut to fit may lack its terminator, so size must be at least 1 for this write.
  out[size - 1] = 0;
  return 0;
}

namespace {
// fn returns false to end the walk early; the list is still freed and the result is still 0.
template <typename Fn>
int ForEachUpIPv4(Fn fn) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return -1;
  for (ifaddrs* p = list; p; p = p->ifa_next) {
    if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET) continue;
    if (!(p->ifa_flags & IFF_UP)) continue;
    if (!fn(p)) break;
  }
  freeifaddrs(list);
  return 0;
}

bool IsCellularName(const char* name) {
  return strncmp(name, "ppp", 3) == 0 || strncmp(name, "wwan", 4) == 0 ||
         strncmp(name, "rmnet", 5) == 0;
}
}  // namespace

int HostIPv4Addresses(uint32_t* out, int max) {
  int n = 0;
  ForEachUpIPv4([&](ifaddrs* p) {
    if (n >= max) return false;
    out[n++] = reinterpret_cast<sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr;
    return true;
  });
  return n;
}

int HostIPv4Networks(HostNet* out, int max) {
  int n = 0;
  if (ForEachUpIPv4([&](ifaddrs* p) {
        if (n >= max) return false;
        out[n].ip = reinterpret_cast<sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr;
        out[n].mask = p->ifa_netmask ? reinterpret_cast<sockaddr_in*>(p->ifa_netmask)->sin_addr.s_addr : ~0u;
        n++;
        return true;
      }) != 0)
    return -1;
  return n;
}

int HostAdapters(HostAdapter* out, int max) {
  int n = 0;
  if (ForEachUpIPv4([&](ifaddrs* p) {
        if (p->ifa_flags & IFF_LOOPBACK) return true;
        if (n >= max) return false;
        HostAdapter& a = out[n++];
        memset(&a, 0, sizeof(a));
        // The memset before and the size minus 1 keep a long name terminated.
        strncpy(a.name, p->ifa_name, sizeof(a.name) - 1);
        a.ip = reinterpret_cast<sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr;
        a.kind = IsCellularName(p->ifa_name) ? AdapterKind::Cellular : AdapterKind::Nic;
        return true;
      }) != 0)
    return -1;
  return n;
}
