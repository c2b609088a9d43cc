// Which ops a tunnel channel entry awaits in each state, and where streaming datagrams go.
#include <cstring>

#include "core/packet.h"
#include "core/states.h"
#include "media/rtsp_proxy.h"
#include "relay/relay.h"
#include "transport/tunnel_pkt.h"

namespace {
int Expect(int index, uint8_t* buf, int len, const sockaddr_in* from, uint8_t op, uint8_t fallback = 0) {
  int rv = ProcessTunnelThreadPkt(sockInfo, index, buf, len, from, sizeof(*from), op);
  if (rv == TUNNEL_PKT_UNEXPECTED_OP && fallback != 0)
    rv = ProcessTunnelThreadPkt(sockInfo, index, buf, len, from, sizeof(*from), fallback);
  return rv;
}

// The tunnel thread's close notice: 32 bytes, op CLOSE_OP, its own magic. A relay packet
// has its kind (2 or 3) where the notice has its length.
bool IsCloseNotice(const uint8_t* b, int len) {
  return len == TT_CLOSE_NOTICE_LEN && b[PKT_LENGTH] == TT_CLOSE_NOTICE_LEN && b[PKT_OP] == CLOSE_OP &&
         b[PKT_MAGIC] == TUNNEL_THREAD_MAGIC_ID;
}
}  // namespace

void DispatchTunnelEntry(int index, uint8_t* buf, int len, const sockaddr_in* from) {
  SockInfo* e = &sockInfo[index];
  switch (e->state) {
    case STATE_CREATE_HTTP_TUNNEL: Expect(index, buf, len, from, HTTP_TUNNEL_CREATED_OP, HTTP_TUNNEL_CREATE_FAIL_OP); break;
    case STATE_HT_CONNECT: Expect(index, buf, len, from, TUNNEL_CONNECT_RESP_OP); break;
    case STATE_HT_PORT_INFO: Expect(index, buf, len, from, PORT_INFO_RESP_OP); break;
    case state_ht_try: Expect(index, buf, len, from, HELLO_OP); break;
    case STATE_HT_USE: Expect(index, buf, len, from, CONF_OP, FAIL_OP); break;
    case state_ht_login: Expect(index, buf, len, from, CHALLENGE_OP); break;
    case STATE_HT_DIGEST: Expect(index, buf, len, from, LOGIN_OK_OP, LOGIN_FAIL_OP); break;
    case STATE_HT_CONTROL:
    case STATE_HT_PLAY: Expect(index, buf, len, from, CONF_OP, FAIL_OP); break;
    case STATE_HT_STOP:
    case STATE_HT_CLOSE: Expect(index, buf, len, from, CONTROL_CONF_OP); break;
    case STATE_HT_KEEP_ALIVE: Expect(index, buf, len, from, KEEP_ALIVE_RESP_OP, CONTROL_NOTICE_OP); break;
    case STATE_HT_FW_VIDEO:
      if (IsCloseNotice(buf, len))
        ProcessTunnelThreadPkt(sockInfo, index, buf, len, from, sizeof(*from), ANY_OP);
      else
        HandleRtspRelayPacket(buf, len, e);
      break;
    case STATE_HT_SET_3GPP_SETTINGS:
      Expect(index, buf, len, from, SET_3GPP_SETTINGS_OK_OP, SET_3GPP_SETTINGS_FAIL_OP);
      break;
    case STATE_HT_GET_3GPP_SETTINGS:
      Expect(index, buf, len, from, GET_3GPP_SETTINGS_OK_OP, GET_3GPP_SETTINGS_FAIL_OP);
      break;
    default:
      // Anything else but the close notice is not awaited here.
      if (IsCloseNotice(buf, len)) ProcessTunnelThreadPkt(sockInfo, index, buf, len, from, sizeof(*from), ANY_OP);
      break;
  }
}
