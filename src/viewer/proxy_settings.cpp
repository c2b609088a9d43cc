#include "viewer/proxy_settings.h"

#include <cstdio>
#include <cstring>

#include "core/log.h"

namespace {
// A request's text field, which may fill its whole size without a terminator.
size_t FieldLen(const char* f, size_t cap) { return strnlen(f, cap); }

// 1..65535 in plain decimal digits, else 0.
uint16_t ParsePort(const char* text, size_t cap) {
  const size_t n = FieldLen(text, cap);
  if (n == 0 || n > 5) return 0;
  unsigned v = 0;
  for (size_t i = 0; i < n; i++) {
    if (text[i] < '0' || text[i] > '9') return 0;
    v = v * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return v >= 1 && v <= 65535 ? static_cast<uint16_t>(v) : 0;
}
}  // namespace

void TakeProxySettings(WindowInfo& win, const ViewerRequest* req) {
  explicit_bzero(win.proxyHost, sizeof(win.proxyHost));
  explicit_bzero(win.proxyAuth, sizeof(win.proxyAuth));
  win.proxyPort = 0;
  const size_t hostLen = FieldLen(req->text26, sizeof(req->text26));
  const size_t userLen = FieldLen(req->text28, sizeof(req->text28));
  const size_t passLen = FieldLen(req->text29, sizeof(req->text29));
  const uint16_t port = ParsePort(req->text27, sizeof(req->text27));
  if (hostLen == 0 && userLen == 0 && passLen == 0 && port == 0) return;  // no proxy asked for
  // The host must fit the window.
  if (hostLen == 0 || port == 0 || hostLen >= sizeof(win.proxyHost)) {
    LogCat(LOG_CAT_RELAY, "\n proxy settings incomplete, no proxy for window %d\n", win.windowNo);
    return;
  }
  memcpy(win.proxyHost, req->text26, hostLen);
  win.proxyPort = port;
  // Credentials only as a whole: Basic cannot carry a ':' in the user name. A proxy that
  // wants them then refuses the tunnel, and the play fails at once.
  if (userLen == 0 || passLen == 0 || memchr(req->text28, ':', userLen) != nullptr) {
    LogCat(LOG_CAT_RELAY, "\n proxy %s:%u for window %d, no credentials\n", win.proxyHost, port, win.windowNo);
    return;
  }
  memcpy(win.proxyAuth, req->text28, userLen);
  win.proxyAuth[userLen] = ':';
  memcpy(win.proxyAuth + userLen + 1, req->text29, passLen);  // 20 + 1 + 40 fit in 128
  LogCat(LOG_CAT_RELAY, "\n proxy %s:%u for window %d, credentials set\n", win.proxyHost, port, win.windowNo);
}
