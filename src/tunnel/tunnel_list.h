// The list of HTTP tunnels, shared by the main thread and the tunnel thread.
// Every walk and change happens with the service mutex held.
#pragma once
#include <cstdint>

struct Tunnel {
  Tunnel* next;           // newest first
  uint32_t tunnelID;      // chosen by the main thread; need not be unique
  uint8_t camid[3];
  uint8_t mediaVtlId[4];
  uint8_t released;       // set by ReleaseTunnel; the tunnel thread frees released tunnels
  uint8_t fc;             // fast connect: one channel carries media and control
};

extern Tunnel* tunnelList;

// The first tunnel with that identity, unless it is released; nullptr otherwise.
Tunnel* FindTunnel(uint32_t tunnelID);
// Marks the tunnel released and forgets its camera; it stays listed until destroyed.
void ReleaseTunnel(Tunnel* tunnel);
// Takes the tunnel out of the list; returns the one that followed it, or nullptr.
Tunnel* UnlinkTunnel(Tunnel* tunnel);
