// The camera's shared state, owned by the poll loop (camera.h) and passed by reference to
// every part that reads or changes it: the flags, the UDP socket on the LAN address, what
// the rendezvous server saw, the channels and the relay link's tunnels.
#pragma once
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

#include "options.h"
#include "relay_addr.h"
#include "session_table.h"

struct CamContext {
  const CamOptions* opts;
  int fd;               // the camera's UDP socket
  uint32_t wanIpNet;    // the address the rendezvous server saw, once registered
  uint16_t wanPortNet;
  bool silent;          // --silent-after: its step was answered
  SessionTable sessions;
  RelaySlot slots[LINK_SLOTS];  // the relay link's tunnels (server_link.h)
  // Sends bytes into a relay slot's tunnel; set by the relay link, which sits above the
  // parts that send. false when the tunnel is gone (or there is no link).
  bool (*linkSend)(CamContext& cam, const sockaddr_in& to, const uint8_t* bytes, int len);
  // Takes a datagram into the camera's dialogue (camera.h); set by the poll loop, so
  // that the relay link can pass on its tunnels' packets.
  void (*deliver)(CamContext& cam, uint8_t* buf, int n, const sockaddr_in& from);
};

// Monotonic milliseconds.
int64_t CamNowMs();
// Records that the answer to step s was sent; from the --silent-after step on the
// camera answers nothing more on its channels.
void StepAnswered(CamContext& cam, Step s);
// "a.b.c.d:port" of a socket address, or the relay form of a relayed one.
void FormatAddr(const CamContext& cam, const sockaddr_in& addr, char* out, size_t size);
