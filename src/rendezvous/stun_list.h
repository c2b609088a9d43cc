// The STUN server table: the built-in list (the host's --stun-server settings) or the
// list a rendezvous server supplies in its STUN-list reply. Used by the
// GetStunSrvIpAddrThread thread only.
//
// STUN-list request, op STUN_LIST_REQ_OP (8), 52 bytes, magic 0x88, body zero.
// STUN-list reply, op STUN_LIST_RESP_OP (9), from the rendezvous server asked:
//   6 n | 7.. n IPv4 addresses, 4 bytes each, network order | pad | checksum
#pragma once
#include <cstdint>

#include "platform/net.h"
#include "rendezvous/rendezvous_io.h"

constexpr int STUN_TABLE_MAX = 12;      // addresses kept from a reply
constexpr int STUN_BUILTIN_SLOTS = 8;   // a supplied list of exactly this many is used as it is
constexpr uint16_t STUN_PRIMARY_PORT = 3478;
constexpr int STUN_LIST_REPLY_MIN_LEN = 9;  // header, count and the trailer

// The table: stun_ip_count valid entries, addresses in network order; each server's
// primary port in host order (its secondary port is the next one up).
extern uint32_t stun_ip[STUN_TABLE_MAX];
extern uint16_t stun_port[STUN_TABLE_MAX];
extern int8_t stun_ip_count;

// Stores a supplied list: the first n addresses (cut to 12), each on port 3478.
void SetStunServerList(int n, const uint32_t* addresses);
// Makes sure the table holds the built-in list unless it holds a supplied list of
// exactly eight addresses. Built-in entries are resolved once each; an entry that did
// not resolve is tried again on the next call.
void ResolveStunServers();
// Forgets the table and what the built-in list resolved to (the settings may have
// changed: tests, and a host that configures again).
void ResetStunServers();

// Builds the 52-byte STUN-list request with seqno into buf and scrambles it.
void BuildStunListRequest(uint8_t* buf, uint8_t seqno);

// A STUN-list reply as taken: the count it announced and the addresses it carries.
struct StunListReply {
  int announced;                  // byte 6
  int count;                      // addresses present in the datagram, at most 12
  uint32_t ip[STUN_TABLE_MAX];    // network order
};
// What a datagram was to the STUN-list request.
enum StunListVerdict : int {
  STUN_LIST_STRANGER = 0,  // not from the server and port asked: dropped
  STUN_LIST_SPOILED = 1,   // from there, but not the reply to this request: dropped
  STUN_LIST_ANSWER = 2,    // the reply: reply is filled
};
// One datagram while the request with seqno to `asked` waits; buf is unscrambled in
// place. Dropped datagrams are counted as rendezvous drops.
StunListVerdict TakeStunListReply(uint8_t* buf, int len, const sockaddr_in& from, const sockaddr_in& asked,
                                  uint8_t seqno, StunListReply* reply);
