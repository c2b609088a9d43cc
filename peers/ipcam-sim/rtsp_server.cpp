#include "rtsp_server.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "cam_log.h"
#include "context.h"
#include "media_source.h"
#include "relay_out.h"

namespace {

constexpr int RTSP_OUT_MAX = 4096;

struct Request {
  char method[24];
  char url[256];
  int cseq;            // -1: none
  char transport[256];
  int contentLength;
  bool hasSession;
  char session[320];   // the Session header's id, without its parameters
};

// The value of header name in the head (lines after the first), or false.
bool Header(const char* head, int headLen, const char* name, char* out, size_t size) {
  const size_t n = strlen(name);
  const char* end = head + headLen;
  for (const char* line = head; line < end;) {
    const char* eol = static_cast<const char*>(memchr(line, '\n', static_cast<size_t>(end - line)));
    if (!eol) eol = end;
    // The length test keeps line[n] inside the head, and the colon test stops a name from matching
    // a longer one that begins with it. Names match in either case.
    if (static_cast<size_t>(eol - line) > n && strncasecmp(line, name, n) == 0 && line[n] == ':') {
      const char* v = line + n + 1;
      while (v < eol && (*v == ' ' || *v == '\t')) ++v;
      const char* vend = eol;
      while (vend > v && (vend[-1] == '\r' || vend[-1] == ' ')) --vend;
      // A value too long for out is cut to size - 1 bytes, which leaves room for the terminator.
      const size_t len = static_cast<size_t>(vend - v) < size - 1 ? static_cast<size_t>(vend - v) : size - 1;
      memcpy(out, v, len);
      out[len] = '\0';
      return true;
    }
    line = eol + 1;
  }
  return false;
}

// Parses one request head of headLen bytes (without the blank line).
bool ParseRequest(const char* head, int headLen, Request* r) {
  *r = Request{};
  r->cseq = -1;
  char first[320];
  const char* eol = static_cast<const char*>(memchr(head, '\n', static_cast<size_t>(headLen)));
  const size_t firstLen = eol ? static_cast<size_t>(eol - head) : static_cast<size_t>(headLen);
  if (firstLen >= sizeof first) return false;
  memcpy(first, head, firstLen);
  first[firstLen] = '\0';
  if (sscanf(first, "%23s %255s", r->method, r->url) != 2) return false;
  char v[64];
  if (Header(head, headLen, "CSeq", v, sizeof v)) r->cseq = atoi(v);
  if (Header(head, headLen, "Content-Length", v, sizeof v)) r->contentLength = atoi(v);
  Header(head, headLen, "Transport", r->transport, sizeof r->transport);
  r->hasSession = Header(head, headLen, "Session", r->session, sizeof r->session);
  r->session[strcspn(r->session, "; \t")] = '\0';
  return true;
}

// A request that names a session must name this one (RFC 2326, 12.37); one without a
// Session header is taken, as DESCRIBE and OPTIONS always are.
bool SessionKnown(const RtspState& r, const Request& q) {
  static constexpr const char* NAMED[] = {"SETUP", "PLAY", "PAUSE", "TEARDOWN", "GET_PARAMETER", "SET_PARAMETER"};
  if (!q.hasSession) return true;
  bool named = false;
  for (const char* m : NAMED) named = named || strcmp(q.method, m) == 0;
  if (!named) return true;
  char id[16];
  snprintf(id, sizeof id, "%08X", r.sessionId);
  return r.sessionId != 0 && strcmp(q.session, id) == 0;
}

// The track of a SETUP URL: the digit after "trackID=", as the service's proxy reads it.
int TrackOf(const char* url) {
  // "trackID=" is 8 characters, so t[8] is the digit; if the URL ends there it is the terminator,
  // and the result is -1.
  const char* t = strstr(url, "trackID=");
  if (!t || t[8] < '0' || t[8] > '9') return -1;
  return t[8] - '0';
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 454: return "Session Not Found";
    case 455: return "Method Not Valid in This State";
    case 461: return "Unsupported Transport";
    case 501: return "Not Implemented";
    default: return "Error";
  }
}

