// The main thread's packets on the tunnel thread: create a tunnel, register the control
// channel, carry a P2P packet into the tunnel. Tunnel thread only.
#include <arpa/inet.h>

#include <cstring>
#include <mutex>

#include "core/drops.h"
#include "core/log.h"
#include "core/packet.h"
#include "core/relay_packet.h"
#include "platform/system.h"
#include "rendezvous/port_info.h"
#include "transport/relay_record.h"
#include "transport/tunnel.h"
#include "transport/tunnel_list.h"
#include "transport/tunnel_pkt.h"
#include "transport/tunnel_thread.h"
#include "transport/tunnel_thread_open.h"

namespace {
constexpr int CREATE_MIN_P2P = 20;     // up to the relay port
constexpr int PORT_INFO_MIN_P2P = PORT_INFO_RESP_MIN_LEN;  // up to the channel identity and a trailer
constexpr int MIN_P2P = 6;             // a P2P header
constexpr int MIN_RTSP_DATA = 4;       // RTSP_DATA_OP: a relay header (an acknowledgement is no more)

enum class Rule { ByChannel, Control, Media };

int Drop(const char* why, const sockaddr_in* from) {
  CountDrop(DROP_TUNNEL, why, from);
  return -1;
}

// A packet the service scrambles goes out with a key other than 0x99 (see DrawPacketKey).
void Scramble(uint8_t* p, int len) {
  if (p[PKT_KEY] == CONTROL_OVER_MEDIA_MARKER) SetP2PKey(p, DrawPacketKey());
  EncryptPkt(p, static_cast<uint16_t>(len));
}

int Create(SOCKET sock, const TunnelThreadHeader& hdr, uint8_t* p, int n, const sockaddr_in* from) {
  RelayRecord r;
  ReadRelayRecord(p, n, &r);
  static const uint8_t noCam[3] = {};
  if (memcmp(r.camId, noCam, 3) == 0) {
    LogCat(LOG_CAT_ERROR | LOG_CAT_RELAY, "\n Err - ProcessP2PcMainThreadPackets p->cam_id is NULL!!!\n");
    // The refusal echoes the request's P2P part, as far as the datagram holds it.
    uint8_t echo[TT_CREATE_P2P_LEN];
    ByteReader(p, static_cast<size_t>(n)).BytesUpTo(echo, sizeof echo);
    return RefuseTunnelCreate(sock, echo, from);
  }
  // The open goes on in the thread's loop; the entry is answered when it ends.
  return StartTunnelCreate(sock, hdr.tunnelID, p, n, from);
}

// Whether from may speak for t: its media entry, its registered control entry, or (a
// control registration) any tunnel entry of the service while none is registered.
bool FromTunnelEntry(const Tunnel* t, const TunnelThreadHeader& hdr, const sockaddr_in* from) {
  if (SameEndpoint(*from, t->mediaAddr)) return true;
  if (t->controlSock != 0) return SameEndpoint(*from, t->controlAddr);
  return hdr.op == PORT_INFO_REQ_OP && hdr.chType == CH_CONTROL;
}

Rule RuleOf(uint8_t op, bool* known) {
  *known = true;
  switch (op) {
    case PORT_INFO_REQ_OP:
    case RTSP_DATA_OP:
    case HELLO_OP: case USE_OP: case LOGIN_OP: case DIGEST_OP: case CONTROL_OP: case TRY_OP:
      return Rule::ByChannel;
    case STOP_OP: case KEEP_ALIVE_REQ_OP: case CAM_CONTROL_OP: case CLOSE_OP:
      return Rule::Control;
    case HTTP_TUNNEL_REQ_OP:
      return Rule::Media;
    default:
      *known = false;
      return Rule::Media;
  }
}
}  // namespace

