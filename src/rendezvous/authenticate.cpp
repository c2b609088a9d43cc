// The viewer-authentication request: sent to every rendezvous server and left to the
// retransmission check; its answer is not read.
#include <arpa/inet.h>
#include <cstring>

#include "core/clock.h"
#include "core/log.h"
#include "core/packet.h"
#include "core/timeouts.h"
#include "platform/random.h"
#include "rendezvous/rendezvous.h"

namespace {
constexpr int AUTH_VALUE_AT = 8;
constexpr int TEXT_C1_AT = 24;
constexpr int TEXT_C2_AT = 44;
constexpr int TEXT_C3_AT = 64;
}  // namespace

int mVistrel_Authenticate_NB(const ViewerRequest* request, SockInfo* entry) {
  if (p2pd_ip_count == 0) return -1;
  SOCKET s = SockUdp();
  if (s <= 0) return -1;
  entry->sockfd = s;

  uint8_t* b = entry->txMsg;
  memset(b, 0, VTL_AUTH_REQ_LEN);
  b[PKT_KEY] = DrawPacketKey();
  b[PKT_LENGTH] = VTL_AUTH_REQ_LEN;
  b[PKT_SEQNO] = RandomU8();
  b[PKT_OP] = VTL_AUTH_REQ_OP;
  b[PKT_VERSION] = 1;
  b[PKT_MAGIC] = VTL_AUTH_MAGIC_ID;
  memcpy(b + AUTH_VALUE_AT, request->authValue, sizeof(request->authValue));
  memcpy(b + TEXT_C1_AT, request->textC1, sizeof(request->textC1));
  memcpy(b + TEXT_C2_AT, request->textC2, sizeof(request->textC2));
  memcpy(b + TEXT_C3_AT, request->textC3, sizeof(request->textC3));
  entry->txMsg_len = VTL_AUTH_REQ_LEN;
  entry->seqno = b[PKT_SEQNO];
  EncryptPkt(b, VTL_AUTH_REQ_LEN);

  // peer ends on the last server sent to: the retransmission check resends there.
  entry->peer = MakeAddr(0, htons(p2pd_auth_port));
  const int count = p2pd_ip_count;
  for (int i = 0; i < count && i < P2PD_MAX; i++) {
    const uint32_t ip = p2pd_ip[i];
    if (ip == 0) continue;
    entry->peer.sin_addr.s_addr = ip;
    if (SockSendTo(s, b, VTL_AUTH_REQ_LEN, &entry->peer) != VTL_AUTH_REQ_LEN) {
      LogCat(LOG_CAT_STOP, "\n Err - mVistrel_Authenticate_NB 1 send failed! p2pd[%d] = 0x%x, windows error code = %d\n", i,
             ntohl(ip), SockLastError());
      return -1;
    }
  }
  entry->reTx_cnt = AUTH_RETRIES;
  entry->nextTx = DeadlineIn(AUTH_RETRY_MS);
  return 0;
}
