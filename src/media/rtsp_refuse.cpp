// The error answer to a player request while no stream is behind the proxy.
#include "media/rtsp_refuse.h"

#include <cstdio>
#include <cstring>

#include "core/clock.h"
#include "core/log.h"
#include "media/rtsp_context.h"
#include "media/player_queue.h"
#include "media/rtsp_leave.h"
#include "media/rtsp_text.h"

namespace {
constexpr std::string_view HEAD_END = "\r\n\r\n";
constexpr std::string_view CSEQ_NAME = "cseq";

bool Blank(char ch) { return ch == ' ' || ch == '\t'; }
bool Digit(char ch) { return ch >= '0' && ch <= '9'; }

// The value of one header line when it is "CSeq: digits", else empty.
std::string_view CSeqOfLine(std::string_view line) {
  if (!RtspStartsWithNoCase(line, CSEQ_NAME)) return {};
  size_t i = CSEQ_NAME.size();
  while (i < line.size() && Blank(line[i])) i++;
  if (i == line.size() || line[i] != ':') return {};
  i++;
  while (i < line.size() && Blank(line[i])) i++;
  const size_t from = i;
  while (i < line.size() && Digit(line[i])) i++;
  const size_t digits = i - from;
  while (i < line.size() && Blank(line[i])) i++;
  if (i != line.size() || digits == 0 || digits > RTSP_CSEQ_DIGITS_MAX) return {};
  return line.substr(from, digits);
}
}  // namespace

std::string_view RtspRequestCSeq(std::string_view text) {
  const std::string_view head = text.substr(0, text.find(HEAD_END));
  // The first line is the request line; headers follow, one a line.
  size_t at = head.find("\r\n");
  while (at != std::string_view::npos) {
    at += 2;
    const size_t eol = head.find("\r\n", at);
    const std::string_view line = head.substr(at, eol == std::string_view::npos ? std::string_view::npos : eol - at);
    const std::string_view cseq = CSeqOfLine(line);
    if (!cseq.empty()) return cseq;
    at = eol;
  }
  return {};
}

bool RtspRequestHeadComplete(std::string_view text) { return text.find(HEAD_END) != std::string_view::npos; }

int BuildRtspRefusal(std::string_view cseq, char* out) {
  if (cseq.size() > RTSP_CSEQ_DIGITS_MAX) cseq = {};
  int n = cseq.empty()
              ? snprintf(out, RTSP_REFUSAL_MAX, "RTSP/1.0 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n")
              : snprintf(out, RTSP_REFUSAL_MAX, "RTSP/1.0 503 Service Unavailable\r\nCSeq: %.*s\r\nContent-Length: 0\r\n\r\n",
                         static_cast<int>(cseq.size()), cseq.data());
  return n < 0 ? 0 : n;
}

void ReadRefusedPlayer() {
  RtspClient& c = rtsp_client;
  if (!c.refusing) {
    c.refusing = 1;
    c.dataLen = 0;
  }
  // Never full here: a full buffer is answered at once.
  const int n = SockRecv(c.fd, c.data + c.dataLen, RTSP_DATA_SIZE - c.dataLen);
  if (n == 0) {
    RtspPlayerClosed();
    return;
  }
  if (n < 0) {
    LogMessage("\n error on recv() rtsp_client.fd = %d\n", c.fd);
    CloseRtspConnection();  // nothing of it is kept for later
    return;
  }
  c.dataLen += n;
  const std::string_view text(reinterpret_cast<const char*>(c.data), static_cast<size_t>(c.dataLen));
  if (!RtspRequestHeadComplete(text) && c.dataLen < RTSP_DATA_SIZE) return;  // the rest of the head is on its way
  char answer[RTSP_REFUSAL_MAX];
  const int len = BuildRtspRefusal(RtspRequestCSeq(text), answer);
  LogMessage("\n no stream for the rtsp client, refused, time = %u s\n", NowSeconds());
  // Through the player's queue, behind anything still waiting there, never inside a frame.
  if (PlayerQueueText(reinterpret_cast<const uint8_t*>(answer), len) != PLAYER_QUEUED || PlayerQueuePending() > 0)
    LogMessage("\n FAIELD to send RTSP response to player!\n");
  CloseRtspConnection();
}
