// The port-information request a channel's query entry keeps while it waits for the
// answer, as the unit tests and the fuzz targets lay it out by hand (no gtest here).
#pragma once
#include <cstdint>
#include <cstring>

#include "core/packet.h"
#include "core/tables.h"
#include "rendezvous/port_info.h"

namespace support {

// Writes the request into e's txMsg, scrambled as it was sent (key 0x5A): seqno SEQ, the
// announced WAN address WAN_IP (network order) and port WAN_PORT (host order), NAT order
// ORDER.
inline void KeepPortInfoRequest(SockInfo* e, uint8_t seq, uint32_t wanIp, uint16_t wanPort, uint8_t order) {
  uint8_t* req = e->txMsg;
  req[PKT_KEY] = 0x5A;
  req[PKT_LENGTH] = PORT_INFO_REQ_LEN;
  req[PKT_SEQNO] = seq;
  req[PKT_OP] = PORT_INFO_REQ_OP;
  req[PKT_VERSION] = 1;
  req[PKT_MAGIC] = P2PC_MAGIC_ID;
  memcpy(req + PI_WAN_IP, &wanIp, 4);
  req[PI_WAN_PORT] = static_cast<uint8_t>(wanPort >> 8);
  req[PI_WAN_PORT + 1] = static_cast<uint8_t>(wanPort);
  req[PI_NAT_ORDER] = order;
  EncryptPkt(req, PORT_INFO_REQ_LEN);
  e->txMsg_len = PORT_INFO_REQ_LEN;
}

}  // namespace support
