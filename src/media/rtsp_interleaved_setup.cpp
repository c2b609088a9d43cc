// The two rewrites of a SETUP whose player wants RTP inside its connection: towards the
// camera the request asks for UDP, towards the player the answer says interleaved.
#include <cstdio>
#include <cstring>

#include "media/rtsp_interleaved.h"
#include "media/rtsp_text.h"

namespace {
constexpr size_t npos = std::string_view::npos;

struct Span {
  size_t at;
  size_t len;
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The value of the head's Transport header (from after its colon to its line end, blanks
// before it left out); npos at when there is none. The head ends at its empty line.
Span TransportValue(std::string_view text) {
  size_t line = text.find('\n');  // the first line is the request or status line
  while (line != npos && line + 1 < text.size()) {
    size_t start = line + 1;
    size_t end = text.find('\n', start);
    if (end == npos) end = text.size();
    std::string_view l = text.substr(start, end - start);
    if (Trim(l).empty()) break;
    if (RtspStartsWithNoCase(l, "Transport:")) {
      size_t v = start + 10;
      while (v < end && (text[v] == ' ' || text[v] == '\t')) v++;
      size_t e = end;
      if (e > v && text[e - 1] == '\r') e--;
      return {v, e - v};
    }
    line = end;
  }
  return {npos, 0};
}

// The next ',' or ';' separated piece of s from *pos on.
std::string_view NextPiece(std::string_view s, size_t* pos, char sep) {
  size_t end = s.find(sep, *pos);
  if (end == npos) end = s.size();
  std::string_view piece = s.substr(*pos, end - *pos);
  *pos = end + 1;
  return Trim(piece);
}

// A channel number 0..255.
bool Channel(std::string_view s, uint8_t* out) {
  if (s.empty() || s.size() > 3) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > INTERLEAVED_CHANNEL_MAX) return false;
  *out = static_cast<uint8_t>(v);
  return true;
}

// "A-B" or "A" (then B is A + 1).
bool ChannelPair(std::string_view s, uint8_t* a, uint8_t* b) {
  size_t dash = s.find('-');
  if (dash == npos) {
    if (!Channel(s, a) || *a == INTERLEAVED_CHANNEL_MAX) return false;
    *b = static_cast<uint8_t>(*a + 1);
    return true;
  }
  return Channel(s.substr(0, dash), a) && Channel(s.substr(dash + 1), b);
}

// text with [value.at, value.at + value.len) replaced by repl, into out.
int Replaced(std::string_view text, Span value, std::string_view repl, char* out, int outMax) {
  size_t total = text.size() - value.len + repl.size();
  if (total > static_cast<size_t>(outMax)) return INTERLEAVED_NO_ROOM;
  memcpy(out, text.data(), value.at);
  memcpy(out + value.at, repl.data(), repl.size());
  size_t rest = value.at + value.len;
  memcpy(out + value.at + repl.size(), text.data() + rest, text.size() - rest);
  return static_cast<int>(total);
}
}  // namespace

int InterleavedSetupRequest(std::string_view text, char* out, int outMax, uint8_t* rtpCh, uint8_t* rtcpCh) {
  Span value = TransportValue(text);
  if (value.at == npos) return INTERLEAVED_NOT_ASKED;
  std::string_view v = text.substr(value.at, value.len);
  // A player that offers UDP anywhere is served over UDP, as before.
  if (v.find("client_port=") != npos) return INTERLEAVED_NOT_ASKED;
  size_t pos = 0;
  while (pos <= v.size()) {
    std::string_view offer = NextPiece(v, &pos, ',');
    size_t p = 0;
    if (!RtspStartsWithNoCase(NextPiece(offer, &p, ';'), "RTP/AVP/TCP")) continue;
    while (p <= offer.size()) {
      std::string_view param = NextPiece(offer, &p, ';');
      if (!RtspStartsWithNoCase(param, "interleaved=")) continue;
      uint8_t a = 0, b = 0;
      if (!ChannelPair(param.substr(12), &a, &b)) return INTERLEAVED_BAD_CHANNEL;
      char repl[64];
      int n = snprintf(repl, sizeof repl, "RTP/AVP;unicast;client_port=%d-%d", INTERLEAVED_CLIENT_PORT_BASE + a,
                       INTERLEAVED_CLIENT_PORT_BASE + b);
      int len = Replaced(text, value, std::string_view(repl, static_cast<size_t>(n)), out, outMax);
      if (len < 0) return len;
      *rtpCh = a;
      *rtcpCh = b;
      return len;
    }
  }
  return INTERLEAVED_NOT_ASKED;
}

int InterleavedSetupAnswer(std::string_view text, uint8_t rtpCh, uint8_t rtcpCh, char* out, int outMax) {
  Span value = TransportValue(text);
  if (value.at == npos) return INTERLEAVED_NOT_ASKED;
  std::string_view v = text.substr(value.at, value.len);
  size_t pos = 0;
  std::string_view first = NextPiece(v, &pos, ',');
  // The ports and addresses of UDP mean nothing inside the connection; the stream's
  // source identifier and mode still do.
  char repl[256];
  int n = snprintf(repl, sizeof repl, "RTP/AVP/TCP;unicast;interleaved=%d-%d", rtpCh, rtcpCh);
  size_t p = 0;
  NextPiece(first, &p, ';');  // the camera's own lower transport
  while (p <= first.size()) {
    std::string_view param = NextPiece(first, &p, ';');
    if (!RtspStartsWithNoCase(param, "ssrc=") && !RtspStartsWithNoCase(param, "mode=")) continue;
    if (n + 1 + param.size() >= sizeof repl) break;
    repl[n++] = ';';
    memcpy(repl + n, param.data(), param.size());
    n += static_cast<int>(param.size());
  }
  return Replaced(text, value, std::string_view(repl, static_cast<size_t>(n)), out, outMax);
}
