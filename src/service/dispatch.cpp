// What the main loop does with one datagram: viewer requests are decoded, P2P packets
// unscrambled, and each goes to the handler that its entry's state names. A network
// entry hears only the peer its exchange is with.
#include <arpa/inet.h>

#include <cstring>

#include "core/clock.h"
#include "core/drops.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/packet.h"
#include "core/states.h"
#include "core/tables.h"
#include "media/rtsp_proxy.h"
#include "p2p/channel.h"
#include "p2p/media_liveness.h"
#include "p2p/p2p_msg.h"
#include "p2p/path_check.h"
#include "p2p/race.h"
#include "relay/relay.h"
#include "relay/settings_3gpp.h"
#include "service/request.h"
#include "service/service.h"
#include "viewer/frame.h"

namespace {
bool Streaming(uint8_t state) { return state == STATE_STREAMING || state == STATE_HT_FW_VIDEO; }

// The one sender whose datagrams an entry acts on: the tunnel thread for a tunnel
// channel, else the peer the entry's exchange is with (the rendezvous server or camera
// port the query went to; the camera a channel greeted or was greeted by). A channel in
// STATE_HELLO has no fixed peer yet: the camera's mapped address may differ from the one
// announced, and its greeting (checked for identity and camera id where it is handled)
// is what teaches it; nothing else is acted on in that state.
bool FromExpectedSender(const SockInfo* e, const sockaddr_in* from) {
  if (!from) return false;
  if (e->sockfd_type == SOCK_TYPE_HTTP_TUNNEL) {
    const sockaddr_in tunnelThread = MakeAddr(htonl(INADDR_LOOPBACK), htons(tunnelThreadPort));
    return SameEndpoint(*from, tunnelThread);
  }
  if (e->sockfd_type == SOCK_TYPE_P2P && e->state == STATE_HELLO) return true;
  return e->peer.sin_port != 0 && SameEndpoint(*from, e->peer);
}

DropPath PathOf(const SockInfo* e) {
  if (e->sockfd_type == SOCK_TYPE_HTTP_TUNNEL) return DROP_TUNNEL;
  if (e->state == STATE_PORT_INFO) return DROP_PORT_INFO;
  return Streaming(e->state) ? DROP_MEDIA : DROP_CHANNEL;
}

// In STATE_PLAY a datagram that does not unscramble may be the camera's media already
// flowing: an MPEG-TS sync byte, or the 0x87654321 signature (least significant byte
// first). It becomes the MEDIA_ARRIVED_OP pseudo packet, PSEUDO_PKT_LEN bytes at least:
// the datagram's own bytes with op and magic set, zeros past its end, and for the
// signature 0x99 at 29. Its length, or 0 when the datagram is not media. buf holds
// MAIN_LOOP_RX_BUF bytes.
int MakeMediaArrivedPacket(uint8_t* buf, int len) {
  static const uint8_t signature[4] = {0x21, 0x43, 0x65, 0x87};
  constexpr int SIGNATURE_MARK_AT = 29;
  constexpr uint8_t SIGNATURE_MARK = 0x99;
  bool ts = StartsAsMpegTs(buf, len);
  bool sig = len >= 4 && memcmp(buf, signature, 4) == 0;
  if (!ts && !sig) return 0;
  if (len < PSEUDO_PKT_LEN) {
    ByteWriter tail(buf + len, static_cast<size_t>(PSEUDO_PKT_LEN - len));
    tail.Zeros(static_cast<size_t>(PSEUDO_PKT_LEN - len));
    len = PSEUDO_PKT_LEN;
  }
  P2PHeader h;
  ByteReader r(buf, P2P_HEADER_LEN);
  r.Bytes(&h, sizeof h);
  h.op = MEDIA_ARRIVED_OP;
  h.magic = PSEUDO_MAGIC_ID;
  ByteWriter w(buf, static_cast<size_t>(len));
  WriteP2PHeader(w, h);
  if (sig) {
    w.Skip(SIGNATURE_MARK_AT - P2P_HEADER_LEN);
    w.U8(SIGNATURE_MARK);
  }
  return len;
}

// Calls ProcessP2PMsg with the state's awaited opcode, and with its second one when the
// packet carried another opcode.
int Expect(int index, const uint8_t* buf, int len, const sockaddr_in* from, uint8_t op, uint8_t fallback = 0) {
  int rv = ProcessP2PMsg(sockInfo, index, buf, len, from, op);
  if (rv == P2P_MSG_UNEXPECTED_OP && fallback != 0) rv = ProcessP2PMsg(sockInfo, index, buf, len, from, fallback);
  return rv;
}

void DispatchByState(int index, uint8_t* buf, int len, const sockaddr_in* from) {
  SockInfo* e = &sockInfo[index];
  // The relay request's answer is a P2P message whether it came over UDP or the tunnel.
  if (IsTunnel(e) && e->state != STATE_HT_RELAY_REQ) {
    DispatchTunnelEntry(index, buf, len, from);
    return;
  }
  switch (e->state) {
    case STATE_IDLE:
    case STATE_WAIT_CONTROL:
    case STATE_VTL_AUTH:
      break;  // nothing is expected here: the datagram is dropped
    case STATE_PORT_INFO: {
      int8_t window = -1;
      int rv = ProcessPortInfo_Resp(sockInfo, e, buf, len, from, &window);
      PortInfoStep(e, rv, window);
      // The direct channel greeted the camera: the relay may be raced against it.
      if (rv == PORT_INFO_DONE) RacePortInfoAnswered(window, buf, len);
      break;
    }
    case STATE_HELLO: Expect(index, buf, len, from, HELLO_OP); break;
    case STATE_USE: Expect(index, buf, len, from, CONF_OP, FAIL_OP); break;
    case STATE_LOGIN: Expect(index, buf, len, from, CHALLENGE_OP); break;
    case STATE_DIGEST: {
      const int rv = Expect(index, buf, len, from, LOGIN_OK_OP, LOGIN_FAIL_OP);
      // Logged in: the direct channel carries the window, a relay raced against it ends.
      if (e->inUse && (e->state == STATE_WAIT_CONTROL || e->state == STATE_PLAY)) RaceDirectLoggedIn(e);
      if (rv == P2P_MSG_NEED_CONTROL) ControlChannelStep(e);
      break;
    }
    case STATE_CONTROL: Expect(index, buf, len, from, CONF_OP); break;
    case STATE_PLAY: {
      int rv = ProcessP2PMsg(sockInfo, index, buf, len, from, CONF_OP);
      if (rv > 0) {
        RaceDirectLoggedIn(e);  // under fast connect this confirmation is the login
        PlayStep(e, buf, len);
      } else if (rv == P2P_MSG_UNEXPECTED_OP &&
                 ProcessP2PMsg(sockInfo, index, buf, len, from, LOGIN_FAIL_OP) == P2P_MSG_UNEXPECTED_OP) {
        PlayFailureStep(e, buf, len);
      }
      break;
    }
    case STATE_STOP:
      if (Expect(index, buf, len, from, CONTROL_CONF_OP) == P2P_MSG_PLAY) StopStep(e);
      break;
    case STATE_CLOSE: Expect(index, buf, len, from, CONTROL_CONF_OP); break;
    case STATE_KEEP_ALIVE: Expect(index, buf, len, from, KEEP_ALIVE_RESP_OP, CONTROL_NOTICE_OP); break;
    case STATE_STREAMING: HandleRtspRelayPacket(buf, len, e); break;
    case STATE_SET_3GPP_SETTINGS:
    case STATE_GET_3GPP_SETTINGS: Process3GPPSettingsAnswer(sockInfo, index, buf, len, from); break;
    case STATE_HT_RELAY_REQ: Expect(index, buf, len, from, HTTP_TUNNEL_REP_OP); break;
    default:
      LogCat(LOG_CAT_ERROR, "\n Err - StartP2Pc - Unknown sock state = %d\n", e->state);
  }
}
}  // namespace

