// Any bytes as the answer to a tunnel's GET, from a relay or a proxy that then hangs
// up: the head reader over a socket, and the status-line parser on exactly the bytes.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/net.h"
#include "transport/http_body.h"
#include "transport/http_response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  // Exactly as long as the input, so a read past its end is caught.
  std::unique_ptr<char[]> exact(new char[size ? size : 1]);
  memcpy(exact.get(), data, size);
  HttpResponse direct{-1, -1, -1, nullptr, nullptr, 0, -1};
  if (http_parse_status_line(exact.get(), static_cast<int>(size), &direct) == 0) {
    if (direct.status_code < 0 || !direct.reason) __builtin_trap();
    free(direct.reason);
  }

  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  if (size && write(sv[1], data, size) != static_cast<ssize_t>(size)) __builtin_trap();
  close(sv[1]);
  HttpResponse* r = nullptr;
  const int n = http_parse_response(sv[0], &r);
  if (n > 0) {
    if (!r || n > HTTP_RESPONSE_HEAD_MAX || n > static_cast<int>(size)) __builtin_trap();
    if (memcmp(data + n - 4, "\r\n\r\n", 4) != 0) __builtin_trap();  // cut right after the blank line
    // The body's delimitation is one of the three, a length only with its own mode.
    if (r->body_mode > BODY_CHUNKED || (r->body_mode == BODY_LENGTH) != (r->content_length >= 0)) __builtin_trap();
    // What follows the head is still in the socket.
    char rest[8192];
    const ssize_t left = recv(sv[0], rest, sizeof rest, MSG_DONTWAIT);
    if (static_cast<size_t>(left < 0 ? 0 : left) != size - static_cast<size_t>(n)) __builtin_trap();
    http_free_response(r);
  } else if (n != -1 || r) {
    __builtin_trap();
  }
  close(sv[0]);
  return 0;
}
