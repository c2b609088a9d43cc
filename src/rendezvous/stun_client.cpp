#include "rendezvous/stun_client.h"

#include <arpa/inet.h>
#include <cstring>

#include "core/clock.h"
#include "core/drops.h"
#include "core/log.h"
#include "core/timeouts.h"
#include "platform/random.h"
#include "platform/readset.h"
#include "rendezvous/rendezvous_io.h"
#include "rendezvous/stun_list.h"

namespace {

// A fresh Binding Request; its id is kept in ids (a full set keeps the last slot new).
void NewRequest(StunTxIds* ids, uint8_t* out) {
  uint8_t tid[STUN_TID_LEN];
  RandomBytes(tid, sizeof(tid));
  // In a test the two senders fill slots 0 and 1; a further request would overwrite slot 1, and
  // answers to the old id would stop matching.
  const int slot = ids->count < 2 ? ids->count++ : 1;
  memcpy(ids->id[slot], tid, STUN_TID_LEN);
  BuildStunBindingRequest(out, tid);
}

bool KnownId(const StunTxIds& ids, const uint8_t* tid) {
  for (int i = 0; i < ids.count; i++)
    if (memcmp(ids.id[i], tid, STUN_TID_LEN) == 0) return true;
  return false;
}

// Index of the first of n table entries with the answer's address, or -1.
int ServerOf(const sockaddr_in& from, int n) {
  for (int j = 0; j < n; j++)
    if (stun_ip[j] != 0 && stun_ip[j] == from.sin_addr.s_addr) return j;
  return -1;
}

// Reads one datagram; its length, or -1 (a cut datagram counts as a failed read).
int ReadOne(SOCKET s, uint8_t* buf, sockaddr_in* from) {
  int fromLen = sizeof(*from);
  return SockRecvFrom(s, buf, STUN_RX_BUF, from, &fromLen);
}

uint16_t MappedPort(const StunMessage& m) {
  const StunAddress* a = StunMappedAddress(m);
  return a ? a->port : 0;
}
}  // namespace

void send_query_to_all_stun_servers(SOCKET sock, StunTxIds* ids) {
  ResolveStunServers();
  uint8_t req[STUN_HEADER_LEN];
  NewRequest(ids, req);
  for (int j = 0; j < stun_ip_count; j++) {
    if (stun_ip[j] == 0) continue;
    sockaddr_in to = MakeAddr(stun_ip[j], htons(stun_port[j]));
    if (SockSendTo(sock, req, sizeof(req), &to) <= 0)
      LogMessage("\n Err - send_query_to_all_stun_servers() - 3478, failed to send request!,errorCode = %d\n",
                 SockLastError());
    // The same request goes to the next port, 3479 for 3478; the answers share an id and are told
    // apart by source port.
    to.sin_port = htons(static_cast<uint16_t>(stun_port[j] + 1));
    if (SockSendTo(sock, req, sizeof(req), &to) <= 0)
      LogMessage("\n Err - send_query_to_all_stun_servers() - 3479, failed to send request!,errorCode = %d\n",
                 SockLastError());
  }
}

void send_query_per_test_socket(const SOCKET* socks, int count, StunTxIds* ids) {
  ResolveStunServers();
  uint8_t req[STUN_HEADER_LEN];
  NewRequest(ids, req);
  // Socket i asks server i only, so with 7 sockets and 5 servers sockets 5 and 6 send nothing.
  for (int i = 0; i < count && i < stun_ip_count; i++) {
    if (socks[i] == INVALID_SOCKET || stun_ip[i] == 0) continue;
    const sockaddr_in to = MakeAddr(stun_ip[i], htons(stun_port[i]));
    SockSendTo(socks[i], req, sizeof(req), &to);
  }
}

bool TakeStunAnswer(const uint8_t* buf, int len, const StunTxIds& ids, bool toLog, StunMessage* msg) {
  auto say = [toLog](const char* text) {
    if (toLog)
      LogMessage("%s", text);
    else
      LogCat(STUN_LOG_CATEGORY, "%s", text);
  };
  if (len % 4 != 0) {
    say("\n Error .. should be divided by 4\n");
    return false;
  }
  if (parse_stun_msg(buf, len, msg) != STUN_ACCEPTED) {
    say("\n parse stun msg error !\n");
    return false;
  }
  return KnownId(ids, msg->tid);
}

