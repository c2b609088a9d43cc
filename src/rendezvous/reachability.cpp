// Which rendezvous ports answer from this network: one public-address query to every
// server on every port, and the answers of the next two seconds.
#include <arpa/inet.h>
#include <cstdio>

#include "core/clock.h"
#include "core/drops.h"
#include "core/log.h"
#include "core/packet.h"
#include "core/timeouts.h"
#include "platform/random.h"
#include "rendezvous/answers.h"
#include "rendezvous/rendezvous.h"
#include "rendezvous/rendezvous_io.h"

namespace {
constexpr int RX_BUF = 2048;
}  // namespace

bool TakeReachAnswer(uint8_t* buf, int len, const sockaddr_in& from, const AskedServers& asked, uint8_t seqno,
                     ReachTally* tally) {
  // Per server and per port: an answer for a port is heard from that port only.
  if (!AskedIncludes(asked, from)) {
    CountDrop(DROP_RENDEZVOUS, "reachability: not an asked server and port", &from);
    return false;
  }
  if (!IsWanInfoReply(buf, len, seqno)) {
    CountDrop(DROP_RENDEZVOUS, "reachability: not the reply to the query", &from);
    return false;
  }
  const uint16_t port = ntohs(from.sin_port);
  for (int i = 0; i < tally->count; i++)
    if (tally->ports[i] == port) return true;
  if (tally->count < P2PD_PORT_CNT) tally->ports[tally->count++] = port;
  return true;
}

int ConnectionBetweenP2PcAndP2PdCheck() {
  const uint8_t seqno = static_cast<uint8_t>(RandomU8() + 1);
  SOCKET sock = SockUdp();
  if (sock == INVALID_SOCKET) return REACH_NONE;
  if (SockSetNonBlocking(sock, true) != 0) {
    printf("\n set udp socket to non-blocking failed, error = %d\n", SockLastError());
    SockClose(sock);
    return REACH_NONBLOCK_FAILED;
  }
  uint8_t query[WAN_INFO_REQ_LEN];
  BuildWanInfoQuery(query, seqno);
  AskedServers asked{};
  for (int i = 0; i < P2PD_MAX; i++) {
    const uint32_t ip = p2pd_ip[i];
    // An empty slot has no server to ask: a query to address 0 would only fail.
    if (ip == 0) {
      LogCat(LOG_CAT_P2P, "\n ConnectionBetweenP2PcAndP2PdCheck - P2Pd[%d] is empty, not asked\n", i);
      continue;
    }
    for (uint16_t port : p2pd_listen_port) {
      sockaddr_in to = MakeAddr(ip, htons(port));
      if (SockSendTo(sock, query, WAN_INFO_REQ_LEN, &to) != WAN_INFO_REQ_LEN)
        printf("\n Err - ConnectionBetweenP2PcAndP2PdCheck - failed to send query to 0x%x:%d\n", ntohl(ip), port);
      else
        AskedAdd(&asked, to);
    }
  }
  fflush(stdout);

  ReachTally tally{};
  // A fixed deadline: no datagram, answer or not, lengthens the check.
  const int64_t deadline = NowMs() + RendezvousWaitMs(REACHABILITY_WAIT_MS);
  while (tally.count < P2PD_PORT_CNT) {
    const int64_t left = deadline - NowMs();
    if (left < 0) break;
    // Sleeping in the wait instead of spinning on the non-blocking socket.
    WaitReadable(sock, static_cast<uint32_t>(left));
    uint8_t buf[RX_BUF];
    sockaddr_in from{};
    int fromLen = sizeof(from);
    int n = SockRecvFrom(sock, buf, RX_BUF, &from, &fromLen);
    if (n < 0) {
      int err = SockLastError();
      if (err != WSAEWOULDBLOCK)
        LogMessage("\n ConnectionBetweenP2PcAndP2PdCheck - Err, bytesRecvd = %d, error = %d\n", n, err);
      continue;
    }
    TakeReachAnswer(buf, n, from, asked, seqno, &tally);
  }
  SockClose(sock);

  if (tally.count == 0) {
    LogCat(LOG_CAT_RELAY, "\n No available port can be used!!!!\n");
    return REACH_NONE;
  }
  for (int i = 0; i < tally.count; i++) available_ports[i] = tally.ports[i];
  available_port_cnt = static_cast<uint8_t>(tally.count);
  p2pd_reachable = 3;
  if (LogOn(LOG_CAT_RELAY)) {
    LogMessage("\n available port cnt = %d, port =", tally.count);
    for (int i = 0; i < tally.count; i++) LogMessage(" %d", tally.ports[i]);
  }
  return REACH_OK;
}
