#include "core/packet.h"

#include <cstdint>
#include <cstring>

#include "core/clock.h"
#include "core/log.h"
#include "core/timeouts.h"
#include "platform/random.h"

namespace {
constexpr uint16_t MIN_PKT_LEN = 4;           // key, one content byte, pad, checksum
constexpr uint8_t FIRST_LONG_OP = STOP_OP;    // opcodes from here on carry a media_id
constexpr int CLOSE_REASON_AT = 6;  // in the body: byte 19 of the packet

// The shift of a key: its low three bits, 0 counting as 1 so every key moves the bits.
uint8_t ShiftOf(uint8_t key) {
  uint8_t k = key & 7;
  return k == 0 ? 1 : k;
}

uint8_t SumOf(const uint8_t* buf, uint16_t count) {
  uint8_t sum = 0;
  for (uint16_t i = 0; i < count; i++) sum = static_cast<uint8_t>(sum + buf[i]);
  return sum;
}
}  // namespace

void WriteP2PHeader(ByteWriter& w, const P2PHeader& h) {
  w.U8(h.key);
  w.U8(h.length);
  w.U8(h.seqno);
  w.U8(h.op);
  w.U8(h.version);
  w.U8(h.magic);
}

namespace {
constexpr size_t CAM_ID_AT = P2P_HEADER_LEN;
constexpr size_t VTL_ID_AT = CAM_ID_AT + sizeof(P2PPacket::camId);
constexpr size_t BODY_AT = VTL_ID_AT + sizeof(P2PPacket::vtlId);

// n bytes at their place in the packet, through the cursor.
void Rewrite(uint8_t* pkt, size_t at, const void* data, size_t n) {
  ByteWriter w(pkt, at + n);
  w.Skip(at);
  w.Bytes(data, n);
}
}  // namespace

void SetP2PKey(uint8_t* pkt, uint8_t key) { Rewrite(pkt, PKT_KEY, &key, 1); }
void SetP2PLength(uint8_t* pkt, uint8_t length) { Rewrite(pkt, PKT_LENGTH, &length, 1); }
void SetP2PSeqno(uint8_t* pkt, uint8_t seqno) { Rewrite(pkt, PKT_SEQNO, &seqno, 1); }
void SetP2POp(uint8_t* pkt, uint8_t op) { Rewrite(pkt, PKT_OP, &op, 1); }
void SetP2PMagic(uint8_t* pkt, uint8_t magic) { Rewrite(pkt, PKT_MAGIC, &magic, 1); }
void SetP2PIds(uint8_t* pkt, const uint8_t* camId, const uint8_t* vtlId) {
  Rewrite(pkt, CAM_ID_AT, camId, sizeof(P2PPacket::camId));
  SetP2PVtlId(pkt, vtlId);
}
void SetP2PVtlId(uint8_t* pkt, const uint8_t* vtlId) { Rewrite(pkt, VTL_ID_AT, vtlId, sizeof(P2PPacket::vtlId)); }
void SetP2PBody(uint8_t* pkt, const void* data, size_t n) { Rewrite(pkt, BODY_AT, data, n < P2P_BODY_LEN ? n : P2P_BODY_LEN); }

uint8_t DrawPacketKey() {
  for (;;) {
    uint8_t k = RandomU8();
    if (k != 0x99) return k;
  }
}

void WriteRequestHeader(uint8_t* p, uint8_t length, uint8_t seqno, uint8_t op) {
  ByteWriter w(p, P2P_HEADER_LEN);
  WriteP2PHeader(w, {DrawPacketKey(), length, seqno, op, 1, P2PC_MAGIC_ID});
}

bool ReadP2PPacket(const uint8_t* pkt, int len, P2PPacket* out) {
  *out = {};
  ByteReader r(pkt, len > 0 ? static_cast<size_t>(len) : 0);
  const bool header = r.BytesUpTo(&out->h, P2P_HEADER_LEN) == P2P_HEADER_LEN;
  const size_t cam = r.BytesUpTo(out->camId, sizeof(out->camId));
  ByteReader ids = r;
  if (out->h.op == HTTP_TUNNEL_REP_OP) ids.BytesUpTo(nullptr, 1);  // its version moves the id to 10
  const size_t vtl = ids.BytesUpTo(out->vtlId, sizeof(out->vtlId));
  out->idsComplete = cam + vtl == sizeof(out->camId) + sizeof(out->vtlId);
  r.BytesUpTo(nullptr, sizeof(out->vtlId));
  out->bodyLen = static_cast<int>(r.BytesUpTo(out->body, P2P_BODY_LEN));
  out->closeReason = out->body[CLOSE_REASON_AT];
  return header;
}