// Writes the status line, CSeq and Server; returns the length written.
int Start(char* out, int status, int cseq) {
  // The header block is left open: the caller appends its own headers and the blank line. out must
  // hold RTSP_OUT_MAX bytes. A request without a CSeq is answered with 0.
  return snprintf(out, RTSP_OUT_MAX, "RTSP/1.0 %d %s\r\nCSeq: %d\r\nServer: ipcam-sim\r\n", status, Reason(status),
                  cseq < 0 ? 0 : cseq);
}

// Answers one request; returns the status for the log.
int Respond(CamContext& cam, Session& s, const Request& q) {
  RtspState& r = s.rtsp;
  char out[RTSP_OUT_MAX];
  int n = 0;
  int status = 200;
  int track = -1;
  if (!SessionKnown(r, q)) {
    status = 454;
  } else if (strcmp(q.method, "OPTIONS") == 0) {
    n = Start(out, 200, q.cseq);
    n += snprintf(out + n, sizeof out - n,
                  "Public: OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN, GET_PARAMETER, SET_PARAMETER\r\n\r\n");
  } else if (strcmp(q.method, "DESCRIBE") == 0) {
    const char* sdp = MediaSdp();
    const size_t ul = strlen(q.url);
    n = Start(out, 200, q.cseq);
    n += snprintf(out + n, sizeof out - n,
                  "Content-Base: %s%s\r\nContent-Type: application/sdp\r\nContent-Length: %zu\r\n\r\n%s", q.url,
                  ul && q.url[ul - 1] == '/' ? "" : "/", strlen(sdp), sdp);
  } else if (strcmp(q.method, "SETUP") == 0) {
    track = TrackOf(q.url);
    const char* cp = strstr(q.transport, "client_port=");
    int rtp = 0, rtcp = 0;
    if (track != 1 && !(track == 2 && cam.opts->audio)) {
      status = 404;
    } else if (!cp || sscanf(cp + 12, "%d-%d", &rtp, &rtcp) != 2) {
      status = 461;  // only RTP over UDP is offered
    } else {
      while (r.sessionId == 0 || r.sessionId == r.endedId) r.sessionId = static_cast<uint32_t>(rand()) | 1u;
      r.trackSetUp[track - 1] = true;
      const int sp = cam.opts->serverPort + 2 * (track - 1);
      n = Start(out, 200, q.cseq);
      n += snprintf(out + n, sizeof out - n,
                    "Session: %08X;timeout=60\r\nTransport: RTP/AVP;unicast;client_port=%d-%d;server_port=%d-%d\r\n\r\n",
                    r.sessionId, rtp, rtcp, sp, sp + 1);
    }
  } else if (strcmp(q.method, "PLAY") == 0) {
    if (!r.trackSetUp[0] && !r.trackSetUp[1]) {
      status = 455;
    } else {
      r.playing = true;
      n = Start(out, 200, q.cseq);
      n += snprintf(out + n, sizeof out - n, "Session: %08X\r\nRange: npt=0.000-\r\n\r\n", r.sessionId);
    }
  } else if (strcmp(q.method, "PAUSE") == 0 || strcmp(q.method, "TEARDOWN") == 0) {
    r.playing = false;
    n = Start(out, 200, q.cseq);
    n += snprintf(out + n, sizeof out - n, "Session: %08X\r\n\r\n", r.sessionId);
    if (q.method[0] == 'T') {
      // The session ends, as on a camera: a later request naming it is refused 454, and
      // a new SETUP starts a new session.
      r.trackSetUp[0] = r.trackSetUp[1] = false;
      r.endedId = r.sessionId;
      r.sessionId = 0;
    }
  } else if (strcmp(q.method, "GET_PARAMETER") == 0 || strcmp(q.method, "SET_PARAMETER") == 0) {
    n = Start(out, 200, q.cseq);
    n += snprintf(out + n, sizeof out - n, "Session: %08X\r\nContent-Length: 0\r\n\r\n", r.sessionId);
  } else {
    status = 501;
  }
  if (status != 200) {
    n = Start(out, status, q.cseq);
    n += snprintf(out + n, sizeof out - n, "\r\n");
  }
  if (n >= static_cast<int>(sizeof out)) n = static_cast<int>(sizeof out) - 1;

  char vtl[9], trackText[16] = "", portText[40] = "";
  PeerFormatHex(s.vtlId, 4, vtl, sizeof vtl);
  if (track >= 0) {
    snprintf(trackText, sizeof trackText, " track=%d", track);
    // A SETUP's client ports tell which transport the player asked the proxy for.
    int rtp = 0, rtcp = 0;
    const char* cp = strstr(q.transport, "client_port=");
    if (cp && sscanf(cp + 12, "%d-%d", &rtp, &rtcp) == 2)
      snprintf(portText, sizeof portText, " client_port=%d-%d", rtp, rtcp);
    else
      snprintf(portText, sizeof portText, " client_port=none");
  }
  CamEvent("rtsp vtl=%s request=%s cseq=%d%s status=%d%s", vtl, q.method, q.cseq, trackText, status, portText);
  SendRelayText(cam, s, out, n);
  return status;
}

}  // namespace

