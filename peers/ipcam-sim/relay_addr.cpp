#include "relay_addr.h"

#include <arpa/inet.h>
#include <cstdio>

namespace {

constexpr uint16_t SLOT_PORT_BASE = 1;

}  // namespace

sockaddr_in SlotAddr(int slot, bool control) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = 0;
  a.sin_port = htons(static_cast<uint16_t>(SLOT_PORT_BASE + 2 * slot + (control ? 1 : 0)));
  return a;
}

int SlotOf(const sockaddr_in& a, bool* control) {
  const int v = ntohs(a.sin_port) - SLOT_PORT_BASE;
  *control = v % 2 == 1;
  return v / 2;
}

bool IsRelayAddr(const sockaddr_in& addr) {
  const int port = ntohs(addr.sin_port);
  return addr.sin_addr.s_addr == 0 && port >= SLOT_PORT_BASE && port < SLOT_PORT_BASE + 2 * LINK_SLOTS;
}

void FormatRelayAddr(const sockaddr_in& addr, const RelaySlot* slots, char* out, size_t size) {
  bool control = false;
  const int slot = SlotOf(addr, &control);
  const uint32_t handle = slot >= 0 && slot < LINK_SLOTS ? slots[slot].handle : 0;
  snprintf(out, size, "relay:%08x/%s", handle, control ? "control" : "media");
}
