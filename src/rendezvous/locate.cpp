// Which rendezvous server holds the freshest registration of a camera.
#include <arpa/inet.h>
#include <cstring>

#include "core/clock.h"
#include "core/drops.h"
#include "core/log.h"
#include "core/packet.h"
#include "core/timeouts.h"
#include "platform/random.h"
#include "rendezvous/answers.h"
#include "rendezvous/query_step.h"
#include "rendezvous/rendezvous.h"
#include "rendezvous/rendezvous_io.h"
#include "wire/byte_reader.h"
#include "wire/byte_writer.h"

namespace {
constexpr int LOCATE_PASSES = 2;

// The location reply, after its P2P header:
//
//   6        9             13    16               20    24    25      26      27     28
//   +--------+-------------+-----+----------------+-----+-----+-------+-------+------+----------+
//   | cam_id | cam IP (NO) | ... | update (LE 32) | ... | nat | model | flags | fver | trailer  |
//   +--------+-------------+-----+----------------+-----+-----+-------+-------+------+----------+
struct LocateReply {
  P2PHeader h;
  uint8_t camId[3];
  uint32_t camIpNet;
  uint32_t update;
  uint8_t nat, model, flags, fver;
};

static_assert(LOCATE_REPLY_MIN_LEN == P2P_HEADER_LEN + 3 + 4 + 3 + 4 + 4 + 4 + 2, "the trailer follows the last field");

// False when the clear reply of n bytes is too short for its fields and trailer.
bool ReadLocateReply(const uint8_t* r, int n, LocateReply* out) {
  ByteReader c(r, n > 0 ? static_cast<size_t>(n) : 0);
  c.Bytes(&out->h, sizeof out->h);
  c.Bytes(out->camId, sizeof out->camId);
  c.Bytes(&out->camIpNet, sizeof out->camIpNet);
  c.Skip(3);
  out->update = c.U32le();
  c.Skip(4);
  out->nat = c.U8();
  out->model = c.U8();
  out->flags = c.U8();
  out->fver = c.U8();
  c.Skip(2);  // pad and checksum
  return c.Ok();
}

void BuildQuery(uint8_t* q, const uint8_t* cam_id, uint8_t seqno) {
  ByteWriter w(q, LOCATE_CAM_REQ_LEN);
  // The location query is the one request of version 2.
  WriteP2PHeader(w, {DrawPacketKey(), LOCATE_CAM_REQ_LEN, seqno, LOCATE_CAM_REQ_OP, 2, P2PC_MAGIC_ID});
  w.Bytes(cam_id, 3);
  w.Zeros(w.Remaining());
  EncryptPkt(q, LOCATE_CAM_REQ_LEN);
}

// Where from stands in the asked set, or -1.
int AskedIndex(const AskedServers& asked, const sockaddr_in& from) {
  for (int i = 0; i < asked.count; i++)
    if (SameEndpoint(asked.to[i], from)) return i;
  return -1;
}

}  // namespace

