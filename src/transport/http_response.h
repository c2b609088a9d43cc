// The response head a tunnel reads on its input connection, and what a refused status
// means. The head comes from a relay or a proxy: its size and the time it takes are
// bounded, and the bytes behind it stay in the socket for the frame reader.
#pragma once
#include <cstdint>

#include "core/timeouts.h"
#include "platform/net.h"

struct HttpResponse {
  int major_version;  // -1 until parsed
  int minor_version;
  int status_code;
  char* reason;
  void* headers;      // header lines are not kept: always empty
  // How the body after the head is delimited (http_body.h), from the header lines that
  // say it: Transfer-Encoding: chunked, else Content-Length, else until the close.
  uint8_t body_mode;
  int64_t content_length;  // BODY_LENGTH only
};

constexpr int HTTP_RESPONSE_HEAD_MAX = 2048;   // a longer head fails

// A response head being collected from a non-blocking socket, a step at a time.
struct HttpHeadReader {
  char head[HTTP_RESPONSE_HEAD_MAX];
  int len;      // bytes collected
  int headLen;  // the head's length once the blank line has come, else -1
};
void http_head_start(HttpHeadReader* reader);
// Takes what has arrived, up to the blank line: 1 the head is complete, 0 not yet
// (nothing there), -1 failed (closed, an error, longer than the buffer).
int http_head_read(SOCKET s, HttpHeadReader* reader);
// Parses a complete head; as http_parse_response.
int http_head_response(const HttpHeadReader* reader, HttpResponse** response_out);

// Reads a response head within the deadline and parses its status line. The head's
// length and *response_out (freed with http_free_response) on success, -1 otherwise.
int http_parse_response(SOCKET s, HttpResponse** response_out);
// Parses the status line at the start of a head of length bytes; 0, or -1 (nothing kept).
int http_parse_status_line(const char* head, int length, HttpResponse* response);
// Reads the body's delimitation from the header lines of a complete head (status line
// first, blank line last) into response; 0, or -1 for a head whose body cannot be
// read: a transfer coding other than chunked, a bad or contradictory Content-Length.
int http_parse_body_headers(const char* head, int length, HttpResponse* response);
void http_free_response(HttpResponse* response);
// Whether an answer's first length bytes start with an HTTP/1.x status line (its first
// HTTP_STATUS_LINE_MIN characters, "HTTP/1.1 407", are enough) whose status is not 1xx
// or 2xx.
constexpr int HTTP_STATUS_LINE_MIN = 12;
bool http_status_refused(const char* text, int length);
// Reports a status the service does not accept (negated, as the caller passes it) and
// maps it to an error number; -1 gives the platform's last error.
int http_error_to_errno(int negative_status);
