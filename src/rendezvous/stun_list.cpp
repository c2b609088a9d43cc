#include "rendezvous/stun_list.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>

#include "core/drops.h"
#include "core/packet.h"
#include "pomrex/settings.h"

uint32_t stun_ip[STUN_TABLE_MAX];
uint16_t stun_port[STUN_TABLE_MAX];
int8_t stun_ip_count = 0;

namespace {
// The built-in list as resolved so far, in the order of the settings.
struct BuiltinEntry {
  bool resolved;
  uint32_t ip;    // network order
  uint16_t port;  // host order
};
BuiltinEntry builtin[POMREX_MAX_STUN];
int builtinCount = -1;  // -1: not counted yet
bool tableIsBuiltin = false;

// "host" or "host:port" into a name and a port; false for a bad port.
bool SplitHostPort(const char* text, char* host, size_t hostSize, uint16_t* port) {
  const char* colon = strrchr(text, ':');
  size_t nameLen = colon ? static_cast<size_t>(colon - text) : strlen(text);
  if (nameLen >= hostSize) return false;
  memcpy(host, text, nameLen);
  host[nameLen] = 0;
  *port = STUN_PRIMARY_PORT;
  if (!colon) return true;
  char* end = nullptr;
  const long p = strtol(colon + 1, &end, 10);
  if (end == colon + 1 || *end != 0 || p < 1 || p > 65534) return false;  // the secondary port is p + 1
  *port = static_cast<uint16_t>(p);
  return true;
}

void CountBuiltin() {
  const PomrexSettings& s = PomrexCurrentSettings();
  builtinCount = 0;
  // The list ends at the first entry shorter than two characters.
  while (builtinCount < s.stunServerCount && builtinCount < POMREX_MAX_STUN &&
         strlen(s.stunServers[builtinCount]) >= 2)
    builtinCount++;
  memset(builtin, 0, sizeof(builtin));
}
}  // namespace

void SetStunServerList(int n, const uint32_t* addresses) {
  if (n > STUN_TABLE_MAX) n = STUN_TABLE_MAX;
  if (n < 0) n = 0;
  for (int i = 0; i < n; i++) {
    stun_ip[i] = addresses[i];
    stun_port[i] = STUN_PRIMARY_PORT;
  }
  stun_ip_count = static_cast<int8_t>(n);
  tableIsBuiltin = false;
}

void ResolveStunServers() {
  if (builtinCount < 0) CountBuiltin();
  if (!tableIsBuiltin && stun_ip_count == STUN_BUILTIN_SLOTS) return;
  bool allResolved = true;
  for (int i = 0; i < builtinCount; i++) allResolved &= builtin[i].resolved;
  if (tableIsBuiltin && allResolved) return;

  // Entries resolved earlier keep their address; only the others are asked again.
  const PomrexSettings& s = PomrexCurrentSettings();
  int count = 0;
  for (int i = 0; i < builtinCount; i++) {
    BuiltinEntry& e = builtin[i];
    if (!e.resolved) {
      char host[POMREX_NAME_LEN];
      uint32_t addr[4];
      if (SplitHostPort(s.stunServers[i], host, sizeof(host), &e.port) && ResolveHostIPv4(host, addr, 4) >= 1) {
        e.ip = addr[0];
        e.resolved = true;
      }
    }
    if (!e.resolved) continue;
    stun_ip[count] = e.ip;
    stun_port[count] = e.port;
    count++;
  }
  stun_ip_count = static_cast<int8_t>(count);
  tableIsBuiltin = true;
}

void ResetStunServers() {
  memset(stun_ip, 0, sizeof(stun_ip));
  memset(stun_port, 0, sizeof(stun_port));
  stun_ip_count = 0;
  builtinCount = -1;
  tableIsBuiltin = false;
}

void BuildStunListRequest(uint8_t* buf, uint8_t seqno) {
  memset(buf, 0, STUN_LIST_REQ_LEN);
  WriteRequestHeader(buf, STUN_LIST_REQ_LEN, seqno, STUN_LIST_REQ_OP);
  EncryptPkt(buf, STUN_LIST_REQ_LEN);
}

StunListVerdict TakeStunListReply(uint8_t* buf, int len, const sockaddr_in& from, const sockaddr_in& asked,
                                  uint8_t seqno, StunListReply* reply) {
  if (!SameEndpoint(from, asked)) {
    CountDrop(DROP_RENDEZVOUS, "STUN list: not the server and port asked", &from);
    return STUN_LIST_STRANGER;
  }
  // The sequence byte and the server's magic as every other rendezvous answer carries
  // them: an answer to an earlier request, or anyone's packet, is not this reply.
  if (len < STUN_LIST_REPLY_MIN_LEN || DecryptPkt(buf, static_cast<uint16_t>(len)) != 0 ||
      buf[PKT_OP] != STUN_LIST_RESP_OP || buf[PKT_SEQNO] != seqno || buf[PKT_MAGIC] != P2PD_MAGIC_ID) {
    CountDrop(DROP_RENDEZVOUS, "STUN list: not the reply to the request", &from);
    return STUN_LIST_SPOILED;
  }
  constexpr int TRAILER_LEN = 2;  // pad and checksum
  ByteReader body(buf + PKT_BODY, static_cast<size_t>(len - PKT_BODY - TRAILER_LEN));
  reply->announced = body.U8();
  const int room = static_cast<int>(body.Remaining() / sizeof reply->ip[0]);  // whole addresses before the trailer
  int count = reply->announced < room ? reply->announced : room;
  if (count > STUN_TABLE_MAX) count = STUN_TABLE_MAX;
  reply->count = count;
  for (int i = 0; i < count; i++) body.Bytes(&reply->ip[i], sizeof reply->ip[i]);  // network order
  return STUN_LIST_ANSWER;
}
