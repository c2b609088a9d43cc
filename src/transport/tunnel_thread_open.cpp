#include "transport/tunnel_thread_open.h"

#include <cstring>
#include <mutex>

#include "core/clock.h"
#include "core/log.h"
#include "core/packet.h"
#include "platform/system.h"
#include "transport/relay_record.h"
#include "transport/tunnel_list.h"
#include "transport/tunnel_opening.h"
#include "transport/tunnel_pkt.h"
#include "transport/tunnel_thread.h"

namespace {
// One creation request whose tunnel is opening, with what its answer needs.
struct PendingCreate {
  bool used;
  TunnelOpening open;
  SOCKET sock;
  sockaddr_in from;
  uint32_t tunnelID;
  uint8_t p2p[TT_CREATE_P2P_LEN];
};

PendingCreate pending[TUNNEL_OPENS_MAX];

// The answer to a creation request: its P2P part echoed with op and the thread's magic;
// what the send returned.
int SendCreateNotice(SOCKET sock, const uint8_t* p, const sockaddr_in* to, uint8_t op) {
  uint8_t answer[TT_NOTICE_LEN] = {};
  memcpy(answer, p, TT_CREATE_P2P_LEN);
  SetP2POp(answer, op);
  SetP2PMagic(answer, TUNNEL_THREAD_MAGIC_ID);
  return SockSendTo(sock, answer, TT_NOTICE_LEN, to);
}

// The tunnel is open: listed, given to the entry that asked and announced to it.
void Created(PendingCreate* c) {
  Tunnel* t = c->open.tunnel;
  const uint8_t* p = c->p2p;
  RelayRecord r;
  ReadRelayRecord(p, TT_CREATE_P2P_LEN, &r);
  tunnel_open_list(t);
  LogCat(LOG_CAT_RELAY, "\n OOO newly create tunnel = %p, p->camid = 0x%x 0x%x 0x%x, time = %u s\n", static_cast<void*>(t),
         r.camId[0], r.camId[1], r.camId[2], NowSeconds());
  {
    std::lock_guard<std::mutex> lock(ServiceMutex());
    // The entry gave up while the tunnel opened (it waits less than a connect may take)
    // and is gone: nobody would own the tunnel, so it is released at once.
    if (!IsTunnelEntryAddress(c->from)) {
      ReleaseTunnel(t);
      LogCat(LOG_CAT_RELAY, "\n tunnel %p created for an entry that is gone, released\n", static_cast<void*>(t));
      return;
    }
    memcpy(t->camid, r.camId, 3);
    memcpy(t->mediaVtlId, r.vtlId, 4);
    t->mediaSock = c->sock;
    t->mediaAddr = c->from;
    t->sockinfo_op = TT_CREATE_OP;
    t->tunnelID = c->tunnelID;
  }
  const int sent = SendCreateNotice(c->sock, p, &c->from, HTTP_TUNNEL_CREATED_OP);
  if (sent != TT_NOTICE_LEN)
    LogCat(LOG_CAT_ERROR, "\n Err - send back created tunnel error!!! sent %d bytes, we expect %d bytes\n", sent, TT_NOTICE_LEN);
}

void Ended(PendingCreate* c, int result) {
  if (result > 0) {
    Created(c);
  } else {
    tunnel_open_failed(c->open.tunnel);
    RefuseTunnelCreate(c->sock, c->p2p, &c->from);
  }
  c->used = false;
}
}  // namespace

int RefuseTunnelCreate(SOCKET sock, const uint8_t* p, const sockaddr_in* from) {
  RelayRecord r;
  ReadRelayRecord(p, TT_CREATE_P2P_LEN, &r);
  LogCat(LOG_CAT_RELAY, "\n tunnel camID = 0x%x 0x%x 0x%x\n", r.camId[0], r.camId[1], r.camId[2]);
  SendCreateNotice(sock, p, from, HTTP_TUNNEL_CREATE_FAIL_OP);
  return -2;
}

int StartTunnelCreate(SOCKET sock, uint32_t tunnelID, const uint8_t* p, int n, const sockaddr_in* from) {
  uint8_t p2p[TT_CREATE_P2P_LEN] = {};
  memcpy(p2p, p, n < TT_CREATE_P2P_LEN ? static_cast<size_t>(n) : TT_CREATE_P2P_LEN);
  PendingCreate* c = nullptr;
  for (PendingCreate& slot : pending)
    if (!slot.used) {
      c = &slot;
      break;
    }
  if (!c) {
    LogCat(LOG_CAT_ERROR | LOG_CAT_RELAY, "\n Err - %d tunnels are opening already\n", TUNNEL_OPENS_MAX);
    return RefuseTunnelCreate(sock, p2p, from);
  }
  if (!ProcessConnectTunnelReq(p2p, &c->open)) return RefuseTunnelCreate(sock, p2p, from);
  c->used = true;
  c->sock = sock;
  c->from = *from;
  c->tunnelID = tunnelID;
  memcpy(c->p2p, p2p, sizeof p2p);
  return 0;
}

int TunnelOpensUnderWay() {
  int count = 0;
  for (const PendingCreate& c : pending) count += c.used ? 1 : 0;
  return count;
}

void WatchTunnelOpens(ReadSet* set, long* timeoutUs) {
  const int64_t now = NowMs();
  for (const PendingCreate& c : pending) {
    if (!c.used) continue;
    bool connecting = false;
    const SOCKET s = tunnel_open_socket(&c.open, &connecting);
    if (connecting)
      ReadSetAddConnect(set, s);
    else if (s > 0)
      ReadSetAdd(set, s);
    const int64_t left = c.open.deadline - now;
    const long us = left <= 0 ? 0 : static_cast<long>(left) * 1000;
    if (us < *timeoutUs) *timeoutUs = us;
  }
}

void StepTunnelOpens(const ReadSet* set, bool waited) {
  for (PendingCreate& c : pending) {
    if (!c.used) continue;
    bool connecting = false;
    const SOCKET s = tunnel_open_socket(&c.open, &connecting);
    const bool ready =
        waited && s > 0 && (connecting ? ReadSetConnectDone(set, s) : ReadSetHas(set, s));
    const int r = tunnel_open_step(&c.open, ready);
    if (r != 0) Ended(&c, r);
  }
}