LocateVerdict TakeLocateReply(uint8_t* r, int n, const sockaddr_in& from, const AskedServers& asked,
                              uint8_t seqno, const uint8_t* cam_id, LocateChoice* choice, CamLocation* result) {
  if (!AskedIncludes(asked, from)) {
    CountDrop(DROP_RENDEZVOUS, "camera location: not an asked server and port", &from);
    return LOCATE_DROPPED;
  }
  if (n < LOCATE_REPLY_MIN_LEN || n > LOCATE_CAM_REQ_LEN) {
    CountDrop(DROP_RENDEZVOUS, "camera location: length", &from);
    return LOCATE_DROPPED;
  }
  if (DecryptPkt(r, static_cast<uint16_t>(n)) != 0) {
    CountDrop(DROP_RENDEZVOUS, "camera location: checksum", &from);
    return LOCATE_DROPPED;
  }
  LocateReply reply;
  if (!ReadLocateReply(r, n, &reply) || reply.h.op != LOCATE_CAM_RESP_OP || reply.h.seqno != seqno) {
    CountDrop(DROP_RENDEZVOUS, "camera location: not the reply to the query", &from);
    return LOCATE_DROPPED;
  }
  const uint32_t sender = from.sin_addr.s_addr;
  LogCat(LOG_CAT_P2P, "\n LocateCamID, from ip = 0x%x", ntohl(sender));
  p2pd_reachable = 3;
  if (memcmp(reply.camId, cam_id, 3) != 0) return LOCATE_ANSWERED;  // about another camera
  const uint32_t camIp = reply.camIpNet;
  const uint8_t* id = reply.camId;
  static const uint8_t noCam[3] = {};
  if (camIp == 0 || memcmp(id, noCam, 3) == 0) {
    LogCat(LOG_CAT_REGISTRY, "\n (U) Cam ID = %02x-%02x-%02x NOT registered on me 0x%x\n", cam_id[0], cam_id[1], cam_id[2],
           ntohl(sender));
    return LOCATE_ANSWERED;
  }
  const uint32_t update = reply.update;
  if (choice->found && update >= choice->update) return LOCATE_ANSWERED;  // equal times keep the earlier reply
  result->nat_type = reply.nat;
  result->modelID = reply.model;
  result->upnp = reply.flags & 1;
  result->function_version = reply.fver;
  *choice = LocateChoice{true, sender, from.sin_port, update};
  LogCat(LOG_CAT_REGISTRY,
         "\n (U) Cam ID = %02x-%02x-%02x, nat_type = %d, cam_ip = 0x%x, update time = %lu. On me 0x%x, modelID = %d, "
         "upnp = %d, function_version = 0x%x\n",
         id[0], id[1], id[2], reply.nat, ntohl(camIp), static_cast<unsigned long>(update), ntohl(sender), reply.model,
         result->upnp, reply.fver);
  return LOCATE_CANDIDATE;
}

namespace {
int Finish(LocateStep* s, int8_t rv) { return FinishQueryStep(s, rv); }

// Sends the query of the current pass to every server on the pass's port.
// QUERY_STEP_PENDING, or the result when the query ends here.
int SendPass(LocateStep* s) {
  const uint16_t port = p2pd_listen_port[s->pass];
  s->asked = AskedServers{};  // a pass hears only the servers it asked, on its own port
  memset(s->heard, 0, sizeof(s->heard));
  s->heardCount = 0;
  const int count = p2pd_ip_count;
  for (int i = 0; i < count && i < P2PD_MAX; i++) {
    const uint32_t ip = p2pd_ip[i];
    if (ip == 0 || port == 0) {
      LogMessage("\n p2pd_ip[%d] = 0x%x or port = %d, port_trying_cnt = %d\n", i, ip, port, s->pass);
      continue;
    }
    const sockaddr_in to = MakeAddr(ip, htons(port));
    if (SockSendTo(s->sock, s->query, LOCATE_CAM_REQ_LEN, &to) == LOCATE_CAM_REQ_LEN) {
      AskedAdd(&s->asked, to);
      continue;
    }
    const int err = SockLastError();
    LogCat(LOG_CAT_STOP, "\n Err - LocateP2PdForSpecificCamID 1 send failed! p2pd = 0x%x:%d, windows error code = %d\n",
           ntohl(ip), port, err);
    if (err == WSAEHOSTUNREACH) {
      LogMessage("\n WSAEHOSTUNREACH\n");
      return Finish(s, LOCATE_ERR_NO_SERVER);
    }
  }
  if (s->asked.count == 0) {
    LogMessage("\n sentOneOk = FALSE!! p2pd_ip_count = %d, max_p2pd_port_cnt = %d\n", count, 2);
    return Finish(s, LOCATE_ERR_NOT_SENT);
  }
  const int64_t now = NowMs();
  s->passEnd = now + RendezvousWaitMs(LOCATE_PASS_MAX_MS);
  s->quietUntil = now + RendezvousWaitMs(LOCATE_SILENCE_MS);
  return QUERY_STEP_PENDING;
}

// A pass is over: the freshest registration wins, or the next pass starts.
void EndPass(LocateStep* s) {
  if (s->choice.found) {
    if (s->choice.update > LOCATE_MAX_UPDATE_TIME) {
      Finish(s, LOCATE_STALE);
      return;
    }
    s->result.p2pdIp = s->choice.ip;
    s->result.p2pdPort = s->choice.port;
    s->result.updateTime = s->choice.update;
    Finish(s, LOCATE_OK);
    return;
  }
  if (s->two_ports && ++s->pass < LOCATE_PASSES && SendPass(s) == QUERY_STEP_PENDING) return;
  if (!s->done) Finish(s, s->answered ? LOCATE_NOT_REGISTERED : LOCATE_NO_ANSWER);
}
}  // namespace

