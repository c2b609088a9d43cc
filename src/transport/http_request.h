// The request heads that open a tunnel's two connections: a POST on the output
// connection and a GET on the input connection, optionally through an HTTP proxy.
#pragma once
#include <cstdint>

#include "platform/net.h"

// Where a tunnel connects and what its request heads carry. The tunnel owns every text.
struct TunnelDest {
  char* host_name;            // the relay's dotted IPv4 address
  int host_port;
  char* proxy_name;           // nullptr: no proxy
  int proxy_port;
  char* proxy_authorization;  // whole header value, "Basic " and base64; a secret, never logged
  char* user_agent;
  int post_length;            // the POST's Content-Length (its body size); 0: none declared
};

enum : int {
  HTTP_GET = 0,
  HTTP_PUT = 1,
  HTTP_POST = 2,
  HTTP_OPTIONS = 3,
  HTTP_HEAD = 4,
  HTTP_DELETE = 5,
  HTTP_TRACE = 6,
};

struct HttpHeader {
  HttpHeader* next;
  char* name;
  char* value;
};

// One request head, built, written and freed.
struct HttpRequest {
  int method;
  char* uri;
  int major_version;  // 1
  int minor_version;  // 1
  HttpHeader* headers;  // in insertion order
};

constexpr int HTTP_HEAD_FIRST_SIZE = 200;   // the head buffer starts here and doubles
constexpr int HTTP_HEAD_MAX_SIZE = 2000;    // headers that would need more are left out
constexpr int HTTP_HOST_NAME_MAX = 255;

// The number in every request target: each POST draws a new one, the GET that follows
// repeats it, so the relay can pair a tunnel's two connections. Tunnel thread only.
extern uint32_t httpRequestTargetNumber;

// Sends all length bytes on a blocking socket; length, or -1 on a send of 0 or an error.
int write_all(SOCKET s, const void* bytes, int length);
// Writes one request head for dest; the bytes written, or -1. A POST draws a new
// request-target number, a GET repeats the last one.
int http_method(SOCKET s, const TunnelDest* dest, int method);
// The same with the request-target number given: a tunnel's later POSTs repeat its first.
int http_method_numbered(SOCKET s, const TunnelDest* dest, int method, uint32_t number);
// Formats and writes a head and frees the request's header list; the bytes written, or -1.
int http_write_header(SOCKET s, HttpRequest* request);
// Appends a header line at the tail; -1 when memory cannot be had.
int http_add_header(HttpRequest* request, const char* name, const char* value);
// Frees the request's texts and headers (not the record itself).
void http_clear_request(HttpRequest* request);
// "GET", "POST", ... or "(uknown)".
const char* http_method_name(int method);
