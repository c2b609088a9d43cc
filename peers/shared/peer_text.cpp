/*
 * Converts between the binary fields of packets and sockets and the text of log lines and flags.
 * Opcode names come from one constant table, searched by PeerOpName, with PeerFormatOp adding a
 * hex form for codes the table lacks. The formatters write into the caller's buffer and keep no
 * state; PeerParseAddrPort goes the other way and reads an address back from text.
 */
#include "peer_text.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

#include "camera_link.h"
#include "common/flags.h"
#include "core/packet.h"

namespace {

struct OpEntry {
  uint8_t op;
  const char* name;
};

// Every opcode the peers send or receive, the camera link's own included.
constexpr OpEntry kOps[] = {
    {VTL_AUTH_REQ_OP, "VTL_AUTH_REQ_OP"},
    {PORT_INFO_REQ_OP, "PORT_INFO_REQ_OP"},
    {PORT_INFO_RESP_OP, "PORT_INFO_RESP_OP"},
    {WAN_INFO_REQ_OP, "WAN_INFO_REQ_OP"},
    {WAN_INFO_RESP_OP, "WAN_INFO_RESP_OP"},
    {STUN_LIST_REQ_OP, "STUN_LIST_REQ_OP"},
    {STUN_LIST_RESP_OP, "STUN_LIST_RESP_OP"},
    {HTTP_TUNNEL_REQ_OP, "HTTP_TUNNEL_REQ_OP"},
    {HTTP_TUNNEL_REP_OP, "HTTP_TUNNEL_REP_OP"},
    {TUNNEL_CONNECT_REQ_OP, "TUNNEL_CONNECT_REQ_OP"},
    {TUNNEL_CONNECT_RESP_OP, "TUNNEL_CONNECT_RESP_OP"},
    {SET_3GPP_SETTINGS_OP, "SET_3GPP_SETTINGS_OP"},
    {SET_3GPP_SETTINGS_OK_OP, "SET_3GPP_SETTINGS_OK_OP"},
    {SET_3GPP_SETTINGS_FAIL_OP, "SET_3GPP_SETTINGS_FAIL_OP"},
    {GET_3GPP_SETTINGS_OP, "GET_3GPP_SETTINGS_OP"},
    {GET_3GPP_SETTINGS_OK_OP, "GET_3GPP_SETTINGS_OK_OP"},
    {GET_3GPP_SETTINGS_FAIL_OP, "GET_3GPP_SETTINGS_FAIL_OP"},
    {HELLO_OP, "HELLO_OP"},
    {USE_OP, "USE_OP"},
    {CONF_OP, "CONF_OP"},
    {FAIL_OP, "FAIL_OP"},
    {LOGIN_OP, "LOGIN_OP"},
    {CHALLENGE_OP, "CHALLENGE_OP"},
    {DIGEST_OP, "DIGEST_OP"},
    {LOGIN_OK_OP, "LOGIN_OK_OP"},
    {LOGIN_FAIL_OP, "LOGIN_FAIL_OP"},
    {CONTROL_OP, "CONTROL_OP"},
    {Error_OP, "Error_OP"},
    {TRY_OP, "TRY_OP"},
    {STOP_OP, "STOP_OP"},
    {CLOSE_OP, "CLOSE_OP"},
    {KEEP_ALIVE_REQ_OP, "KEEP_ALIVE_REQ_OP"},
    {KEEP_ALIVE_RESP_OP, "KEEP_ALIVE_RESP_OP"},
    {CONTROL_CONF_OP, "CONTROL_CONF_OP"},
    {CONTROL_NOTICE_OP, "CONTROL_NOTICE_OP"},
    {CAM_CONTROL_OP, "CAM_CONTROL_OP"},
    {LOCATE_CAM_REQ_OP, "LOCATE_CAM_REQ_OP"},
    // The location answer has no name of its own in the service; this is the peers'.
    {LOCATE_CAM_REQ_OP + 1, "LOCATE_CAM_RESP_OP"},
    {HTTP_TUNNEL_CREATED_OP, "HTTP_TUNNEL_CREATED_OP"},
    {HTTP_TUNNEL_CREATE_FAIL_OP, "HTTP_TUNNEL_CREATE_FAIL_OP"},
    {MEDIA_ARRIVED_OP, "MEDIA_ARRIVED_OP"},
    {CAM_REGISTER_REQ_OP, "CAM_REGISTER_REQ_OP"},
    {CAM_REGISTER_RESP_OP, "CAM_REGISTER_RESP_OP"},
};

}  // namespace

void PeerFormatAddr(const sockaddr_in& addr, char* out, size_t size) {
  char ip[INET_ADDRSTRLEN] = "?";
  // The port is stored in network order, so it needs ntohs before printing, while inet_ntop takes
  // the address as it is stored.
  inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
  snprintf(out, size, "%s:%u", ip, ntohs(addr.sin_port));
}

const char* PeerOpName(uint8_t op) {
  // A linear search in which the first match wins, so a second entry with the same opcode would
  // never be shown.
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
  // Bytes 0, 41, 255 become "001042256". A group is at most 256, so three digits always suffice
  // and the text with its end fills the 10 bytes exactly.
  snprintf(out, 10, "%03u%03u%03u", camId[0] + 1u, camId[1] + 1u, camId[2] + 1u);
}

void PeerFormatIp(uint32_t ipNet, char* out, size_t size) {
  in_addr a{};
  a.s_addr = ipNet;
  char ip[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &a, ip, sizeof ip);
  snprintf(out, size, "%s", ip);
}

void PeerFormatHex(const uint8_t* bytes, size_t n, char* out, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  if (size == 0) return;
  const bool fits = 2 * n + 1 <= size;
  // Four bytes need 9 characters with the end, so size 9 shows them all. With size 8 only (8 - 3)
  // / 2 = 2 bytes are shown, then "..", 7 characters in all. Sizes 1 and 2 have no room for the
  // dots and give an empty string.
  const size_t shown = fits ? n : (size >= 3 ? (size - 3) / 2 : 0);  // room for ".." and the end
  size_t pos = 0;
  for (size_t i = 0; i < shown; ++i) {
    out[pos++] = kDigits[bytes[i] >> 4];
    out[pos++] = kDigits[bytes[i] & 0xF];
  }
  if (!fits && size >= 3) {
    out[pos++] = '.';
    out[pos++] = '.';
  }
  out[pos] = '\0';
}

// On false, addr may already be cleared or partly filled, so callers should use it only after
// true.
bool PeerParseAddrPort(const char* text, sockaddr_in* addr) {
  const char* colon = strrchr(text, ':');
  char ip[32];
  long port = 0;
  // The >= leaves one byte of ip for the terminator written below, so at most 31 characters may
  // stand before the colon.
  if (!colon || static_cast<size_t>(colon - text) >= sizeof ip) return false;
  memcpy(ip, text, static_cast<size_t>(colon - text));
  ip[colon - text] = '\0';
  *addr = sockaddr_in{};
  addr->sin_family = AF_INET;
  if (inet_pton(AF_INET, ip, &addr->sin_addr) != 1 || !cli::ParseLong(colon + 1, 1, 65535, &port)) return false;
  addr->sin_port = htons(static_cast<uint16_t>(port));
  return true;
}
