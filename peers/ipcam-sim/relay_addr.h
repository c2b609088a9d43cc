// Stand-in addresses for the relay link's tunnels: each tunnel the relay joins with the
// camera gets a slot, and its packets enter the camera's dialogue as datagrams from
// 0.0.0.0 and a port naming the slot and media or control. No datagram from the network
// can carry such a source (those from 0.0.0.0 are dropped on receipt).
#pragma once
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

constexpr int LINK_SLOTS = 16;

// One tunnel of the relay link.
struct RelaySlot {
  bool used;
  uint32_t handle;
  uint8_t vtlId[4];
};

// The stand-in address of a slot's media or control packets.
sockaddr_in SlotAddr(int slot, bool control);
// The slot an address stands for (may be out of range) and whether it is control.
int SlotOf(const sockaddr_in& addr, bool* control);
// True for a stand-in address of a relay slot.
bool IsRelayAddr(const sockaddr_in& addr);
// "relay:HANDLE/media" of a stand-in address, with the handles of slots.
void FormatRelayAddr(const sockaddr_in& addr, const RelaySlot* slots, char* out, size_t size);
