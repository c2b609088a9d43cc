#include "transport/http_response.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "core/clock.h"
#include "core/log.h"
#include "platform/readset.h"
#include "transport/http_body.h"

namespace {
// The end of "\r\n\r\n" in head[0..len), searching from 'from'; -1 when not there.
int HeadEnd(const char* head, int from, int len) {
  for (int i = from < 0 ? 0 : from; i + 4 <= len; i++)
    if (memcmp(head + i, "\r\n\r\n", 4) == 0) return i + 4;
  return -1;
}

bool WaitReadable(SOCKET s, int ms) {
  ReadSet set;
  ReadSetZero(&set);
  ReadSetAdd(&set, s);
  return SockSelect(s + 1, &set, static_cast<long>(ms) * 1000) == 1;
}

// A decimal number of at most 9 digits from p up to (not including) stop.
int Number(const char* p, const char* stop, int* out) {
  if (p == stop || stop - p > 9) return -1;
  int v = 0;
  for (; p < stop; p++) {
    if (!isdigit(static_cast<unsigned char>(*p))) return -1;
    v = v * 10 + (*p - '0');
  }
  *out = v;
  return 0;
}

// Outside bytes on the console show as themselves only when printable.
char Shown(char c) { return isprint(static_cast<unsigned char>(c)) ? c : '?'; }

bool NameIs(const char* p, const char* colon, const char* name) {
  const size_t n = strlen(name);
  return static_cast<size_t>(colon - p) == n && strncasecmp(p, name, n) == 0;
}

// The value between the colon and the line end, without the blanks round it.
void Trim(const char** from, const char** to) {
  while (*from < *to && (**from == ' ' || **from == '\t')) ++*from;
  while (*to > *from && ((*to)[-1] == ' ' || (*to)[-1] == '\t')) --*to;
}

// A Content-Length value: decimal digits only, at most 18 of them (no overflow).
bool LengthValue(const char* p, const char* stop, int64_t* out) {
  if (p == stop || stop - p > 18) return false;
  int64_t v = 0;
  for (; p < stop; p++) {
    if (!isdigit(static_cast<unsigned char>(*p))) return false;
    v = v * 10 + (*p - '0');
  }
  *out = v;
  return true;
}
}  // namespace

int http_parse_body_headers(const char* head, int length, HttpResponse* response) {
  response->body_mode = BODY_UNTIL_CLOSE;
  response->content_length = -1;
  bool chunked = false, coded = false;
  const char* end = head + length;
  const char* line = static_cast<const char*>(memchr(head, '\n', static_cast<size_t>(length)));
  while (line && ++line < end) {
    const char* eol = static_cast<const char*>(memchr(line, '\n', static_cast<size_t>(end - line)));
    if (!eol) break;
    const char* stop = eol > line && eol[-1] == '\r' ? eol - 1 : eol;
    const char* colon = static_cast<const char*>(memchr(line, ':', static_cast<size_t>(stop - line)));
    if (colon) {
      const char* v = colon + 1;
      const char* ve = stop;
      Trim(&v, &ve);
      if (NameIs(line, colon, "Transfer-Encoding")) {
        // Only chunked is undone here; a body in any other coding cannot carry frames.
        coded = true;
        chunked = ve - v == 7 && strncasecmp(v, "chunked", 7) == 0;
        if (!chunked) {
          LogConsoleLine("http_parse_response: unsupported transfer coding");
          return -1;
        }
      } else if (NameIs(line, colon, "Content-Length")) {
        int64_t n = -1;
        if (!LengthValue(v, ve, &n) || (response->content_length >= 0 && n != response->content_length)) {
          LogConsoleLine("http_parse_response: bad Content-Length");
          return -1;
        }
        response->content_length = n;
      }
    }
    line = eol;
  }
  // RFC 9112, 6.3: a chunked coding overrides any length.
  if (coded && chunked) {
    response->body_mode = BODY_CHUNKED;
    response->content_length = -1;
  } else if (response->content_length >= 0) {
    response->body_mode = BODY_LENGTH;
  }
  return 0;
}

bool http_status_refused(const char* text, int length) {
  static constexpr char VERSION[] = "HTTP/1.";
  constexpr int VERSION_LEN = sizeof VERSION - 1;
  constexpr int STATUS_AT = VERSION_LEN + 2;       // behind the minor version and a space
  static_assert(HTTP_STATUS_LINE_MIN == STATUS_AT + 3, "the version, a space and three digits");
  if (length < HTTP_STATUS_LINE_MIN || memcmp(text, VERSION, VERSION_LEN) != 0) return false;
  const char statusClass = text[STATUS_AT];
  return statusClass != '1' && statusClass != '2';
}

