// The list of HTTP tunnels, shared by the main thread and the tunnel thread.
// Every walk and change happens with the service mutex held: the functions below expect
// the caller to hold it (ServiceMutex, platform/system.h), except the *Locked functions,
// which take it themselves for one short step of the main thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <netinet/in.h>

#include "platform/net.h"

struct Tunnel {
  Tunnel* next;           // newest first
  uint32_t tunnelID;      // chosen by the main thread; need not be unique
  uint8_t camid[3];
  uint8_t mediaVtlId[4];
  uint8_t released;       // set by ReleaseTunnel; the tunnel thread frees released tunnels (TunnelReleased)
  int64_t releasedMs;     // when ReleaseTunnel set it, on the ms clock: a lingering tunnel waits from here
  uint8_t fc;             // fast connect: one channel carries media and control
  SOCKET mediaSock;       // the tunnel thread's socket towards the media channel's entry
  sockaddr_in mediaAddr;  // the media channel's entry: the sender of the creation request
  uint8_t sockinfo_op;    // op of the media entry's last packet into the tunnel
  SOCKET controlSock;     // 0 until the control channel registers
  sockaddr_in controlAddr;
};

extern Tunnel* tunnelList;

// Whether the tunnel is released, read without the mutex (the tunnel thread's wait loop);
// ReleaseTunnel writes the flag under the mutex and atomically, so the two never race.
inline bool TunnelReleased(Tunnel* tunnel) {
  return std::atomic_ref<uint8_t>(tunnel->released).load(std::memory_order_acquire) != 0;
}

// The first tunnel with that identity, unless it is released; nullptr otherwise.
Tunnel* FindTunnel(uint32_t tunnelID);
// Marks the tunnel released and forgets its camera; it stays listed until destroyed (a
// tunnel whose next POST still connects lingers for it first: tunnel_thread.h).
void ReleaseTunnel(Tunnel* tunnel);
// Takes the tunnel out of the list and clears its fc; returns the one that followed it,
// or nullptr (also when it was not listed).
Tunnel* UnlinkTunnel(Tunnel* tunnel);

// Main thread: finds and releases the tunnel of that identity in one hold of the mutex,
// so the tunnel thread cannot free it in between. Returns the released tunnel (only to
// be logged, never followed), or nullptr.
Tunnel* ReleaseTunnelLocked(uint32_t tunnelID);
// Main thread: whether a tunnel of that identity is listed and not released; its camera
// id is copied to camid when asked.
bool TunnelAliveLocked(uint32_t tunnelID, uint8_t* camid = nullptr);
