#include "transport/http_request.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "platform/random.h"

uint32_t httpRequestTargetNumber = 0;

namespace {
// Wipes a text that may hold credentials before its memory goes back.
void FreeSecret(char* text, size_t n) {
  if (!text) return;
  explicit_bzero(text, n);
  free(text);
}

void FreeHeader(HttpHeader* h) {
  FreeSecret(h->value, strlen(h->value));
  free(h->name);
  free(h);
}
}  // namespace

const char* http_method_name(int method) {
  static const char* const names[] = {"GET", "PUT", "POST", "OPTIONS", "HEAD", "DELETE", "TRACE"};
  return method >= 0 && method <= HTTP_TRACE ? names[method] : "(uknown)";
}

int write_all(SOCKET s, const void* bytes, int length) {
  if (s == INVALID_SOCKET) return -1;
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  int left = length;
  while (left > 0) {
    int n = SockSend(s, p, left);
    if (n <= 0) return -1;
    if (n < left) ErrorPrint("\nW(%d -> %d)", left, n);
    p += n;
    left -= n;
  }
  return length;
}

int http_add_header(HttpRequest* request, const char* name, const char* value) {
  HttpHeader* h = static_cast<HttpHeader*>(calloc(1, sizeof(HttpHeader)));
  if (!h) return -1;
  h->name = strdup(name);
  h->value = strdup(value);
  if (!h->name || !h->value) {
    free(h->name);
    free(h->value);
    free(h);
    return -1;
  }
  HttpHeader** tail = &request->headers;
  while (*tail) tail = &(*tail)->next;
  *tail = h;
  return 0;
}

void http_clear_request(HttpRequest* request) {
  while (HttpHeader* h = request->headers) {
    request->headers = h->next;
    FreeHeader(h);
  }
  free(request->uri);
  request->uri = nullptr;
}

int http_write_header(SOCKET s, HttpRequest* request) {
  int size = HTTP_HEAD_FIRST_SIZE;
  char* buf = static_cast<char*>(calloc(1, static_cast<size_t>(size)));
  if (!buf) {
    http_clear_request(request);
    return -1;
  }
  int pos = snprintf(buf, static_cast<size_t>(size), "%s %s HTTP/%d.%d\r\n", http_method_name(request->method),
                     request->uri ? request->uri : "", request->major_version, request->minor_version);
  if (pos < 0 || pos >= size - 2) {  // a target that long is never made here
    FreeSecret(buf, static_cast<size_t>(size));
    http_clear_request(request);
    return -1;
  }
  bool full = false;  // once a header is left out, so are all after it
  while (HttpHeader* h = request->headers) {
    request->headers = h->next;
    // name ":" value "\r\n", and room kept for the closing "\r\n".
    const size_t need = strlen(h->name) + strlen(h->value) + 3;
    while (!full && static_cast<size_t>(pos) + need + 2 > static_cast<size_t>(size)) {
      if (size * 2 > HTTP_HEAD_MAX_SIZE) {
        full = true;
        break;
      }
      char* bigger = static_cast<char*>(calloc(1, static_cast<size_t>(size) * 2));
      if (!bigger) {
        full = true;
        break;
      }
      memcpy(bigger, buf, static_cast<size_t>(pos));
      FreeSecret(buf, static_cast<size_t>(size));
      buf = bigger;
      size *= 2;
    }
    if (!full) pos += snprintf(buf + pos, static_cast<size_t>(size - pos), "%s:%s\r\n", h->name, h->value);
    FreeHeader(h);
  }
  memcpy(buf + pos, "\r\n", 2);
  pos += 2;
  int r = write_all(s, buf, pos);
  FreeSecret(buf, static_cast<size_t>(size));  // it may hold the proxy credentials
  http_clear_request(request);
  if (r < 0) {
    LogConsoleLine("\n http_write_header write_all failed!!!");
    return -1;
  }
  return r;
}

int http_method(SOCKET s, const TunnelDest* dest, int method) {
  if (s == INVALID_SOCKET) {
    LogConsoleLine("http_method: fd == -1");
    return -1;
  }
  // A POST opens a tunnel: a new number the relay pairs it by, one an outsider cannot guess.
  if (method == HTTP_POST) httpRequestTargetNumber = RandomU32();
  return http_method_numbered(s, dest, method, httpRequestTargetNumber);
}

int http_method_numbered(SOCKET s, const TunnelDest* dest, int method, uint32_t number) {
  if (s == INVALID_SOCKET) {
    LogConsoleLine("http_method: fd == -1");
    return -1;
  }
  if (!dest->host_name || strlen(dest->host_name) > HTTP_HOST_NAME_MAX) return -1;
  char uri[HTTP_HOST_NAME_MAX + 64];
  int n = 0;
  if (dest->proxy_name) n = snprintf(uri, sizeof uri, "http://%s:%d", dest->host_name, dest->host_port);
  snprintf(uri + n, sizeof uri - static_cast<size_t>(n), "/index.html?crap=%u", number);
  char host[HTTP_HOST_NAME_MAX + 8];
  snprintf(host, sizeof host, "%s:%d", dest->host_name, dest->host_port);

  HttpRequest request{method, strdup(uri), 1, 1, nullptr};
  bool ok = request.uri && http_add_header(&request, "Host", host) == 0 &&
            http_add_header(&request, "Connection", "close") == 0 &&
            (!dest->proxy_authorization ||
             http_add_header(&request, "Proxy-Authorization", dest->proxy_authorization) == 0) &&
            (!dest->user_agent || http_add_header(&request, "User-Agent", dest->user_agent) == 0);
  // The POST says how long its body is, so a proxy passes the frames on as its body
  // rather than taking them for the next request.
  char length[16];
  snprintf(length, sizeof length, "%d", dest->post_length);
  ok = ok && (method != HTTP_POST || dest->post_length <= 0 || http_add_header(&request, "Content-Length", length) == 0);
  if (!ok) {
    http_clear_request(&request);
    return -1;
  }
  return http_write_header(s, &request);
}
