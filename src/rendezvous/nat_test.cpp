#include "rendezvous/nat_test.h"

#include <arpa/inet.h>
#include <cstring>

#include "core/globals.h"
#include "core/log.h"
#include "rendezvous/port_prediction.h"
#include "rendezvous/stun_list.h"
#include "viewer/frame.h"
#include "viewer/reply.h"

uint16_t next_test_port = TEST_PORT_FIRST;

namespace {
uint16_t TakeTestPort() {
  const uint16_t port = next_test_port;
  next_test_port = static_cast<uint16_t>(next_test_port + 2);
  // 50000 itself is still handed out: the next value, 50002, fits in 16 bits and wraps to 20000.
  if (next_test_port > TEST_PORT_LAST) next_test_port = TEST_PORT_FIRST;
  return port;
}
}  // namespace

SOCKET OpenTestSocket(uint16_t* port) {
  *port = 0;
  for (int attempt = 0; attempt < TEST_PORT_TRIES; attempt++) {
    const uint16_t p = TakeTestPort();
    SOCKET s = SockUdp();
    if (s == INVALID_SOCKET) continue;
    if (SockBind(s, htonl(INADDR_ANY), p) == 0) {
      SockSetOpt(s, SOL_SOCKET, SO_SNDBUF, TEST_SOCKET_SNDBUF);
      *port = p;
      return s;
    }
    SockClose(s);
  }
  return INVALID_SOCKET;
}

int8_t RunNatTest(NatTestReport* report) {
  NatTestReport local{};
  NatTestReport& r = report ? *report : local;
  memset(&r, 0, sizeof(r));
  if (myWanIP == myLocalIP) return NAT_TYPE_NONE;

  SOCKET mainSock = SockUdp();  // the first send binds it to a port of the system's choice
  if (mainSock == INVALID_SOCKET) return NAT_TYPE_NOT_MEASURED;
  StunTxIds ids{};
  send_query_to_all_stun_servers(mainSock, &ids);

  SOCKET testSocks[NAT_TEST_SOCKETS];
  for (int i = 0; i < NAT_TEST_SOCKETS; i++) testSocks[i] = OpenTestSocket(&r.testPorts[i]);
  r.testCount = NAT_TEST_SOCKETS;
  send_query_per_test_socket(testSocks, NAT_TEST_SOCKETS, &ids);

  const int n = collect_stun_responses(testSocks, NAT_TEST_SOCKETS, mainSock, ids, &r.answers);
  r.measured = true;
  for (int j = 0; j < n; j++) {
    r.servers[j] = stun_ip[j];
    r.serverPorts[j] = stun_port[j];
  }

  if (r.answers.wanIp != 0) myWanIP = r.answers.wanIp;
  LogMessage("\n my wan ip = 0x%x\n", ntohl(myWanIP));
  PostIPAddrIndication(VTL_WAN_ADDR_IND, VAR_WAN_ADDR, myWanIP);  // runs on the NAT thread

  for (SOCKET s : testSocks)
    if (s != INVALID_SOCKET) SockClose(s);
  SockClose(mainSock);

  if (myWanIP == myLocalIP) return NAT_TYPE_NONE;
  const uint16_t* a = r.answers.port;
  if (LogOn(LOG_CAT_LIFE)) {
    LogMessage("\n TEST wan_ports(%d) : ", r.answers.answers3478);
    for (int j = 0; j < n; j++) LogMessage("%d/%d/%d ", a[j], a[n + j], a[2 * n + j]);
  }
  if (r.answers.answers3478 < 3) return NAT_TYPE_NO_PATTERN;

  r.prediction = classify_nat_ports(n, a, r.testPorts, NAT_TEST_SOCKETS, local_media_port.load());
  LogCat(LOG_CAT_LIFE, "\n predict result = %d, portM = 0x%x, step = 0x%x\n", r.prediction.natClass, r.prediction.port,
         r.prediction.step);
  return r.prediction.natClass;
}
