// A socket-table entry in use as the tests lay one out by hand (no gtest here, so the
// fuzz targets take it too).
#pragma once
#include <cstdint>
#include <cstring>

#include "core/tables.h"
#include "platform/net.h"

namespace support {

// An entry named NAME on socket FD: STATE, socket type TYPE on channel CH (0: none),
// identity VTL_ID (4 bytes), peer PEER, over the network. The caller sets what else its
// states read.
inline SockInfo* NetworkEntry(const char* name, uint8_t state, uint8_t type, uint8_t ch, const uint8_t* vtlId,
                              SOCKET fd, const sockaddr_in& peer) {
  SockInfo* e = GetFreeSockInfo(name);
  e->sockfd = fd;
  e->linkKind = LINK_NETWORK;
  e->state = state;
  e->sockfd_type = type;
  e->ch_type = ch;
  memcpy(e->vtl_id, vtlId, 4);
  e->peer = peer;
  return e;
}

}  // namespace support