bool RtspIsRepeat(RtspState& r, uint8_t seq, const char* text, int len) {
  // The sequence byte has only 256 values and comes round again, so length and text must match
  // too.
  if (r.lastSeq == seq && r.lastLen == len && memcmp(r.lastText, text, static_cast<size_t>(len)) == 0) return true;
  r.lastSeq = seq;
  // Text that does not fit below the size of lastText is remembered with length 0, so its resend
  // counts as a new request.
  r.lastLen = len < static_cast<int>(sizeof r.lastText) ? len : 0;
  memcpy(r.lastText, text, static_cast<size_t>(r.lastLen));
  return false;
}

void RtspOnText(CamContext& cam, Session& s, const char* data, int len) {
  RtspState& r = s.rtsp;
  if (len > RTSP_IN_MAX - r.inLen) {
    CamEvent("note rtsp error=too-long dropped=%d", r.inLen + len);
    r.inLen = 0;
    return;
  }
  memcpy(r.in + r.inLen, data, static_cast<size_t>(len));
  r.inLen += len;
  // Answer every complete request; keep the rest for the next packet.
  for (;;) {
    int headEnd = -1;
    for (int i = 0; i + 3 < r.inLen; ++i) {
      if (memcmp(r.in + i, "\r\n\r\n", 4) == 0) {
        headEnd = i;
        break;
      }
    }
    if (headEnd < 0) return;
    Request q;
    const bool ok = ParseRequest(r.in, headEnd, &q);
    const int total = headEnd + 4 + (ok && q.contentLength > 0 ? q.contentLength : 0);
    if (total > r.inLen) return;  // the body is still to come
    if (ok) {
      Respond(cam, s, q);
    } else {
      CamEvent("note rtsp error=bad-request");
      char out[RTSP_OUT_MAX];
      int n = Start(out, 400, -1);
      n += snprintf(out + n, sizeof out - static_cast<size_t>(n), "\r\n");
      SendRelayText(cam, s, out, n);
    }
    memmove(r.in, r.in + total, static_cast<size_t>(r.inLen - total));
    r.inLen -= total;
  }
}

bool RtspWantsTrack(const Session& s, int track) {
  // track is an index from 0, one less than the number in the URL. A STOP_OP ends the media
  // through stopped even while the RTSP state still says playing.
  return s.rtsp.playing && s.rtsp.trackSetUp[track] && !s.stopped && s.phase == Phase::Streaming;
}