int ProcessP2PcMainThreadPackets(SOCKET sock, uint8_t* packet, int length, const sockaddr_in* from) {
  if (!packet) {
    LogMessage("\n recvd == null\n");
    return -1;
  }
  if (!from || !IsTunnelEntryAddress(*from)) return Drop("sender", from);
  TunnelThreadHeader hdr;
  const int read = ReadTunnelThreadHeader(packet, length > 0 ? static_cast<size_t>(length) : 0, &hdr);
  const int least = read != TTH_SHORT && hdr.op == RTSP_DATA_OP ? MIN_RTSP_DATA : MIN_P2P;
  if (length < TUNNEL_THREAD_HEADER_LEN + least || length > TT_PKT_MAX) return Drop("length", from);
  if (read == TTH_NOT_TUNNEL_THREAD) {
    LogMessage("\n phdr->id != P2PC_TUNNEL_THREAD_ID\n");
    return Drop("id", from);
  }
  uint8_t* p = packet + TUNNEL_THREAD_HEADER_LEN;
  const int n = length - TUNNEL_THREAD_HEADER_LEN;
  const uint8_t op = hdr.op;
  const uint8_t ch = hdr.chType;
  const uint32_t id = hdr.tunnelID;

  Tunnel* t;
  {
    std::lock_guard<std::mutex> lock(ServiceMutex());
    t = FindTunnel(id);
  }
  if (op == TT_CREATE_OP) {
    if (n < CREATE_MIN_P2P) return Drop("length", from);
    return Create(sock, hdr, p, n, from);
  }
  if (!t) {
    LogCat(LOG_CAT_ERROR | LOG_CAT_RELAY, "\n Err - ProcessP2PcMainThreadPackets tunnel == NULL!, op = 0x%x, tunnelID = 0x%x\n", op, id);
    return -3;
  }
  // The tunnel is only ever freed by this thread, so t stays valid without the mutex.
  if (!FromTunnelEntry(t, hdr, from)) return Drop("not the tunnel's entry", from);
  const bool marked = StartsWithControlMarker(p, static_cast<size_t>(n));
  if (ch == 1 && !marked) t->sockinfo_op = op;
  if (ch == 1) LogCat(LOG_CAT_RELAY, "\n tunnel->sockinfo_op = 0x%x\n", t->sockinfo_op);
  LogCat(LOG_CAT_RELAY, "\n P2Pc --> 0x%x op, tunnel = %p, ch_type = %d\n", op, static_cast<void*>(t), ch);

  if (op == TUNNEL_CONNECT_REQ_OP) {
    t->fc = hdr.fc;
    Scramble(p, n);
    tunnel_write_connect_data(t, p, n);
    return 0;
  }
  if (op == PORT_INFO_REQ_OP) {
    if (n < PORT_INFO_MIN_P2P) return Drop("length", from);
    if (ch == 2) {
      std::lock_guard<std::mutex> lock(ServiceMutex());
      t->controlSock = sock;
      t->controlAddr = *from;
    } else {
      std::lock_guard<std::mutex> lock(ServiceMutex());
      PortInfo info;
      ReadPortInfo(p, n, &info);  // n is long enough for it
      memcpy(t->camid, info.camId, 3);
      memcpy(t->mediaVtlId, info.vtlId, 4);
      t->fc = hdr.fc;
    }
  }
  bool known;
  const Rule rule = RuleOf(op, &known);
  if (!known) LogCat(LOG_CAT_ERROR | LOG_CAT_RELAY, "\n Err - ProcessP2PcMainThreadPackets - Unknown op 0x%x", p[PKT_OP]);

  // The CLOSE_OP's answer echoes it in clear (behind its marker on the media channel, so
  // that the answer carries the close's own identity).
  uint8_t conf[TT_NOTICE_LEN] = {};
  if (op == CLOSE_OP) {
    const int skip = ch == 1 && marked && n > CONTROL_OVER_MEDIA_MARKER_LEN ? CONTROL_OVER_MEDIA_MARKER_LEN : 0;
    const int m = n - skip;
    memcpy(conf, p + skip, m < TT_NOTICE_LEN ? static_cast<size_t>(m) : TT_NOTICE_LEN);
  }

  if (op == RTSP_DATA_OP) {
    LogMessage("\n p2pc --> tunnel RTSP_DATA_OP\n");
  } else if (rule == Rule::Control && ch == 1) {
    if (n < CONTROL_OVER_MEDIA_MARKER_LEN + MIN_P2P) return Drop("length", from);
    Scramble(p + CONTROL_OVER_MEDIA_MARKER_LEN, n - CONTROL_OVER_MEDIA_MARKER_LEN);
  } else {
    Scramble(p, n);
  }
  int code;
  if (ch == 1 && t->fc == 1)
    code = REQ_MEDIA_DATA;
  else if (rule == Rule::ByChannel)
    code = ch == 2 ? REQ_CONTROL_DATA : REQ_MEDIA_DATA;
  else
    code = rule == Rule::Control ? REQ_CONTROL_DATA : REQ_MEDIA_DATA;
  tunnel_write_request(t, code, p, n);

  if (op == CLOSE_OP) {
    SetP2POp(conf, CONTROL_CONF_OP);
    SetP2PMagic(conf, TUNNEL_THREAD_MAGIC_ID);
    LogMessage("\n ProcessP2PcMainThreadPackets send to 0x%x, port = %d\n", ntohl(from->sin_addr.s_addr),
               ntohs(from->sin_port));
    if (SockSendTo(sock, conf, TT_NOTICE_LEN, from) != TT_NOTICE_LEN)
      LogMessage("\n ProcessP2PcMainThreadPackets failed , error = %d\n", SockLastError());
  }
  return 0;
}

