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

// Draws the key as the service does (never 0x99: a packet starting with it could pass for
// the media channel's control prefix) and scrambles the len bytes at pkt.
inline void PeerScramble(uint8_t* pkt, int len) {
  pkt[PKT_KEY] = DrawPacketKey();
  EncryptPkt(pkt, static_cast<uint16_t>(len));
}
