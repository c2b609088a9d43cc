// What the main loop does with one datagram: viewer requests are decoded, P2P packets
// unscrambled, and each goes to the handler that its entry's state names.
#include <cstring>

#include "core/clock.h"
#include "core/log.h"
#include "core/service.h"
#include "core/states.h"
#include "core/tables.h"
#include "p2p/packet.h"
#include "viewer/frame.h"
#include "viewer/request.h"

namespace {
// In STATE_PLAY a datagram that does not unscramble may be the camera's media already
// flowing: an MPEG-TS sync byte, or the 0x87654321 signature (least significant byte
// first). It becomes the MEDIA_ARRIVED_OP pseudo packet.
bool MakeMediaArrivedPacket(uint8_t* buf, int len) {
  static const uint8_t signature[4] = {0x21, 0x43, 0x65, 0x87};
  bool ts = len >= 1 && buf[0] == 0x47;
  bool sig = len >= 4 && memcmp(buf, signature, 4) == 0;
  if (!ts && !sig) return false;
  buf[PKT_OP] = MEDIA_ARRIVED_OP;
  buf[PKT_MAGIC] = PSEUDO_MAGIC_ID;
  if (sig) buf[29] = 0x99;
  return true;
}

void DispatchByState(int index, [[maybe_unused]] uint8_t* buf, [[maybe_unused]] int len,
                     [[maybe_unused]] const sockaddr_in* from) {
  SockInfo* e = &sockInfo[index];
  switch (e->state) {
    case STATE_IDLE:
    case STATE_WAIT_CONTROL:
    case STATE_VTL_AUTH:
      break;  // nothing is expected here: the datagram is dropped
    default:
      LogCat(0x4, "\n Err - StartP2Pc - Unknown sock state = %d\n", e->state);
  }
}
}  // namespace

void DispatchDatagram(int index, uint8_t* buf, int len, const sockaddr_in* from) {
  SockInfo* e = &sockInfo[index];
  bool media = e->state == STATE_STREAMING || e->state == STATE_HT_FW_VIDEO;
  if (!media) {
    if (e->linkKind == LINK_VIEWER) {
      static ViewerRequest req;
      memset(&req, 0, sizeof(req));
      int rv = ParseRxInternalMsg(&req, buf, len);
      if (rv == 0)
        ProcessRxInternalMsg(sockInfo, e, &req, buf, from);
      else
        LogMessage("\n parse failed, rv = %d\n", rv);
      return;
    }
    // Tunnel channels carry packets the tunnel thread has already unscrambled.
    if (e->sockfd_type != SOCK_TYPE_HTTP_TUNNEL &&
        DecryptPkt(buf, static_cast<uint16_t>(len)) != 0) {
      if (e->state != STATE_PLAY || !MakeMediaArrivedPacket(buf, len)) return;
    }
  }
  LogCat(0x20, "\n StartP2Pc - sock = %p, state = 0x%x, time = %u s, sockfd = %d\n",
         static_cast<void*>(e), e->state, NowSeconds(), e->sockfd);
  DispatchByState(index, buf, len, from);
}