int MakeNormalTunnelThreadPkt(uint8_t* buffer, uint8_t txOP, const uint8_t* cam_id, const uint8_t* vtl_id,
                              const uint8_t* media_id) {
  if (!buffer) return -1;
  uint8_t cam[3] = {}, vtl[4] = {}, media[4] = {};
  if (cam_id) memcpy(cam, cam_id, 3);
  if (vtl_id) memcpy(vtl, vtl_id, 4);
  if (media_id) memcpy(media, media_id, 4);
  TunnelThreadHeader h;  // only the op changes: the rest is the caller's
  ReadTunnelThreadHeader(buffer, TUNNEL_THREAD_HEADER_LEN, &h);
  h.op = txOP;
  WriteTunnelThreadHeader(buffer, TUNNEL_THREAD_HEADER_LEN, h);
  const bool withMedia = (txOP >= STOP_OP && txOP <= KEEP_ALIVE_REQ_OP) || txOP == 128 || txOP == 130;
  const bool shortForm = txOP == HELLO_OP || txOP == USE_OP || txOP == LOGIN_OP || txOP == DIGEST_OP ||
                         txOP == CONTROL_OP || txOP == 110 || txOP == TRY_OP;
  if (!withMedia && !shortForm) {
    LogCat(LOG_CAT_ERROR | LOG_CAT_RELAY, "\n MakeNormalTunnelThreadPkt - Unknown txOP = %d\n", txOP);
    return 0;
  }
  uint8_t* p = buffer + TUNNEL_THREAD_HEADER_LEN;
  P2PHeader was;
  ByteReader r(p, P2P_HEADER_LEN);
  r.Bytes(&was, sizeof was);
  P2PPacket q = {};
  q.h = {DrawPacketKey(), SHORT_REQ_LEN, was.seqno, txOP, 1, P2PC_MAGIC_ID};  // the seqno stays
  memcpy(q.camId, cam, 3);
  memcpy(q.vtlId, vtl, 4);
  if (withMedia) memcpy(q.body, media, 4);
  ByteWriter w(p, SHORT_REQ_LEN);
  WriteP2PPacket(w, q);
  return 0;
}
