#include "sim_log.h"

#include <arpa/inet.h>
#include <cstdarg>
#include <cstdio>

#include "camera_link.h"
#include "p2p/packet.h"

bool g_simQuiet = false;

namespace {

struct OpEntry {
  uint8_t op;
  const char* name;
};

constexpr OpEntry kOpNames[] = {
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
    {HTTP_TUNNEL_CREATED_OP, "HTTP_TUNNEL_CREATED_OP"},
    {HTTP_TUNNEL_CREATE_FAIL_OP, "HTTP_TUNNEL_CREATE_FAIL_OP"},
    {MEDIA_ARRIVED_OP, "MEDIA_ARRIVED_OP"},
    {CAM_REGISTER_REQ_OP, "CAM_REGISTER_REQ_OP"},
    {CAM_REGISTER_RESP_OP, "CAM_REGISTER_RESP_OP"},
};

void PrintLine(FILE* to, const char* prefix, const char* fmt, va_list ap) {
  if (prefix) fputs(prefix, to);
  vfprintf(to, fmt, ap);
  fputc('\n', to);
  fflush(to);
}

}  // namespace

const char* OpName(uint8_t op) {
  for (const OpEntry& e : kOpNames) {
    if (e.op == op) return e.name;
  }
  // The location answer has no name of its own in the service; ours is below.
  if (op == LOCATE_CAM_REQ_OP + 1) return "LOCATE_CAM_RESP_OP";
  return nullptr;
}

void FormatOp(uint8_t op, char* out, size_t size) {
  const char* name = OpName(op);
  if (name) {
    snprintf(out, size, "op=%s", name);
  } else {
    snprintf(out, size, "op=0x%02x", op);
  }
}

void FormatAddr(const sockaddr_in& addr, char* out, size_t size) {
  char ip[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
  snprintf(out, size, "%s:%u", ip, ntohs(addr.sin_port));
}

void FormatIp(uint32_t ipNet, char* out, size_t size) {
  in_addr a{};
  a.s_addr = ipNet;
  char ip[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &a, ip, sizeof ip);
  snprintf(out, size, "%s", ip);
}

void FormatHex(const uint8_t* bytes, size_t len, char* out, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  if (size == 0) return;
  size_t pos = 0;
  for (size_t i = 0; i < len; ++i) {
    if (pos + 2 + 3 > size) {  // room for two digits, "..", and the terminator
      if (pos + 3 <= size) {
        out[pos++] = '.';
        out[pos++] = '.';
      }
      break;
    }
    out[pos++] = kDigits[bytes[i] >> 4];
    out[pos++] = kDigits[bytes[i] & 0xF];
  }
  out[pos] = '\0';
}

void FormatText(const uint8_t* bytes, size_t len, char* out, size_t size) {
  if (size < 3) {
    if (size) out[0] = '\0';
    return;
  }
  size_t pos = 0;
  out[pos++] = '"';
  for (size_t i = 0; i < len && bytes[i] != 0; ++i) {
    const uint8_t c = bytes[i];
    const bool plain = c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
    const size_t need = plain ? 1 : 4;
    if (pos + need + 2 > size) break;  // keep room for the closing quote
    if (plain) {
      out[pos++] = static_cast<char>(c);
    } else {
      snprintf(out + pos, 5, "\\x%02x", c);
      pos += 4;
    }
  }
  out[pos++] = '"';
  out[pos] = '\0';
}

void SimEvent(const char* fmt, ...) {
  if (g_simQuiet) return;
  va_list ap;
  va_start(ap, fmt);
  PrintLine(stdout, nullptr, fmt, ap);
  va_end(ap);
}

void SimNote(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  PrintLine(stdout, nullptr, fmt, ap);
  va_end(ap);
}

void SimError(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  PrintLine(stderr, "p2pd-sim: ", fmt, ap);
  va_end(ap);
}