void DispatchDatagram(int index, uint8_t* buf, int len, const sockaddr_in* from) {
  SockInfo* e = &sockInfo[index];
  bool media = Streaming(e->state);
  if (!media && e->linkKind == LINK_VIEWER) {
    static ViewerRequest req;
    memset(&req, 0, sizeof(req));
    int rv = ParseRxInternalMsg(&req, buf, len);
    if (rv == 0)
      ProcessRxInternalMsg(sockInfo, e, &req, buf, from);
    else
      LogMessage("\n parse failed, rv = %d\n", rv);
    return;
  }
  // Before anything is read from it: relay packets, the media-arrived pseudo packet and
  // control answers over the media channel included.
  if (!FromExpectedSender(e, from)) {
    // A camera that moved is followed once a check has shown the new source is it.
    if (media && from && PathCheckTake(e, buf, len, *from) == PATH_MOVED) return;
    CountDrop(PathOf(e), "sender", from);
    return;
  }
  // The camera's RTP or RTCP shows that the window's path carries media.
  if (media && IsRelayMedia(buf, len)) NoteMediaArrived(FindWindowNo(e, nullptr));
  if (!media) {
    // Tunnel channels carry packets the tunnel thread has already unscrambled.
    if (e->sockfd_type != SOCK_TYPE_HTTP_TUNNEL &&
        DecryptPkt(buf, static_cast<uint16_t>(len)) != 0) {
      if (e->state != STATE_PLAY) return;
      len = MakeMediaArrivedPacket(buf, len);
      if (len == 0) return;
    }
  }
  if (LogOn(LOG_CAT_P2P))  // the clock is read only for a line that is written
    LogMessage("\n StartP2Pc - sock = %p, state = 0x%x, time = %u s, sockfd = %d\n", static_cast<void*>(e),
               e->state, NowSeconds(), e->sockfd);
  DispatchByState(index, buf, len, from);
}