int collect_stun_responses(const SOCKET* testSocks, int testCount, SOCKET mainSock, const StunTxIds& ids,
                           StunAnswers* out) {
  if (stun_ip_count > STUN_COLLECT_MAX) stun_ip_count = STUN_COLLECT_MAX;
  const int n = stun_ip_count;
  memset(out, 0, sizeof(*out));
  out->n = n;
  if (testCount > NAT_TEST_SOCKETS) testCount = NAT_TEST_SOCKETS;

  // Which requests are still waiting: both ports of every server, each test socket.
  bool waiting[3 * STUN_COLLECT_MAX] = {};
  int left = 0;
  for (int j = 0; j < n; j++) {
    if (stun_ip[j] == 0) continue;
    waiting[j] = waiting[n + j] = true;
    left += 2;
    if (j < testCount && testSocks[j] != INVALID_SOCKET) {
      waiting[2 * n + j] = true;
      left++;
    }
  }

  // A fixed deadline, so that no stream of datagrams lengthens the collection.
  const int64_t deadline = NowMs() + RendezvousWaitMs(STUN_COLLECT_WAIT_MS) * 3 * static_cast<uint32_t>(n);
  while (left > 0 && NowMs() < deadline) {
    ReadSet set;
    ReadSetZero(&set);
    ReadSetAdd(&set, mainSock);
    for (int i = 0; i < testCount && i < n; i++)
      if (testSocks[i] != INVALID_SOCKET && !ReadSetHas(&set, testSocks[i])) ReadSetAdd(&set, testSocks[i]);
    if (SockSelect(0, &set, static_cast<long>(RendezvousWaitMs(STUN_COLLECT_WAIT_MS)) * 1000) <= 0) break;

    uint8_t buf[STUN_RX_BUF];
    StunMessage msg;
    sockaddr_in from{};
    if (ReadSetHas(&set, mainSock)) {
      const int len = ReadOne(mainSock, buf, &from);
      const int j = len < 0 ? -1 : ServerOf(from, n);
      const uint16_t srcPort = ntohs(from.sin_port);
      const bool primary = j >= 0 && srcPort == stun_port[j];
      const bool secondary = j >= 0 && srcPort == static_cast<uint16_t>(stun_port[j] + 1);
      if (len < 0) {
        // Nothing read.
      } else if (!primary && !secondary) {
        CountDrop(DROP_STUN, "not a STUN server's port asked", &from);
      } else if (!TakeStunAnswer(buf, len, ids, false, &msg)) {
        CountDrop(DROP_STUN, "not an answer to the test's requests", &from);
      } else {
        const int entry = primary ? j : n + j;
        if (primary && waiting[entry]) out->answers3478++;
        // An answer without MAPPED-ADDRESS, or an error response, still counts as an
        // answer but stores no port.
        out->port[entry] = MappedPort(msg);
        if (waiting[entry]) left--;
        waiting[entry] = false;
        const StunAddress* mapped = StunMappedAddress(msg);
        if (out->wanIp == 0 && mapped) out->wanIp = htonl(mapped->ip);
      }
    }
    for (int i = 0; i < testCount && i < n; i++) {
      if (testSocks[i] == INVALID_SOCKET || !ReadSetHas(&set, testSocks[i])) continue;
      const int len = ReadOne(testSocks[i], buf, &from);
      if (len < 0) continue;
      const sockaddr_in asked = MakeAddr(stun_ip[i], htons(stun_port[i]));
      if (!SameEndpoint(from, asked)) {
        CountDrop(DROP_STUN, "test socket: not the server and port asked", &from);
      } else if (!TakeStunAnswer(buf, len, ids, true, &msg)) {
        CountDrop(DROP_STUN, "test socket: not an answer to the test's requests", &from);
      } else {
        out->port[2 * n + i] = MappedPort(msg);
        if (waiting[2 * n + i]) left--;
        waiting[2 * n + i] = false;
      }
    }
  }
  return n;
}
