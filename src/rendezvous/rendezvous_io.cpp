#include "rendezvous/rendezvous_io.h"

#include <cstdlib>
#include <cstring>

#include "p2p/packet.h"
#include "platform/readset.h"
#include "rendezvous/seams.h"

namespace {
uint32_t waitDivisor = 1;
}

void SetRendezvousWaitDivisorForTest(uint32_t divisor) { waitDivisor = divisor == 0 ? 1 : divisor; }

uint32_t RendezvousWaitMs(uint32_t ms) { return ms / waitDivisor; }

void BuildWanInfoQuery(uint8_t* buf, uint8_t seqno) {
  memset(buf, 0, WAN_INFO_REQ_LEN);
  buf[PKT_KEY] = static_cast<uint8_t>(rand() & 0xFF);
  buf[PKT_LENGTH] = WAN_INFO_REQ_LEN;
  buf[PKT_SEQNO] = seqno;
  buf[PKT_OP] = WAN_INFO_REQ_OP;
  buf[PKT_VERSION] = 1;
  buf[PKT_MAGIC] = P2PC_MAGIC_ID;
  EncryptPkt(buf, WAN_INFO_REQ_LEN);
}

bool IsWanInfoReply(uint8_t* buf, int len, uint8_t seqno) {
  // Bytes up to the port (11) and the trailer must be there to be read.
  if (len < 14 || DecryptPkt(buf, static_cast<uint16_t>(len)) != 0) return false;
  return buf[PKT_SEQNO] == seqno && buf[PKT_MAGIC] == P2PD_MAGIC_ID && buf[PKT_OP] == WAN_INFO_RESP_OP;
}

int WaitReadable(SOCKET sock, uint32_t ms) {
  ReadSet set;
  ReadSetZero(&set);
  ReadSetAdd(&set, sock);
  int r = SockSelect(sock + 1, &set, static_cast<long>(ms) * 1000);
  if (r == SOCKET_ERROR) return SOCKET_ERROR;
  return r > 0 && ReadSetHas(&set, sock) ? 1 : 0;
}
