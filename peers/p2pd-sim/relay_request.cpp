/*
 * Answers relay requests, which reach it by two routes: as datagrams through AnswerHttpTunnelReq
 * and as tunnel frames through OnTunnelFrame. Both build the answer with BuildHttpTunnelRep and
 * describe it for the log while it is still clear. The datagram route then goes through SendAnswer
 * and so gets the port's faults and delay; the tunnel route scrambles and sends at once.
 * StartTunnelServer must run before either, because it sets the options pointer both read.
 */
#include "relay_request.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "../shared/frames.h"
#include "../shared/tunnel_server.h"
#include "../shared/peer_packet.h"
#include "core/packet.h"
#include "replies.h"
#include "settings_link.h"
#include "sim_log.h"

namespace {

// Points to the caller's options rather than a copy, so they must live as long as requests are
// handled.
const SimOptions* g_tunnelOpts = nullptr;

// The text goes in as an argument, not as the format, so a percent sign in it is printed as it is.
void TunnelLine(const char* text) { SimEvent("%s", text); }

// " cam=ID9 vtl=HEX NAME=a.b.c.d:port" of a request or an answer (the same offsets).
void DescribeFields(const uint8_t* p, const char* name, char* out, size_t size) {
  char id[10], vtl[16], ip[20];
  PeerFormatCamId9(p + HTR_CAM_ID, id);
  PeerFormatHex(p + HTR_VTL_ID, 4, vtl, sizeof vtl);
  uint32_t addr;
  uint16_t port;
  // Copied with memcpy because these offsets need not be aligned for a 32-bit or 16-bit read.
  memcpy(&addr, p + HTR_SERVER_IP, 4);
  memcpy(&port, p + HTR_SERVER_PORT, 2);
  PeerFormatIp(addr, ip, sizeof ip);
  snprintf(out, size, " cam=%s vtl=%s %s=%s:%u", id, vtl, name, ip, ntohs(port));
}

const CameraRecord* CameraOf(const uint8_t* req) { return CameraTableFind(req + HTR_CAM_ID); }

// A data frame through the tunnel: a scrambled P2P packet. The relay request is
// answered, a settings read or write goes to the camera; the answer goes back through
// the same tunnel, as a media frame.
void OnTunnelFrame(ServedTunnel& t, uint8_t code, const uint8_t* payload, int len) {
  // DecryptPkt unscrambles in place and the payload is const, so the work is done on a copy.
  uint8_t pkt[TF_MAX_PAYLOAD];
  memcpy(pkt, payload, static_cast<size_t>(len));
  char name[8];
  if (len < 8 || DecryptPkt(pkt, static_cast<uint16_t>(len)) != 0) {
    SimEvent("rx tunnel=%08x frame=%s len=%d error=bad-checksum", t.id, TunnelCodeName(code, name, sizeof name), len);
    return;
  }
  // Settings opcodes with another magic do not match here; they fall through to the next check and
  // are logged as ignored.
  if ((pkt[PKT_OP] == SET_3GPP_SETTINGS_OP || pkt[PKT_OP] == GET_3GPP_SETTINGS_OP) && pkt[PKT_MAGIC] == P2PC_MAGIC_ID) {
    BrokerSettingsThroughTunnel(t, pkt, len);
    return;
  }
  char op[48];
  PeerFormatOp(pkt[PKT_OP], op, sizeof op);
  // The 22 bytes needed are 0..19, up to the end of the server port, plus pad and checksum.
  if (pkt[PKT_OP] != HTTP_TUNNEL_REQ_OP || len < HTTP_TUNNEL_REQ_MIN_LEN || pkt[PKT_MAGIC] != P2PC_MAGIC_ID) {
    SimEvent("rx tunnel=%08x frame=%s %s seq=%u len=%d magic=0x%02x ignored=1", t.id,
             TunnelCodeName(code, name, sizeof name), op, pkt[PKT_SEQNO], len, pkt[PKT_MAGIC]);
    return;
  }
  char fields[96];
  DescribeFields(pkt, "server", fields, sizeof fields);
  SimEvent("rx tunnel=%08x frame=%s %s seq=%u len=%d magic=0x%02x ver=%u%s", t.id,
           TunnelCodeName(code, name, sizeof name), op, pkt[PKT_SEQNO], len, pkt[PKT_MAGIC], pkt[PKT_VERSION], fields);

  uint8_t rep[HTTP_TUNNEL_REP_LEN];
  const char* answer = "";
  const int n = BuildHttpTunnelRep(pkt, CameraOf(pkt), *g_tunnelOpts, rep, &answer);
  char detail[160], repOp[48];
  // The log text must be made before PeerScramble, which makes the fields unreadable.
  DescribeHttpTunnelRep(rep, answer, detail, sizeof detail);
  PeerFormatOp(rep[PKT_OP], repOp, sizeof repOp);
  SimEvent("tx tunnel=%08x frame=media %s seq=%u len=%d magic=0x%02x%s", t.id, repOp, rep[PKT_SEQNO], n,
           rep[PKT_MAGIC], detail);
  PeerScramble(rep, n);
  TsSend(t, TF_MEDIA, rep, n);
}

}  // namespace

