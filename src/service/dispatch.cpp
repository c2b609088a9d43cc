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
#include "p2p/dialogue.h"
#include "p2p/media_liveness.h"
#include "p2p/p2p_msg.h"
#include "p2p/path_check.h"
#include "p2p/race.h"
#include "relay/relay.h"
#include "service/request.h"
#include "service/service.h"
#include "settings/settings_3gpp.h"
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

SockInfo* EntryOf(const DialogueInput& in) { return &sockInfo[in.index]; }

int NothingAwaited(const DialogueInput&, uint8_t) { return 0; }  // the datagram is dropped

int PortInfoAnswered(const DialogueInput& in, uint8_t) {
  SockInfo* e = EntryOf(in);
  int8_t window = -1;
  const int rv = ProcessPortInfo_Resp(sockInfo, e, in.buf, in.len, in.from, &window);
  PortInfoStep(e, rv, window);
  // The direct channel greeted the camera: the relay may be raced against it.
  if (rv == PORT_INFO_DONE) RacePortInfoAnswered(window, in.buf, in.len);
  return rv;
}

// Channel 1 logged in and waits for its control channel, which the main loop opens.
int LoginAnswered(const DialogueInput& in, uint8_t op) {
  const int rv = DirectAnswer(in, op);
  if (rv == P2P_MSG_NEED_CONTROL) ControlChannelStep(EntryOf(in));
  return rv;
}

// The play confirmed (or media seen) goes on into the play reply; an answer that is
// neither the confirmation nor a login refusal fails the play.
int PlayAnswered(const DialogueInput& in, uint8_t op) {
  const int rv = DirectAnswer(in, op);
  if (op == CONF_OP && rv > 0) PlayStep(EntryOf(in), in.buf, in.len);
  if (op == LOGIN_FAIL_OP && rv == P2P_MSG_UNEXPECTED_OP) PlayFailureStep(EntryOf(in), in.buf, in.len);
  return rv;
}

int StopAnswered(const DialogueInput& in, uint8_t op) {
  const int rv = DirectAnswer(in, op);
  if (rv == P2P_MSG_PLAY) StopStep(EntryOf(in));
  return rv;
}

int StreamingDatagram(const DialogueInput& in, uint8_t) {
  HandleRtspRelayPacket(in.buf, in.len, EntryOf(in));
  return 0;
}

// The relay request's answer, accepted as a P2P message, goes to the relay, which reads
// it as a relay record (a field the datagram does not hold whole reads as zero).
int RelayAnswered(const DialogueInput& in, uint8_t op) {
  const int rv = DirectAnswer(in, op);
  if (rv != P2P_MSG_RELAY_ANSWER) return rv;
  return ProcessHttpTunnelRep(EntryOf(in), in.buf, in.len);
}

int SettingsAnswered(const DialogueInput& in, uint8_t) {
  return Process3GPPSettingsAnswer(sockInfo, in.index, in.buf, in.len, in.from);
}

// The main loop's own rows, run in front of the direct channel's dialogue
// (p2p/dialogue.h): the states whose handlers go on into its steps or lie above p2p.
constexpr DialogueRow kMainLoop[] = {
    {STATE_IDLE, 0, 0, NothingAwaited},
    {STATE_WAIT_CONTROL, 0, 0, NothingAwaited},
    {STATE_VTL_AUTH, 0, 0, NothingAwaited},
    {STATE_PORT_INFO, 0, 0, PortInfoAnswered},
    {STATE_DIGEST, LOGIN_OK_OP, LOGIN_FAIL_OP, LoginAnswered},
    {STATE_PLAY, CONF_OP, LOGIN_FAIL_OP, PlayAnswered},
    {STATE_STOP, CONTROL_CONF_OP, 0, StopAnswered},
    {STATE_STREAMING, 0, 0, StreamingDatagram},
    {STATE_SET_3GPP_SETTINGS, 0, 0, SettingsAnswered},
    {STATE_GET_3GPP_SETTINGS, 0, 0, SettingsAnswered},
    // The relay request's answer is a P2P message whether it came over UDP or the tunnel.
    {STATE_HT_RELAY_REQ, HTTP_TUNNEL_REP_OP, 0, RelayAnswered},
};

void DispatchByState(int index, uint8_t* buf, int len, const sockaddr_in* from) {
  SockInfo* e = &sockInfo[index];
  if (IsTunnel(e) && e->state != STATE_HT_RELAY_REQ) {
    DispatchTunnelEntry(index, buf, len, from);
    return;
  }
  const DialogueInput in = {index, buf, len, from};
  if (RunDialogue({MainLoopDialogue(), DirectDialogue()}, e->state, in) == DIALOGUE_NO_ROW)
    LogCat(LOG_CAT_ERROR, "\n Err - StartP2Pc - Unknown sock state = %d\n", e->state);
}
}  // namespace

DialogueTable MainLoopDialogue() { return kMainLoop; }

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