int http_parse_status_line(const char* head, int length, HttpResponse* response) {
  static constexpr char PREFIX[] = "HTTP/";
  constexpr int PREFIX_LEN = sizeof PREFIX - 1;
  if (length < PREFIX_LEN || memcmp(head, PREFIX, PREFIX_LEN) != 0) {
    char c[4] = {' ', ' ', ' ', ' '};
    for (int i = 0; i < 4 && i < length; i++) c[i] = Shown(head[i]);
    LogConsoleLine("http_parse_response: expected \"HTTP\", but got %c%c%c%c", c[0], c[1], c[2], c[3]);
    return -1;
  }
  const char* end = head + length;
  const char* p = head + PREFIX_LEN;
  const char* dot = static_cast<const char*>(memchr(p, '.', static_cast<size_t>(end - p)));
  if (!dot) return -1;
  const char* sp1 = static_cast<const char*>(memchr(dot + 1, ' ', static_cast<size_t>(end - dot - 1)));
  if (!sp1) return -1;
  const char* sp2 = static_cast<const char*>(memchr(sp1 + 1, ' ', static_cast<size_t>(end - sp1 - 1)));
  if (!sp2) return -1;
  const char* cr = static_cast<const char*>(memchr(sp2 + 1, '\r', static_cast<size_t>(end - sp2 - 1)));
  if (!cr) return -1;
  if (end - cr < 2 || memcmp(cr, "\r\n", 2) != 0) {
    LogConsoleLine("http_parse_request: invalid line ending");
    return -1;
  }
  int major, minor, status;
  if (Number(p, dot, &major) || Number(dot + 1, sp1, &minor) || Number(sp1 + 1, sp2, &status)) return -1;
  char* reason = static_cast<char*>(malloc(static_cast<size_t>(cr - sp2)));
  if (!reason) {
    LogConsoleLine("http_parse_response: out of memory");
    return -1;
  }
  memcpy(reason, sp2 + 1, static_cast<size_t>(cr - sp2 - 1));
  reason[cr - sp2 - 1] = 0;
  response->major_version = major;
  response->minor_version = minor;
  response->status_code = status;
  response->reason = reason;
  response->headers = nullptr;
  return 0;
}

void http_head_start(HttpHeadReader* reader) {
  reader->len = 0;
  reader->headLen = -1;
}

int http_head_read(SOCKET s, HttpHeadReader* reader) {
  if (reader->headLen >= 0) return 1;
  // Peek first and take only up to the blank line: frames the relay sends right behind
  // the head belong to the frame reader.
  char* head = reader->head;
  const int len = reader->len;
  const int n = SockPeek(s, head + len, HTTP_RESPONSE_HEAD_MAX - len);
  if (n == 0) return -1;  // closed mid-head
  if (n < 0) return SockLastError() == WSAEWOULDBLOCK ? 0 : -1;
  const int end = HeadEnd(head, len - 3, len + n);
  const int take = end < 0 ? n : end - len;
  if (SockRecv(s, head + len, take) != take) return -1;
  reader->len += take;
  reader->headLen = end;
  if (end >= 0) return 1;
  return reader->len == HTTP_RESPONSE_HEAD_MAX ? -1 : 0;  // too long for the buffer
}

int http_head_response(const HttpHeadReader* reader, HttpResponse** response_out) {
  *response_out = nullptr;
  const int headLen = reader->headLen;
  if (headLen < 0) return -1;
  HttpResponse* r = static_cast<HttpResponse*>(calloc(1, sizeof(HttpResponse)));
  if (!r) {
    LogConsoleLine("http_parse_response: out of memory");
    return -1;
  }
  r->major_version = r->minor_version = r->status_code = -1;
  if (http_parse_status_line(reader->head, headLen, r) != 0) {
    free(r);
    return -1;
  }
  if (http_parse_body_headers(reader->head, headLen, r) != 0) {
    http_free_response(r);
    return -1;
  }
  *response_out = r;
  return headLen;
}

int http_parse_response(SOCKET s, HttpResponse** response_out) {
  *response_out = nullptr;
  if (SockSetNonBlocking(s, true) != 0) return -1;
  HttpHeadReader reader;
  http_head_start(&reader);
  const int64_t deadline = NowMs() + HTTP_RESPONSE_DEADLINE_MS;
  for (;;) {
    if (WaitReadable(s, HTTP_RESPONSE_WAIT_MS)) {
      const int r = http_head_read(s, &reader);
      if (r < 0) return -1;
      if (r > 0) break;
    }
    if (NowMs() > deadline) return -1;
  }
  return http_head_response(&reader, response_out);
}

void http_free_response(HttpResponse* response) {
  if (!response) return;
  free(response->reason);
  free(response);
}

int http_error_to_errno(int negative_status) {
  if (negative_status == -1) return SockLastError();
  const int status = -negative_status;
  if (status >= 200 && status <= 206) return 0;
  switch (status) {
    case 400: LogConsoleLine("http_error_to_errno: 400 bad request"); return 5;
    case 401: LogConsoleLine("http_error_to_errno: 401 unauthorized"); return 13;
    case 403: LogConsoleLine("http_error_to_errno: 403 forbidden"); return 13;
    case 404: LogConsoleLine("http_error_to_errno: 404 not found"); return 2;
    case 411: LogConsoleLine("http_error_to_errno: 411 length required"); return 5;
    case 413: LogConsoleLine("http_error_to_errno: 413 request entity too large"); return 5;
    // The line names 413 for 505 as well; it is the text operators know.
    case 505: LogConsoleLine("http_error_to_errno: 413 HTTP version not supported"); return 5;
    default: break;
  }
  const bool known = status == 100 || status == 101 || (status >= 300 && status <= 305) || status == 402 ||
                     (status >= 405 && status <= 410) || status == 412 || status == 414 || status == 415 ||
                     (status >= 500 && status <= 504);
  if (known)
    LogConsoleLine("http_error_to_errno: HTTP error %d", negative_status);
  else
    LogConsoleLine("http_error_to_errno: unknown error %d", negative_status);
  return 5;
}
