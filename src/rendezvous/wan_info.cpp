// The public address and port of a socket, as the first answering rendezvous server
// sees them.
#include <arpa/inet.h>
#include <cstring>

#include "core/clock.h"
#include "core/drops.h"
#include "core/log.h"
#include "core/packet.h"
#include "rendezvous/answers.h"
#include "rendezvous/rendezvous.h"
#include "rendezvous/rendezvous_io.h"

namespace {
constexpr int OWN_SOCKET_MAX_WAITS = 3;
// With a caller's socket the wait rule has no limit while stray datagrams keep
// arriving; this bound keeps the main loop from being held for ever.
constexpr int CALLER_SOCKET_MAX_WAITS = 16;
constexpr uint32_t WAIT_MS = 1000;
constexpr int RX_BUF = 2048;
constexpr int SENDS_PER_SERVER = 2;
constexpr int WAN_IP_AT = 6;
constexpr int WAN_PORT_AT = 10;

// What a wait ended with.
enum WaitEnd { WAIT_QUIET, WAIT_ANSWER, WAIT_REFUSED };

// A wait lasts one second from its start. A datagram from an asked server that is not
// the answer ends it and a new, counted wait starts; a stranger's datagram is dropped
// and the same wait goes on to its end, so strangers neither use up nor stretch waits.
WaitEnd AwaitAnswer(SOCKET sock, bool own, const AskedServers& asked, int* waits, WanInfo* result) {
  for (;;) {
    ++*waits;
    if (*waits > (own ? OWN_SOCKET_MAX_WAITS : CALLER_SOCKET_MAX_WAITS)) return WAIT_REFUSED;
    const int64_t end = NowMs() + RendezvousWaitMs(WAIT_MS);
    WanVerdict v = WAN_STRANGER;
    while (v == WAN_STRANGER) {
      const int64_t left = end - NowMs();
      if (left < 0 || WaitReadable(sock, static_cast<uint32_t>(left)) != 1) return WAIT_QUIET;
      uint8_t buf[RX_BUF];
      sockaddr_in from{};
      int fromLen = sizeof(from);
      const int n = SockRecvFrom(sock, buf, RX_BUF, &from, &fromLen);
      if (n <= 0) break;  // a failed read ends this wait; a new one starts
      v = TakeWanAnswer(buf, n, from, asked, wan_query_seq, result);
    }
    if (v == WAN_ANSWER) return WAIT_ANSWER;
  }
}
}  // namespace

WanVerdict TakeWanAnswer(uint8_t* buf, int len, const sockaddr_in& from, const AskedServers& asked, uint8_t seqno,
                         WanInfo* result) {
  if (!AskedIncludes(asked, from)) {
    CountDrop(DROP_RENDEZVOUS, "public address: not an asked server and port", &from);
    return WAN_STRANGER;
  }
  if (!IsWanInfoReply(buf, len, seqno)) {
    CountDrop(DROP_RENDEZVOUS, "public address: not the reply to the query", &from);
    return WAN_SPOILED;
  }
  memcpy(&result->ip, buf + WAN_IP_AT, 4);
  memcpy(&result->port, buf + WAN_PORT_AT, 2);
  return WAN_ANSWER;
}

int GetWanInfo(WanInfo* result, uint16_t bind_port, SOCKET sock) {
  memset(result, 0, sizeof(*result));
  const bool own = sock == 0;
  if (own) {
    sock = SockUdp();
    if (sock == INVALID_SOCKET) {
      LogCat(0x4, "\n Err - GetWanInfo - create QuerySock failed!\n");
      return WAN_ERR_SOCKET;
    }
    if (SockBind(sock, INADDR_ANY, bind_port) != 0) {
      LogCat(0x4, "\n we bind socket error during GetWanInfo, port = %d\n", bind_port);
      SockClose(sock);
      return WAN_ERR_BIND;
    }
  } else {
    DrainQueued(sock);  // what came before this query is no answer to it
  }
  auto closeOwn = [&] {
    if (own) SockClose(sock);
  };

  ++wan_query_seq;
  uint8_t query[WAN_INFO_REQ_LEN];
  BuildWanInfoQuery(query, wan_query_seq);
  const uint16_t port = available_port_cnt != 0 ? available_ports[0].load() : p2pd_listen_port[0];

  AskedServers asked{};
  int waits = 0;
  bool answered = false;
  const int count = p2pd_ip_count;
  for (int i = 0; i < count && i < P2PD_MAX && !answered; i++) {
    const uint32_t ip = p2pd_ip[i];
    if (ip == 0 || port == 0) {
      LogCat(0x4, "\n Err - GetWanInfo - p2pd_ip[%d] = 0x%x, p2pd_using_port[%d] = %d\n", i, ip, 0, port);
      closeOwn();
      return WAN_ERR_NO_SERVER;
    }
    const sockaddr_in to = MakeAddr(ip, htons(port));
    for (int k = 0; k < SENDS_PER_SERVER && !answered; k++) {
      if (SockSendTo(sock, query, WAN_INFO_REQ_LEN, &to) <= 0) {
        closeOwn();
        LogCat(0x4, "\n Err - GetWanInfo(), failed to send request!\n");
        return WAN_ERR_SEND;
      }
      // A late answer of a server asked earlier in this call still counts.
      AskedAdd(&asked, to);
      WaitEnd end = AwaitAnswer(sock, own, asked, &waits, result);
      if (end == WAIT_REFUSED && own) {
        SockClose(sock);
        LogCat(0x4, "\n Err - GetWanInfo(), no response. time out!\n");
        return WAN_ERR_TIMEOUT;
      }
      answered = end == WAIT_ANSWER;
    }
  }
  if (!answered && available_port_cnt == 1) LogCat(0x8, "\n GetWanInfo - Found NO response from any port of any P2Pd\n");
  closeOwn();
  if (result->ip != 0 && result->port != 0) {
    p2pd_reachable = 3;
    return WAN_OK;
  }
  return WAN_ERR_NO_ANSWER;
}
