#include "rendezvous/rendezvous_io.h"

#include <cstring>

#include "core/drops.h"
#include "core/packet.h"
#include "platform/readset.h"
#include "rendezvous/seams.h"

namespace {
uint32_t waitDivisor = 1;
// A stream that keeps the socket readable must not hold the query: past this many the
// rest is left to the sender checks of the query itself.
constexpr int DRAIN_MAX = 64;
constexpr int DRAIN_BUF = 2048;
}  // namespace

void SetRendezvousWaitDivisorForTest(uint32_t divisor) { waitDivisor = divisor == 0 ? 1 : divisor; }

uint32_t RendezvousWaitMs(uint32_t ms) { return ms / waitDivisor; }

void BuildWanInfoQuery(uint8_t* buf, uint8_t seqno) {
  memset(buf, 0, WAN_INFO_REQ_LEN);
  WriteRequestHeader(buf, WAN_INFO_REQ_LEN, seqno, WAN_INFO_REQ_OP);
  EncryptPkt(buf, WAN_INFO_REQ_LEN);
}

bool IsWanInfoReply(uint8_t* buf, int len, uint8_t seqno) {
  if (len < WAN_INFO_REPLY_MIN_LEN || DecryptPkt(buf, static_cast<uint16_t>(len)) != 0) return false;
  return buf[PKT_SEQNO] == seqno && buf[PKT_MAGIC] == P2PD_MAGIC_ID && buf[PKT_OP] == WAN_INFO_RESP_OP;
}

void AskedAdd(AskedServers* asked, const sockaddr_in& to) {
  if (AskedIncludes(*asked, to)) return;
  if (asked->count < static_cast<int>(sizeof(asked->to) / sizeof(asked->to[0]))) asked->to[asked->count++] = to;
}

bool AskedIncludes(const AskedServers& asked, const sockaddr_in& from) {
  for (int i = 0; i < asked.count; i++)
    if (SameEndpoint(asked.to[i], from)) return true;
  return false;
}

int DrainQueued(SOCKET sock) {
  int dropped = 0;
  while (dropped < DRAIN_MAX && WaitReadable(sock, 0) == 1) {
    uint8_t buf[DRAIN_BUF];
    sockaddr_in from{};
    int fromLen = sizeof(from);
    const int n = SockRecvFrom(sock, buf, sizeof(buf), &from, &fromLen);
    // A cut datagram is consumed too; only a socket error leaves nothing to read.
    if (n < 0 && SockLastError() != WSAEMSGSIZE) break;
    CountDrop(DROP_RENDEZVOUS, "queued before the query", n < 0 ? nullptr : &from);
    dropped++;
  }
  return dropped;
}

int WaitReadable(SOCKET sock, uint32_t ms) {
  ReadSet set;
  ReadSetZero(&set);
  ReadSetAdd(&set, sock);
  int r = SockSelect(sock + 1, &set, static_cast<long>(ms) * 1000);
  if (r == SOCKET_ERROR) return SOCKET_ERROR;
  return r > 0 && ReadSetHas(&set, sock) ? 1 : 0;
}