int LocateStepStart(LocateStep* s, const uint8_t* cam_id, int two_ports, SOCKET sock) {
  *s = LocateStep{};
  memcpy(s->cam_id, cam_id, 3);
  s->two_ports = two_ports;
  if (p2pd_ip_count == 0) return Finish(s, LOCATE_ERR_NO_SERVER);
  s->own = sock == 0;
  if (s->own) {
    sock = SockUdp();
    if (sock == INVALID_SOCKET) return Finish(s, LOCATE_ERR_NO_SERVER);
    if (SockBind(sock, INADDR_ANY, 0) != 0)
      LogCat(LOG_CAT_ERROR, "\n Err - we bind socket error during LocateP2PdForSpecificCamID, err = %d\n", SockLastError());
  } else {
    DrainQueued(sock);  // what came before this query is no answer to it
  }
  s->sock = sock;
  s->seqno = static_cast<uint8_t>(RandomU8() + 1);
  BuildQuery(s->query, cam_id, s->seqno);
  return SendPass(s);
}

// Each answer restarts the silence wait; once every server asked has answered (each
// sends one answer to a query) nothing that could still come would change the choice.
// Other datagrams are dropped and leave the silence wait as it was.
void LocateStepTake(LocateStep* s, uint8_t* r, int n, const sockaddr_in& from) {
  if (s->done || n <= 0) return;
  if (TakeLocateReply(r, n, from, s->asked, s->seqno, s->cam_id, &s->choice, &s->result) == LOCATE_DROPPED) return;
  s->answered = true;
  const int at = AskedIndex(s->asked, from);  // an answer always comes from the set
  if (at >= 0 && !s->heard[at]) {
    s->heard[at] = true;
    if (++s->heardCount == s->asked.count) {
      EndPass(s);
      return;
    }
  }
  s->quietUntil = NowMs() + RendezvousWaitMs(LOCATE_SILENCE_MS);
}

int64_t LocateStepDeadline(const LocateStep& s) { return s.quietUntil < s.passEnd ? s.quietUntil : s.passEnd; }

void LocateStepTick(LocateStep* s, int64_t now) {
  if (!s->done && now >= LocateStepDeadline(*s)) EndPass(s);
}

void LocateStepAbandon(LocateStep* s) {
  if (!s->done) Finish(s, LOCATE_NO_ANSWER);
}

int8_t LocateP2PdForSpecificCamID(const uint8_t* cam_id, CamLocation* result, int two_ports, SOCKET sock) {
  LocateStep s;
  LocateStepStart(&s, cam_id, two_ports, sock);
  const SOCKET fd = s.sock;
  while (!s.done) {
    const int64_t now = NowMs();
    const int64_t end = LocateStepDeadline(s);
    if (now >= end) {
      LocateStepTick(&s, now);
      continue;
    }
    if (WaitReadable(fd, static_cast<uint32_t>(end - now)) != 1) continue;  // a failed wait is repeated
    uint8_t r[LOCATE_CAM_REQ_LEN];
    sockaddr_in from{};
    int fromLen = sizeof(from);
    const int n = SockRecvFrom(fd, r, sizeof(r), &from, &fromLen);
    LocateStepTake(&s, r, n, from);
  }
  *result = s.result;
  return s.rv;
}
