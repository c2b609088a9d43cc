// The STUN client of the NAT test: Binding Requests from the test's sockets to the
// servers of the STUN table, and the collection of their answers into mapped ports.
#pragma once
#include <cstdint>

#include "platform/net.h"
#include "rendezvous/stun_msg.h"

constexpr int STUN_COLLECT_MAX = 10;  // servers used by one collection
constexpr int NAT_TEST_SOCKETS = 7;

// The transaction ids of the requests of one test. RFC 3489 (9.3): a client matches a
// response to its request by the transaction id, so an answer that carries none of
// these is not an answer to the test.
struct StunTxIds {
  uint8_t id[2][STUN_TID_LEN];
  int count;
};

// Sends one Binding Request (a fresh transaction id, added to ids) from sock to every
// server of the table, to its primary port (3478) and then to its secondary (3479).
void send_query_to_all_stun_servers(SOCKET sock, StunTxIds* ids);
// Sends one Binding Request (a fresh id, added to ids) from socket i of socks to
// server i's primary port, for every i below count and below the table's size; an
// invalid socket or an empty entry is skipped.
void send_query_per_test_socket(const SOCKET* socks, int count, StunTxIds* ids);

// What one collection gathered.
struct StunAnswers {
  int n;              // servers used: the table's size, at most 10
  uint16_t port[3 * STUN_COLLECT_MAX];  // host order, 0 = none stored:
                      // j: server j's answer from its primary port to the main socket;
                      // n+j: from its secondary port; 2n+i: test socket i's answer
  uint32_t wanIp;     // first MAPPED-ADDRESS seen on the main socket, network order
  int answers3478;    // servers that answered the main socket from their primary port
};

// Waits for the answers to the requests of ids: ends at the first silent second, when
// every request has been answered, or after 3n seconds. The main socket takes answers
// only from a table server's primary or secondary port, each test socket only from
// the server it asked; everything else, and every answer without one of the ids, is
// dropped and counted as a STUN drop. Returns n.
int collect_stun_responses(const SOCKET* testSocks, int testCount, SOCKET mainSock, const StunTxIds& ids,
                           StunAnswers* out);

// True when buf (len bytes) is a STUN answer that carries one of ids: msg is filled.
// A length that is not a multiple of 4 and a message that does not parse are logged
// under STUN_LOG_CATEGORY (toLog: through the logger with no category, as the test
// sockets' answers are).
bool TakeStunAnswer(const uint8_t* buf, int len, const StunTxIds& ids, bool toLog, StunMessage* msg);
