#include "media/rtsp_text.h"

#include <cstdio>
#include <cstring>

#include "core/log.h"

namespace {
constexpr size_t npos = std::string_view::npos;

// The decimal value of a short number text, as atoi reads it: leading blanks, then the
// digits up to the first other character (none: 0).
int DecimalValue(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) i++;
  int v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) v = v * 10 + (s[i] - '0');
  return v;
}
}  // namespace

bool RtspStartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

int DecimalDigits(int n) {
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
  *out = RtspTransport{-1, 0, 0, -1};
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
    if (end != npos && end - start <= RTSP_PORT_TEXT_MAX)
      out->cseq = DecimalValue(text.substr(start, end - start));
  }

  size_t tr = text.find("Transport", from);
  if (tr == npos) return RTSP_ERR_NO_TRANSPORT;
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
  if (rtpLen > RTSP_PORT_TEXT_MAX) {
    LogMessage("\n Err - RTP port string len %d > 5\n", static_cast<int>(rtpLen));
    return RTSP_ERR_RTP_LEN;
  }
  out->rtpPort = DecimalValue(text.substr(rtpStart, rtpLen));
  if (out->rtpPort == 0) {
    LogMessage("\n Err - why LE_rtp_port == 0\n");
    return RTSP_ERR_RTP_ZERO;
  }

  // The RTCP port ends at the parameter's ';' or at the header's line end.
  size_t rtcpStart = dash + 1;
  size_t semi = text.find(';', rtcpStart);
  size_t crlf = text.find("\r\n", rtcpStart);
  size_t rtcpEnd = semi < crlf ? semi : crlf;
  if (rtcpEnd == npos) rtcpEnd = text.size();
  size_t rtcpLen = rtcpEnd - rtcpStart;
  if (rtcpLen > RTSP_PORT_TEXT_MAX) {
    LogMessage("\n Err - RTCP port string len %d > 5\n", static_cast<int>(rtcpLen));
    return RTSP_ERR_RTCP_LEN;
  }
  out->rtcpPort = DecimalValue(text.substr(rtcpStart, rtcpLen));
  if (out->rtcpPort == 0) {
    LogMessage("\n Err - why LE_rtcp_port == 0\n");
    return RTSP_ERR_RTCP_ZERO;
  }
  return RTSP_PARSE_OK;
}

int RewriteServerPort(char* text, int len, int oldRtp, int oldRtcp, int newRtp, int newRtcp) {
  char oldParam[40], newParam[40];
  int oldLen = snprintf(oldParam, sizeof(oldParam), "%s%d-%d", RTSP_SERVER_PORT_KEY, oldRtp, oldRtcp);
  int newLen = snprintf(newParam, sizeof(newParam), "%s%d-%d", RTSP_SERVER_PORT_KEY, newRtp, newRtcp);
  // Same length only: the response is changed in place and keeps its size.
  if (oldLen != newLen || len < 0) return -6;
  std::string_view view(text, static_cast<size_t>(len));
  size_t at = view.find(std::string_view(oldParam, static_cast<size_t>(oldLen)));
  if (at == npos) return -6;
  memcpy(text + at, newParam, static_cast<size_t>(newLen));
  return 1;
}