bool WriteP2PPacket(ByteWriter& w, const P2PPacket& p) {
  constexpr int FIELDS_LEN = P2P_HEADER_LEN + sizeof(p.camId) + sizeof(p.vtlId) + P2P_BODY_LEN;
  const int tail = p.h.length - FIELDS_LEN;
  WriteP2PHeader(w, p.h);
  w.Bytes(p.camId, sizeof(p.camId));
  w.Bytes(p.vtlId, sizeof(p.vtlId));
  w.Bytes(p.body, P2P_BODY_LEN);
  if (tail < 0) {
    w.Skip(SIZE_MAX);  // shorter than its fields: fails the writer
    return false;
  }
  w.Zeros(static_cast<size_t>(tail));
  return w.Ok();
}

int EncryptPkt(uint8_t* buf, uint16_t len) {
  if (!buf || len < MIN_PKT_LEN) return -1;
  const uint16_t n = len;
  buf[n - 2] = 0;
  buf[n - 1] = 0;
  const uint8_t k = ShiftOf(buf[PKT_KEY]);
  const uint8_t mask = static_cast<uint8_t>((1u << k) - 1);
  // Move the bit string of bytes 1..n-3 k bits towards the end, into bytes 1..n-2.
  for (uint16_t i = n - 3; i >= 1; i--) {
    buf[i + 1] = static_cast<uint8_t>(buf[i + 1] | ((buf[i] & mask) << (8 - k)));
    buf[i] = static_cast<uint8_t>(buf[i] >> k);
  }
  for (uint16_t i = 1; i < n; i++) buf[i] ^= buf[PKT_KEY];
  buf[n - 1] = SumOf(buf, n - 1);
  return 0;
}

int VerifyChecksum(const uint8_t* buf, uint16_t len) {
  if (!buf || len == 0) return -1;
  const uint8_t sum = SumOf(buf, len - 1);
  if (buf[len - 1] == sum) return 0;
  LogCat(LOG_CAT_ERROR, "\n Err - calculated checksum = 0x%x, checksum in the data = 0x%x", sum, buf[len - 1]);
  return -1;
}

int DecryptPkt(uint8_t* buf, uint16_t len) {
  if (!buf || len < MIN_PKT_LEN) return -1;
  if (VerifyChecksum(buf, len) != 0) {
    LogCat(LOG_CAT_ERROR, "\n Err - DecryptPkt - VerifyChecksum failed!!!\n");
    return -1;
  }
  const uint16_t n = len;
  for (uint16_t i = 1; i < n; i++) buf[i] ^= buf[PKT_KEY];
  const uint8_t k = ShiftOf(buf[PKT_KEY]);
  for (uint16_t i = 1; i <= n - 3; i++)
    buf[i] = static_cast<uint8_t>((buf[i] << k) | (buf[i + 1] >> (8 - k)));
  buf[n - 2] = 0;
  return 0;
}

bool WriteP2PRequest(uint8_t* out, uint8_t length, uint8_t seqno, uint8_t op, const uint8_t* camId,
                     const uint8_t* vtlId, const uint8_t* mediaId) {
  P2PPacket p{};
  p.h = {DrawPacketKey(), length, seqno, op, 1, P2PC_MAGIC_ID};
  if (camId) memcpy(p.camId, camId, sizeof(p.camId));
  memcpy(p.vtlId, vtlId, sizeof(p.vtlId));
  if (mediaId) memcpy(p.body, mediaId, 4);
  ByteWriter w(out, length);
  return WriteP2PPacket(w, p);
}

void MakeP2PRequest(SockInfo* entry, uint8_t op, const uint8_t* camId, const uint8_t* mediaId) {
  if (!entry) return;
  const bool longForm = op >= FIRST_LONG_OP;
  static const uint8_t noMedia[4] = {};
  const uint8_t* m = longForm && mediaId ? mediaId : noMedia;
  const uint8_t len = longForm ? LONG_REQ_LEN : SHORT_REQ_LEN;
  // seqno 255 is followed by 0; unused body bytes go out as zero.
  WriteP2PRequest(entry->txMsg, len, ++entry->seqno, op, camId, entry->vtl_id, m);
  entry->txMsg_len = len;
  entry->reTx_cnt = REQ_RETRIES;
  entry->nextTx = DeadlineIn(REQ_RETRY_MS);

  if (op == KEEP_ALIVE_REQ_OP) {
    // The periodic keep-alive is resent as is, so it is kept already scrambled.
    memcpy(entry->keepAliveMsg, entry->txMsg, LONG_REQ_LEN);
    entry->keepAliveMsg_len = LONG_REQ_LEN;
    EncryptPkt(entry->keepAliveMsg, LONG_REQ_LEN);
    const uint8_t* v = entry->vtl_id;
    LogCat(LOG_CAT_LIFE, "\n media_id = 0x%x 0x%x 0x%x 0x%x, control = 0x%x 0x%x 0x%x 0x%x\n", m[0], m[1], m[2], m[3],
           v[0], v[1], v[2], v[3]);
  }
}

int CheckFunctionVersion(uint8_t version) {
  if ((version >> 4) != (version & 0x0F)) return -1;
  return (version == 0x00 || version == 0x11) ? 0 : 1;
}
