#include "cam_log.h"

#include <arpa/inet.h>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "../p2pd-sim/camera_link.h"
#include "p2p/packet.h"
#include "server_link.h"

namespace {

struct OpEntry {
  uint8_t op;
  const char* name;
};

// The opcodes a camera sends or receives.
constexpr OpEntry kOpNames[] = {
    {PORT_INFO_REQ_OP, "PORT_INFO_REQ_OP"},
    {PORT_INFO_RESP_OP, "PORT_INFO_RESP_OP"},
    {SET_3GPP_SETTINGS_OP, "SET_3GPP_SETTINGS_OP"},
    {GET_3GPP_SETTINGS_OP, "GET_3GPP_SETTINGS_OP"},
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
    {CAM_REGISTER_REQ_OP, "CAM_REGISTER_REQ_OP"},
    {CAM_REGISTER_RESP_OP, "CAM_REGISTER_RESP_OP"},
};

bool g_logTime = false;

void PrintLine(FILE* to, const char* prefix, const char* fmt, va_list ap, bool stamp) {
  if (prefix) fputs(prefix, to);
  vfprintf(to, fmt, ap);
  if (stamp) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    fprintf(to, " t=%lld.%03ld", static_cast<long long>(ts.tv_sec), ts.tv_nsec / 1000000);
  }
  fputc('\n', to);
  fflush(to);
}

}  // namespace

const char* CamOpName(uint8_t op) {
  for (const OpEntry& e : kOpNames) {
    if (e.op == op) return e.name;
  }
  return nullptr;
}

void FormatCamOp(uint8_t op, char* out, size_t size) {
  const char* name = CamOpName(op);
  if (name) {
    snprintf(out, size, "op=%s", name);
  } else {
    snprintf(out, size, "op=0x%02x", op);
  }
}

void FormatAddr(const sockaddr_in& addr, char* out, size_t size) {
  if (IsRelayAddr(addr)) {
    FormatRelayAddr(addr, out, size);
    return;
  }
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

void FormatHex(const uint8_t* bytes, size_t len, char* out) {
  static const char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < len; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  out[2 * len] = '\0';
}

void FormatCamId9(const uint8_t camId[3], char out[10]) {
  snprintf(out, 10, "%03d%03d%03d", camId[0] + 1, camId[1] + 1, camId[2] + 1);
}

int ParseCamId9(const char* text, uint8_t out[3]) {
  if (!text || strlen(text) != 9) return -1;
  for (int k = 0; k < 3; ++k) {
    int n = 0;
    for (int d = 0; d < 3; ++d) {
      const char c = text[3 * k + d];
      if (c < '0' || c > '9') return -1;
      n = n * 10 + (c - '0');
    }
    if (n < 1 || n > 256) return -1;
    out[k] = static_cast<uint8_t>(n - 1);
  }
  return 0;
}

void SetCamLogTime(bool on) { g_logTime = on; }

void CamEvent(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  PrintLine(stdout, nullptr, fmt, ap, g_logTime);
  va_end(ap);
}

void CamError(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  PrintLine(stderr, "ipcam-sim: ", fmt, ap, false);
  va_end(ap);
}
