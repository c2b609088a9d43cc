#include "media/rtsp_text.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "core/log.h"

namespace {
constexpr size_t npos = std::string_view::npos;

struct Number {
  int value;
  size_t at;      // first digit, from the start of the text read
  size_t digits;  // 0: no digit, value 0
};

// A short number text as atoi reads it: leading blanks, then the digits up to the first
// other character.
Number DecimalValue(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) i++;
  Number n{0, i, 0};
  // Stops at the first other character: " 5004" gives value 5004, at 1, digits 4. There is no
  // overflow check; callers pass at most RTSP_PORT_TEXT_MAX characters.
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) n.value = n.value * 10 + (s[i] - '0');
  n.digits = i - n.at;
  return n;
}

// Puts value over the digits text[at, at + digits); fewer digits close the text up.
void ReplaceDigits(char* text, int* len, int at, int digits, int value) {
  char d[8];
  int n = snprintf(d, sizeof(d), "%d", value);
  memcpy(text + at, d, static_cast<size_t>(n));
  memmove(text + at + n, text + at + digits, static_cast<size_t>(*len - at - digits));
  *len -= digits - n;
}
bool SessionIdChar(char ch) {
  if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) return true;
  return ch == '$' || ch == '-' || ch == '_' || ch == '.' || ch == '+';
}

size_t SkipBlanks(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) i++;
  return i;
}

// The id in one header line (without its LF) known to be a Session header, the value
// starting at i.
int SessionInLine(std::string_view line, size_t i, size_t lineAt, RtspSessionField* out) {
  i = SkipBlanks(line, i);
  const size_t at = i;
  while (i < line.size() && SessionIdChar(line[i])) i++;
  const size_t len = i - at;
  if (len == 0 || len > RTSP_SESSION_ID_MAX) return RTSP_SESSION_BAD;
  i = SkipBlanks(line, i);
  // Parameters follow a ';'; otherwise the line ends (a CR before its LF).
  if (i < line.size() && line[i] != ';' && !(line[i] == '\r' && i + 1 == line.size())) return RTSP_SESSION_BAD;
  *out = RtspSessionField{static_cast<int>(lineAt + at), static_cast<int>(len)};
  return RTSP_SESSION_FOUND;
}
}  // namespace

int FindRtspSession(std::string_view text, RtspSessionField* out) {
  constexpr std::string_view NAME = "Session";
  size_t at = text.find('\n');  // the first line is the request or status line
  while (at != npos) {
    const size_t start = at + 1;
    const size_t end = text.find('\n', start);
    // A line the text does not end is cut off: nothing in it can be trusted whole.
    const std::string_view line = text.substr(start, end == npos ? npos : end - start);
    if (line.empty() || line == "\r") return RTSP_SESSION_NONE;  // the head ends
    if (RtspStartsWithNoCase(line, NAME)) {
      const size_t colon = SkipBlanks(line, NAME.size());
      if (colon < line.size() && line[colon] == ':') {
        if (end == npos) return RTSP_SESSION_BAD;
        return SessionInLine(line, colon + 1, start, out);
      }
    }
    at = end;
  }
  return RTSP_SESSION_NONE;
}

int ReplaceRtspSession(std::string_view text, const RtspSessionField& found, std::string_view id,
                       char* out, int outSize) {
  if (found.at < 0 || found.len <= 0 || static_cast<size_t>(found.at) + static_cast<size_t>(found.len) > text.size())
    return -1;
  const size_t tail = text.size() - static_cast<size_t>(found.at + found.len);
  const size_t total = static_cast<size_t>(found.at) + id.size() + tail;
  if (outSize < 0 || total > static_cast<size_t>(outSize)) return -1;
  memmove(out, text.data(), static_cast<size_t>(found.at));
  memcpy(out + found.at, id.data(), id.size());
  memcpy(out + found.at + id.size(), text.data() + found.at + found.len, tail);
  return static_cast<int>(total);
}

bool RtspStartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool RtspStartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

int DecimalDigits(int n) {
  // Widened before the sign change, since the lowest int has no positive counterpart in int.
  long v = n < 0 ? -static_cast<long>(n) : n;
  int d = 1;
  while (v >= 10) {
    v /= 10;
    d++;
  }
  return d;
}

