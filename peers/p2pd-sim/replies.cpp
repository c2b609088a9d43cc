/*
 * Builds the server's answers in clear, then bends and scrambles them. Each builder starts with
 * WriteHeader and fills only its own fields; SendAnswer then calls ApplyFaults and finally
 * ScrambleReply, an order that matters because header bytes can only be changed while the packet
 * is clear.
 */
#include "replies.h"

#include <cstring>

#include "../shared/peer_packet.h"
#include "core/packet.h"

void WriteHeader(uint8_t* out, int len, uint8_t seq, uint8_t op) {
  // Clearing everything lets the builders skip fields that are zero, and keeps leftover stack
  // bytes out of the answer.
  memset(out, 0, static_cast<size_t>(len));
  out[PKT_KEY] = 0;  // drawn in FinishReply, just before scrambling
  out[PKT_LENGTH] = static_cast<uint8_t>(len);
  out[PKT_SEQNO] = seq;
  out[PKT_OP] = op;
  out[PKT_VERSION] = SIM_REPLY_VERSION;
  out[PKT_MAGIC] = P2PD_MAGIC_ID;
}

int BuildWanInfoResp(uint8_t seq, const sockaddr_in& from, uint8_t* out) {
  WriteHeader(out, WAN_INFO_RESP_LEN, seq, WAN_INFO_RESP_OP);
  memcpy(out + 6, &from.sin_addr.s_addr, 4);  // both stay in network order
  memcpy(out + 10, &from.sin_port, 2);
  return WAN_INFO_RESP_LEN;
}

int BuildLocateCamResp(uint8_t seq, const uint8_t camId[3], const CameraRecord* cam,
                       uint32_t updateTime, uint8_t* out) {
  WriteHeader(out, LOCATE_CAM_RESP_LEN, seq, LOCATE_CAM_RESP_OP);
  memcpy(out + LOC_CAM_ID, camId, 3);
  if (!cam) return LOCATE_CAM_RESP_LEN;
  memcpy(out + LOC_CAM_IP, &cam->ipNet, 4);
  memcpy(out + LOC_CAM_PORT, &cam->portNet, 2);
  // Least significant byte first: an age of 300 (0x12C) is written as 2C 01 00 00.
  for (int i = 0; i < 4; ++i) out[LOC_UPDATE + i] = static_cast<uint8_t>(updateTime >> (8 * i));
  out[LOC_NAT] = cam->natType;
  out[LOC_MODEL] = cam->modelId;
  out[LOC_UPNP] = cam->upnp;
  out[LOC_FVER] = cam->functionVersion;
  return LOCATE_CAM_RESP_LEN;
}

int BuildStunListResp(uint8_t seq, const uint32_t* ips, int count, uint8_t* out) {
  // Two addresses give 17 bytes; the full 60 give 249, which still fits the one-byte length field.
  const int len = 9 + 4 * count;  // header, count, addresses, pad and checksum
  WriteHeader(out, len, seq, STUN_LIST_RESP_OP);
  out[PKT_BODY] = static_cast<uint8_t>(count);
  memcpy(out + PKT_BODY + 1, ips, 4 * static_cast<size_t>(count));
  return len;
}

void ApplyFaults(uint8_t* pkt, uint8_t reqOp, const PortFaults& faults) {
  if (faults.wrongOp) pkt[PKT_OP] = reqOp;
  if (faults.wrongMagic) pkt[PKT_MAGIC] = SIM_WRONG_MAGIC;
  // An answer to the previous query: it can never match a later one.
  if (faults.staleSeq) pkt[PKT_SEQNO] = static_cast<uint8_t>(pkt[PKT_SEQNO] - 1);
}

void ScrambleReply(uint8_t* pkt, int len, const PortFaults& faults) {
  PeerScramble(pkt, len);
  // Done after scrambling, as the checksum is only in place then; 255 wraps to 0.
  if (faults.badChecksum) pkt[len - 1] = static_cast<uint8_t>(pkt[len - 1] + 1);
}