int BuildHttpTunnelRep(const uint8_t* req, const CameraRecord* cam, const SimOptions& opts, uint8_t* out,
                       const char** answer) {
  WriteHeader(out, HTTP_TUNNEL_REP_LEN, req[PKT_SEQNO], HTTP_TUNNEL_REP_OP);
  memcpy(out + HTR_VTL_ID, req + HTR_VTL_ID, 4);
  // An unregistered camera and --relay-answer's unregistered choice look the same to the service:
  // cam_id, function version and relay address stay zero from WriteHeader, and only vtl_id is
  // echoed.
  if (!cam || opts.relayAnswer == RELAY_ANSWER_UNREGISTERED) {
    *answer = "unregistered";
    return HTTP_TUNNEL_REP_LEN;
  }
  memcpy(out + HTR_CAM_ID, req + HTR_CAM_ID, 3);
  out[HTR_FVER] = cam->functionVersion;
  memcpy(out + HTR_SERVER_IP, &opts.relayIpNet, 4);
  // The address is kept in network order but the port in host order, so only the port is
  // converted. A relayPort of 0 gives the same "none" answer as RELAY_ANSWER_NONE.
  const uint16_t port = htons(opts.relayAnswer == RELAY_ANSWER_NONE ? 0 : opts.relayPort);
  memcpy(out + HTR_SERVER_PORT, &port, 2);
  *answer = port == 0 ? "none" : "relay";
  return HTTP_TUNNEL_REP_LEN;
}

void DescribeHttpTunnelRep(const uint8_t* rep, const char* answer, char* out, size_t size) {
  char fields[96];
  DescribeFields(rep, "relay", fields, sizeof fields);
  snprintf(out, size, "%s fver=0x%02x answer=%s", fields, rep[HTR_FVER], answer);
}

void AnswerHttpTunnelReq(const Rx& rx) {
  // Dropped without a message of its own; HandleDatagram has already logged the request and its
  // length.
  if (rx.len < HTTP_TUNNEL_REQ_MIN_LEN) return;
  uint8_t pkt[SIM_MAX_REPLY];
  const char* answer = "";
  const int len = BuildHttpTunnelRep(rx.pkt, CameraOf(rx.pkt), *g_tunnelOpts, pkt, &answer);
  char detail[160];
  DescribeHttpTunnelRep(pkt, answer, detail, sizeof detail);
  SendAnswer(*rx.on, rx.from, rx.pkt[PKT_OP], pkt, len, detail);
}

int StartTunnelServer(const SimOptions& opts) {
  // Set before the early return, since datagram requests are answered even when no tunnel server
  // is wanted.
  g_tunnelOpts = &opts;
  if (opts.tunnelPort == 0) return 0;
  TsSetLog(TunnelLine);
  TunnelHandlers h{};
  h.onFrame = OnTunnelFrame;
  if (TsStart(opts.addrNet, opts.tunnelPort, h, TsDefaultFaults()) != 0) {
    char ip[20];
    PeerFormatIp(opts.addrNet, ip, sizeof ip);
    SimError("cannot listen on TCP port %u on %s: %s", opts.tunnelPort, ip, strerror(errno));
    return -1;
  }
  return 0;
}
