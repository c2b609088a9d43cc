// The public address and port of a socket, as the first answering rendezvous server
// sees them.
#include <arpa/inet.h>
#include <cstring>

#include "core/log.h"
#include "rendezvous/rendezvous.h"
#include "p2p/packet.h"
#include "rendezvous/rendezvous_io.h"

namespace {
constexpr int OWN_SOCKET_MAX_WAITS = 3;
// With a caller's socket the wait rule has no limit while stray datagrams keep
// arriving; this bound keeps the main loop from being held for ever.
constexpr int CALLER_SOCKET_MAX_WAITS = 16;
constexpr uint32_t WAIT_MS = 1000;
constexpr int RX_BUF = 2048;
constexpr int SENDS_PER_SERVER = 2;

// What a wait ended with.
enum WaitEnd { WAIT_QUIET, WAIT_ANSWER, WAIT_REFUSED };

WaitEnd AwaitAnswer(SOCKET sock, bool own, int* waits, WanInfo* result) {
  for (;;) {
    ++*waits;
    if (*waits > (own ? OWN_SOCKET_MAX_WAITS : CALLER_SOCKET_MAX_WAITS)) return WAIT_REFUSED;
    if (WaitReadable(sock, RendezvousWaitMs(WAIT_MS)) != 1) return WAIT_QUIET;
    uint8_t buf[RX_BUF];
    sockaddr_in from{};
    int fromLen = sizeof(from);
    int n = SockRecvFrom(sock, buf, RX_BUF, &from, &fromLen);
    if (n <= 0 || !IsWanInfoReply(buf, n, wan_query_seq)) continue;
    memcpy(&result->ip, buf + 6, 4);
    memcpy(&result->port, buf + 10, 2);
    return WAIT_ANSWER;
  }
}
}  // namespace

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
  }
  auto closeOwn = [&] {
    if (own) SockClose(sock);
  };

  ++wan_query_seq;
  uint8_t query[WAN_INFO_REQ_LEN];
  BuildWanInfoQuery(query, wan_query_seq);
  const uint16_t port = available_port_cnt != 0 ? available_ports[0].load() : p2pd_listen_port[0];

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
      WaitEnd end = AwaitAnswer(sock, own, &waits, result);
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