int ParseRtspTransportPorts(std::string_view text, const char* key, bool withTrack,
                            RtspTransport* out) {
  *out = RtspTransport{-1, 0, 0, -1, 0, 0, 0, 0};
  size_t from = 0;
  if (withTrack) {
    size_t t = text.find("trackID=");
    if (t == npos) {
      LogMessage("\n Err - NO trackID!!!\n");
      return RTSP_ERR_NO_TRACK;
    }
    size_t digit = t + strlen("trackID=");
    if (digit < text.size()) out->track = text[digit] - '0';
    from = t;
  }

  size_t c = text.find("CSeq: ", from);
  if (c != npos) {
    size_t start = c + strlen("CSeq: ");
    size_t end = text.find("\r\n", start);
    // A longer CSeq, or one without a line end, leaves cseq at -1; an empty one reads as 0.
    if (end != npos && end - start <= RTSP_PORT_TEXT_MAX)
      out->cseq = DecimalValue(text.substr(start, end - start)).value;
  }

  size_t tr = text.find("Transport", from);
  if (tr == npos) return RTSP_ERR_NO_TRANSPORT;
  // Searched only from "Transport" on, so the same key earlier in the text is not taken.
  size_t k = text.find(key, tr);
  if (k == npos) {
    LogMessage("\n Err - NO client_port in Transport header!\n");
    return RTSP_ERR_NO_KEY;
  }

  size_t rtpStart = k + strlen(key);
  size_t dash = text.find('-', rtpStart);
  if (dash == npos) {
    LogMessage("\n Err - NO '-' in %s!\n", key);
    return RTSP_ERR_NO_DASH;
  }
  size_t rtpLen = dash - rtpStart;
  // Blanks count towards the limit. Five characters still admit 99999, so RtspSetupResponse checks
  // the upper port bound itself.
  if (rtpLen > RTSP_PORT_TEXT_MAX) {
    LogMessage("\n Err - RTP port string len %d > 5\n", static_cast<int>(rtpLen));
    return RTSP_ERR_RTP_LEN;
  }
  Number rtp = DecimalValue(text.substr(rtpStart, rtpLen));
  out->rtpPort = rtp.value;
  out->rtpAt = static_cast<int>(rtpStart + rtp.at);
  out->rtpDigits = static_cast<int>(rtp.digits);
  // Also catches a text without digits, so a parsed port has at least one digit to replace.
  if (out->rtpPort == 0) {
    LogMessage("\n Err - why LE_rtp_port == 0\n");
    return RTSP_ERR_RTP_ZERO;
  }

  // The RTCP port ends at the parameter's ';' or at the header's line end.
  size_t rtcpStart = dash + 1;
  size_t semi = text.find(';', rtcpStart);
  size_t crlf = text.find("\r\n", rtcpStart);
  // npos is the largest size_t, so a missing mark loses the comparison; with both missing the
  // number runs to the end of the text.
  size_t rtcpEnd = semi < crlf ? semi : crlf;
  if (rtcpEnd == npos) rtcpEnd = text.size();
  size_t rtcpLen = rtcpEnd - rtcpStart;
  if (rtcpLen > RTSP_PORT_TEXT_MAX) {
    LogMessage("\n Err - RTCP port string len %d > 5\n", static_cast<int>(rtcpLen));
    return RTSP_ERR_RTCP_LEN;
  }
  Number rtcp = DecimalValue(text.substr(rtcpStart, rtcpLen));
  out->rtcpPort = rtcp.value;
  out->rtcpAt = static_cast<int>(rtcpStart + rtcp.at);
  out->rtcpDigits = static_cast<int>(rtcp.digits);
  if (out->rtcpPort == 0) {
    LogMessage("\n Err - why LE_rtcp_port == 0\n");
    return RTSP_ERR_RTCP_ZERO;
  }
  return RTSP_PARSE_OK;
}

int RewriteTransportPorts(char* text, int* len, const RtspTransport& found, int newRtp, int newRtcp) {
  const bool inside = found.rtpDigits > 0 && found.rtcpDigits > 0 && found.rtpAt >= 0 &&
                      found.rtpAt + found.rtpDigits <= found.rtcpAt &&
                      found.rtcpAt + found.rtcpDigits <= *len;
  // Both numbers are checked before either is written, so a refusal cannot leave half a rewrite.
  // Putting 9998 and 9999 over 10000-10001 passes and shortens the text by two.
  if (!inside || newRtp < 0 || newRtcp < 0 || DecimalDigits(newRtp) > found.rtpDigits ||
      DecimalDigits(newRtcp) > found.rtcpDigits)
    return -6;
  // The later number first, so that the earlier one's place still holds.
  ReplaceDigits(text, len, found.rtcpAt, found.rtcpDigits, newRtcp);
  ReplaceDigits(text, len, found.rtpAt, found.rtpDigits, newRtp);
  return 1;
}
