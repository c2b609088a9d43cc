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
// The request behind its P2P header (magic 0x55), the viewer's texts as they came:
//   6    8                24        44        64        84   88
//   +----+----------------+---------+---------+---------+----+
//   | 0  | value of 0xC0  | text C1 | text C2 | text C3 | 0  |
//   +----+----------------+---------+---------+---------+----+
constexpr int AUTH_VALUE_AT = 8;
constexpr int TEXT_C1_AT = 24;
constexpr int TEXT_C2_AT = 44;
constexpr int TEXT_C3_AT = 64;
static_assert(TEXT_C1_AT == AUTH_VALUE_AT + sizeof(ViewerRequest::authValue) &&
                  TEXT_C2_AT == TEXT_C1_AT + sizeof(ViewerRequest::textC1) &&
                  TEXT_C3_AT == TEXT_C2_AT + sizeof(ViewerRequest::textC2) &&
                  TEXT_C3_AT + sizeof(ViewerRequest::textC3) <= VTL_AUTH_REQ_LEN,
              "the texts follow each other");
}  // namespace

int mVistrel_Authenticate_NB(const ViewerRequest* request, SockInfo* entry) {
  if (p2pd_ip_count == 0) return -1;
  SOCKET s = SockUdp();
  if (s <= 0) return -1;
  entry->sockfd = s;

  uint8_t* b = entry->txMsg;
  const uint8_t key = DrawPacketKey();
  const uint8_t seqno = RandomU8();
  ByteWriter w(b, VTL_AUTH_REQ_LEN);
  WriteP2PHeader(w, {key, VTL_AUTH_REQ_LEN, seqno, VTL_AUTH_REQ_OP, 1, VTL_AUTH_MAGIC_ID});
  w.Zeros(AUTH_VALUE_AT - P2P_HEADER_LEN);
  w.Bytes(request->authValue, sizeof(request->authValue));
  w.Bytes(request->textC1, sizeof(request->textC1));
  w.Bytes(request->textC2, sizeof(request->textC2));
  w.Bytes(request->textC3, sizeof(request->textC3));
  w.Zeros(w.Remaining());  // pad and checksum, EncryptPkt's
  entry->txMsg_len = VTL_AUTH_REQ_LEN;
  entry->seqno = seqno;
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
