// The head of a P2P packet (core/packet.h) as every peer writes it, before scrambling.
#pragma once
#include <cstdint>

#include "core/packet.h"

// Length, sequence number, opcode, version 1 and magic at the head of pkt.
inline void PeerPacketHead(uint8_t* pkt, int len, uint8_t seq, uint8_t op, uint8_t magic) {
  pkt[PKT_LENGTH] = static_cast<uint8_t>(len);
  pkt[PKT_SEQNO] = seq;
  pkt[PKT_OP] = op;
  pkt[PKT_VERSION] = 1;
  pkt[PKT_MAGIC] = magic;
}
