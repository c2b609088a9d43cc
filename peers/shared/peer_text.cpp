#include "peer_text.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "p2p/packet.h"

namespace {

struct OpEntry {
  uint8_t op;
  const char* name;
};

constexpr OpEntry kOps[] = {
    {PORT_INFO_REQ_OP, "PORT_INFO_REQ_OP"}, {PORT_INFO_RESP_OP, "PORT_INFO_RESP_OP"},
    {HTTP_TUNNEL_REQ_OP, "HTTP_TUNNEL_REQ_OP"}, {HTTP_TUNNEL_REP_OP, "HTTP_TUNNEL_REP_OP"},
    {TUNNEL_CONNECT_REQ_OP, "TUNNEL_CONNECT_REQ_OP"}, {TUNNEL_CONNECT_RESP_OP, "TUNNEL_CONNECT_RESP_OP"},
    {SET_3GPP_SETTINGS_OP, "SET_3GPP_SETTINGS_OP"}, {GET_3GPP_SETTINGS_OP, "GET_3GPP_SETTINGS_OP"},
    {HELLO_OP, "HELLO_OP"}, {USE_OP, "USE_OP"}, {CONF_OP, "CONF_OP"}, {FAIL_OP, "FAIL_OP"},
    {LOGIN_OP, "LOGIN_OP"}, {CHALLENGE_OP, "CHALLENGE_OP"}, {DIGEST_OP, "DIGEST_OP"},
    {LOGIN_OK_OP, "LOGIN_OK_OP"}, {LOGIN_FAIL_OP, "LOGIN_FAIL_OP"}, {CONTROL_OP, "CONTROL_OP"},
    {Error_OP, "Error_OP"}, {TRY_OP, "TRY_OP"}, {STOP_OP, "STOP_OP"}, {CLOSE_OP, "CLOSE_OP"},
    {KEEP_ALIVE_REQ_OP, "KEEP_ALIVE_REQ_OP"}, {KEEP_ALIVE_RESP_OP, "KEEP_ALIVE_RESP_OP"},
    {CONTROL_CONF_OP, "CONTROL_CONF_OP"}, {CONTROL_NOTICE_OP, "CONTROL_NOTICE_OP"},
    {CAM_CONTROL_OP, "CAM_CONTROL_OP"},
};

}  // namespace

void PeerFormatAddr(const sockaddr_in& addr, char* out, size_t size) {
  char ip[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
  snprintf(out, size, "%s:%u", ip, ntohs(addr.sin_port));
}

const char* PeerOpName(uint8_t op) {
  for (const OpEntry& e : kOps) {
    if (e.op == op) return e.name;
  }
  return nullptr;
}

void PeerFormatOp(uint8_t op, char* out, size_t size) {
  const char* name = PeerOpName(op);
  if (name)
    snprintf(out, size, "op=%s", name);
  else
    snprintf(out, size, "op=0x%02x", op);
}

void PeerFormatCamId9(const uint8_t camId[3], char out[10]) {
  snprintf(out, 10, "%03u%03u%03u", camId[0] + 1u, camId[1] + 1u, camId[2] + 1u);
}

void PeerFormatHex(const uint8_t* bytes, size_t n, char* out) {
  for (size_t i = 0; i < n; ++i) snprintf(out + 2 * i, 3, "%02x", bytes[i]);
  out[2 * n] = '\0';
}

bool PeerParseInt(const char* text, long min, long max, long* out) {
  if (!text || !*text) return false;
  errno = 0;
  char* end = nullptr;
  const long v = strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

bool PeerParseAddrPort(const char* text, sockaddr_in* addr) {
  const char* colon = strrchr(text, ':');
  char ip[32];
  long port = 0;
  if (!colon || static_cast<size_t>(colon - text) >= sizeof ip) return false;
  memcpy(ip, text, static_cast<size_t>(colon - text));
  ip[colon - text] = '\0';
  *addr = sockaddr_in{};
  addr->sin_family = AF_INET;
  if (inet_pton(AF_INET, ip, &addr->sin_addr) != 1 || !PeerParseInt(colon + 1, 1, 65535, &port)) return false;
  addr->sin_port = htons(static_cast<uint16_t>(port));
  return true;
}
