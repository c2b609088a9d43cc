#include "session.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "../shared/camera_link.h"
#include "../shared/camera_wire.h"
#include "../shared/peer_packet.h"
#include "cam_log.h"
#include "context.h"
#include "core/packet.h"
#include "p2p/digest.h"
#include "p2p_out.h"
#include "relay_addr.h"

namespace {

// --lose: the requests of op on the channel with this ordinal go unanswered.
bool Lost(CamContext& cam, uint8_t op, int ordinal) {
  for (int i = 0; i < cam.opts->loseCount; ++i) {
    const LoseRule& r = cam.opts->lose[i];
    if (r.op == op && (r.channels == 0 || ordinal <= r.channels)) return true;
  }
  return false;
}

void FormatVtl(const uint8_t* v, char out[9]) { PeerFormatHex(v, 4, out, 9); }

void RandomBytes(uint8_t* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(rand());
}

// A slot for a new channel: a free one, else the one idle longest.
Session* NewSession(CamContext& cam, const uint8_t* vtlId, int64_t now) {
  Session* s = nullptr;
  for (Session& c : cam.sessions.at) {
    if (!c.used) {
      s = &c;
      break;
    }
    if (!s || c.lastRxMs < s->lastRxMs) s = &c;
  }
  if (s->used) EndSession(*s, "replaced");
  *s = Session{};
  s->used = true;
  s->ordinal = ++cam.sessions.made;
  memcpy(s->vtlId, vtlId, 4);
  s->lastRxMs = now;
  RandomBytes(s->helloNonce, CP_NONCE_LEN);
  RtspReset(s->rtsp);
  return s;
}

// The digest the service must send: MD5 of the password's characters, then the nonce.
bool DigestMatches(CamContext& cam, const uint8_t* nonce, const uint8_t* got) {
  uint8_t want[16];
  AuthDigest(nonce, cam.opts->password, want);
  return memcmp(want, got, 16) == 0;
}

// Answers a request of the service: seqno echoed, cam_id, the channel's vtl_id; for the
// long form bytes 13..16 echo the request's media_id.
void Answer(CamContext& cam, Session& s, const uint8_t* req, uint8_t op, bool overMedia, const char* detail,
            const uint8_t* nonce = nullptr) {
  uint8_t pkt[CAM_LONG_LEN];
  const int len = StartCameraPacket(cam, pkt, op, req[PKT_SEQNO], s.vtlId);
  if (nonce) memcpy(pkt + CP_NONCE, nonce, CP_NONCE_LEN);
  if (len == CAM_LONG_LEN) memcpy(pkt + CP_MEDIA_ID, req + CP_MEDIA_ID, 4);
  if (overMedia)
    SendOverMedia(cam, s.peer, pkt, detail);
  else
    SendP2P(cam, s.peer, pkt, len, detail);
}

// Media arrives before any confirmation: the service takes the signature datagram
// for media already flowing (--no-conf).
void SendMediaSignature(CamContext& cam, Session& s) {
  uint8_t d[CAM_SHORT_LEN] = {};
  memcpy(d, MEDIA_SIGNATURE, sizeof MEDIA_SIGNATURE);
  memcpy(d + CP_CAM_ID, cam.opts->camId, 3);
  memcpy(d + CP_VTL_ID, s.vtlId, 4);
  // Make sure it fails the checksum test, as media does.
  unsigned sum = 0;
  for (int i = 0; i < CAM_SHORT_LEN - 1; ++i) sum += d[i];
  d[CAM_SHORT_LEN - 1] = static_cast<uint8_t>(sum + 1);
  char addr[32], vtl[9];
  FormatAddr(cam, s.peer, addr, sizeof addr);
  FormatVtl(s.vtlId, vtl);
  CamEvent("tx to=%s media-signature len=%d vtl=%s", addr, CAM_SHORT_LEN, vtl);
  SendBytes(cam, s.peer, d, CAM_SHORT_LEN);
}

// The media channel that a control request names in bytes 13..16, or the control
// channel's own media channel, or the request's own channel.
Session* TargetMedia(CamContext& cam, Session& s, const uint8_t* req) {
  if (Session* m = FindSession(cam.sessions, req + CP_MEDIA_ID)) {
    if (m != &s) return m;
  }
  if (s.hasMediaVtl) {
    if (Session* m = FindSession(cam.sessions, s.mediaVtl)) return m;
  }
  return &s;
}

// The camera's clock (UTC) as the confirmation of TRY_OP carries it at 13..18: year
// since 2000, month, day, hour, minute, second. The service passes it to the viewer in
// the play reply as "Y-M-D-h-m-s".
void CameraTime(uint8_t out[CP_NONCE_LEN], char* text, size_t textLen) {
  const time_t now = time(nullptr);
  tm t{};
  gmtime_r(&now, &t);
  memset(out, 0, CP_NONCE_LEN);
  const int v[6] = {t.tm_year - 100, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec};
  for (int i = 0; i < 6; ++i) out[i] = static_cast<uint8_t>(v[i]);
  snprintf(text, textLen, "%d-%d-%d-%d-%d-%d", v[0], v[1], v[2], v[3], v[4], v[5]);
}

void OnHello(CamContext& cam, Session& s, const uint8_t* p) {
  if (s.phase > Phase::Greeted) {
    char vtl[9];
    FormatVtl(s.vtlId, vtl);
    CamEvent("note vtl=%s op=HELLO_OP ignored=late", vtl);
    return;
  }
  s.phase = Phase::Greeted;
  uint8_t pkt[CAM_SHORT_LEN];
  StartCameraPacket(cam, pkt, HELLO_OP, p[PKT_SEQNO], s.vtlId);
  pkt[PKT_VERSION] = cam.opts->functionVersion;  // the camera's kind, read by the service
  memcpy(pkt + CP_NONCE, s.helloNonce, CP_NONCE_LEN);
  char detail[48];
  snprintf(detail, sizeof detail, " fver=0x%02x", cam.opts->functionVersion);
  SendP2P(cam, s.peer, pkt, CAM_SHORT_LEN, detail);
  StepAnswered(cam, Step::Hello);
}

// --open-first: a camera behind a NAT greets the public address and port the service
// announced before the service's own greeting arrives, so that its NAT maps the channel
// (towards the service) and the service learns the mapped address from this greeting.
void SendOpeningHello(CamContext& cam, Session& s, const uint8_t* req) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  memcpy(&to.sin_addr.s_addr, req + PINFO_WAN_IP, 4);
  memcpy(&to.sin_port, req + PINFO_WAN_PORT, 2);
  if (to.sin_addr.s_addr == 0 || to.sin_port == 0) return;
  s.peer = to;
  s.peerKnown = true;
  s.phase = Phase::Greeted;
  uint8_t pkt[CAM_SHORT_LEN];
  StartCameraPacket(cam, pkt, HELLO_OP, 0, s.vtlId);
  pkt[PKT_VERSION] = cam.opts->functionVersion;
  memcpy(pkt + CP_NONCE, s.helloNonce, CP_NONCE_LEN);
  char detail[48];
  snprintf(detail, sizeof detail, " fver=0x%02x opening=1", cam.opts->functionVersion);
  SendP2P(cam, to, pkt, CAM_SHORT_LEN, detail);
}

void OnUse(CamContext& cam, Session& s, const uint8_t* p) {
  if (s.phase < Phase::Greeted) {
    Answer(cam, s, p, Error_OP, false, " why=not-greeted");
    return;
  }
  if (cam.opts->failOp) {
    Answer(cam, s, p, FAIL_OP, false, " forced=fail-op");
    return;
  }
  if (cam.opts->errorOp) {
    Answer(cam, s, p, Error_OP, false, " forced=error-op");
    return;
  }
  if (s.phase < Phase::Claimed) s.phase = Phase::Claimed;
  Answer(cam, s, p, CONF_OP, false, " to=USE_OP");
  StepAnswered(cam, Step::Use);
}

void OnLogin(CamContext& cam, Session& s, const uint8_t* p) {
  if (s.phase < Phase::Claimed) {
    Answer(cam, s, p, Error_OP, false, " why=not-claimed");
    return;
  }
  // A repeated LOGIN_OP gets the same nonce: the service digests the first it takes.
  if (!s.challengeMade) {
    RandomBytes(s.challengeNonce, CP_NONCE_LEN);
    s.challengeMade = true;
  }
  if (s.phase < Phase::Challenged) s.phase = Phase::Challenged;
  Answer(cam, s, p, CHALLENGE_OP, false, "", s.challengeNonce);
  StepAnswered(cam, Step::Login);
}

// The login by the digest in p over nonce: on a match (and no forced refusal) the session
// is logged in and true; else LOGIN_FAIL_OP is answered and false. via names the request
// in the log line.
bool LogIn(CamContext& cam, Session& s, const uint8_t* p, const uint8_t* nonce, const char* via) {
  char vtl[9];
  FormatVtl(s.vtlId, vtl);
  const bool match = DigestMatches(cam, nonce, p + CP_NONCE);
  if (!match || cam.opts->wrongPasswordAnswer) {
    CamEvent("login vtl=%s ok=0 via=%s reason=%s", vtl, via, match ? "forced" : "wrong-digest");
    Answer(cam, s, p, LOGIN_FAIL_OP, false, "");
    return false;
  }
  s.loggedIn = true;
  CamEvent("login vtl=%s ok=1 via=%s", vtl, via);
  return true;
}

void OnDigest(CamContext& cam, Session& s, const uint8_t* p) {
  if (!s.challengeMade) {
    Answer(cam, s, p, Error_OP, false, " why=no-challenge");
    return;
  }
  if (!LogIn(cam, s, p, s.challengeNonce, "digest")) return;
  if (s.phase < Phase::LoggedIn) s.phase = Phase::LoggedIn;
  Answer(cam, s, p, LOGIN_OK_OP, false, "");
  StepAnswered(cam, Step::Digest);
}

void OnControl(CamContext& cam, Session& s, const uint8_t* p) {
  if (!s.loggedIn) {
    Answer(cam, s, p, LOGIN_FAIL_OP, false, " why=not-logged-in");
    return;
  }
  s.role = Role::Control;
  s.phase = Phase::Control;
  Answer(cam, s, p, CONF_OP, false, " to=CONTROL_OP");
  StepAnswered(cam, Step::Control);
}

void OnTry(CamContext& cam, Session& s, const uint8_t* p) {
  char vtl[9];
  FormatVtl(s.vtlId, vtl);
  if (!s.loggedIn) {
    // Fast connect: the digest over the greeting's nonce stands for the whole login.
    if (s.phase < Phase::Greeted) {
      Answer(cam, s, p, Error_OP, false, " why=not-greeted");
      return;
    }
    if (cam.opts->errorOp) {
      Answer(cam, s, p, Error_OP, false, " forced=error-op");
      return;
    }
    if (!LogIn(cam, s, p, s.helloNonce, "try")) return;
    s.fastConnect = true;
  }
  if (s.phase != Phase::Streaming) {
    s.phase = Phase::Streaming;
    s.role = Role::Media;
    s.streamMs = CamNowMs();
    CamEvent("stream vtl=%s started fast=%d", vtl, s.fastConnect ? 1 : 0);
  }
  if (cam.opts->noConf)
    SendMediaSignature(cam, s);
  else {
    uint8_t clock[CP_NONCE_LEN];
    char text[32], detail[64];
    CameraTime(clock, text, sizeof text);
    snprintf(detail, sizeof detail, " to=TRY_OP time=%s", text);
    Answer(cam, s, p, CONF_OP, false, detail, clock);
  }
  StepAnswered(cam, Step::Try);
}

void OnKeepAlive(CamContext& cam, Session& s, const uint8_t* p, bool overMedia) {
  Session* media = FindSession(cam.sessions, p + CP_MEDIA_ID);
  if (!overMedia && media && media != &s) {
    // The control channel names its media channel, and keeps it alive with itself.
    memcpy(s.mediaVtl, p + CP_MEDIA_ID, 4);
    s.hasMediaVtl = true;
    media->lastRxMs = s.lastRxMs;
  }
  Answer(cam, s, p, KEEP_ALIVE_RESP_OP, overMedia, "");
  StepAnswered(cam, Step::KeepAlive);
}

void OnStop(CamContext& cam, Session& s, const uint8_t* p, bool overMedia) {
  Session* m = TargetMedia(cam, s, p);
  if (!m->stopped) {
    char vtl[9];
    FormatVtl(m->vtlId, vtl);
    m->stopped = true;
    CamEvent("stream vtl=%s stopped by=STOP_OP", vtl);
  }
  Answer(cam, s, p, CONTROL_CONF_OP, overMedia, " to=STOP_OP");
}

void OnClose(CamContext& cam, Session& s, const uint8_t* p, bool overMedia) {
  Answer(cam, s, p, CONTROL_CONF_OP, overMedia, " to=CLOSE_OP");
  Session* m = TargetMedia(cam, s, p);
  if (m != &s) EndSession(*m, "close");
  EndSession(s, "close");
}

void OnCamControl(CamContext& cam, Session& s, const uint8_t* p, bool overMedia) {
  char vtl[9];
  FormatVtl(s.vtlId, vtl);
  CamEvent("cam-control vtl=%s param1=%u param2=%u", vtl, p[CP_CONTROL_PARAM1], p[CP_CONTROL_PARAM2]);
  Answer(cam, s, p, CONTROL_CONF_OP, overMedia, " to=CAM_CONTROL_OP");
}

// The camera closes the window: over its control channel when there is one, else over
// the media channel behind the marker. The seqno is not the service's current one, so
// that the service takes it for the camera's own request.
void SendCameraClose(CamContext& cam, Session& media) {
  Session* control = nullptr;
  for (Session& c : cam.sessions.at) {
    if (c.used && c.role == Role::Control && c.hasMediaVtl && memcmp(c.mediaVtl, media.vtlId, 4) == 0)
      control = &c;
  }
  Session& via = control ? *control : media;
  uint8_t pkt[CAM_LONG_LEN];
  StartCameraPacket(cam, pkt, CLOSE_OP, static_cast<uint8_t>(via.lastSeq + 0x80), via.vtlId);
  memcpy(pkt + CP_MEDIA_ID, media.vtlId, 4);
  pkt[CP_CLOSE_REASON] = cam.opts->closeReason;
  char detail[48];
  snprintf(detail, sizeof detail, " reason=%u", cam.opts->closeReason);
  if (control)
    SendP2P(cam, via.peer, pkt, CAM_LONG_LEN, detail);
  else
    SendOverMedia(cam, via.peer, pkt, detail);
}

// The camera's own keep-alive on a media channel without a control channel, behind the
// marker; its seqno, like the close's, is not the service's current one.
void SendCameraKeepAlive(CamContext& cam, Session& media) {
  for (const Session& c : cam.sessions.at)
    if (c.used && c.role == Role::Control && c.hasMediaVtl && memcmp(c.mediaVtl, media.vtlId, 4) == 0) return;
  uint8_t pkt[CAM_LONG_LEN];
  StartCameraPacket(cam, pkt, KEEP_ALIVE_REQ_OP, static_cast<uint8_t>(media.lastSeq + 0x80), media.vtlId);
  memcpy(pkt + CP_MEDIA_ID, media.vtlId, 4);
  SendOverMedia(cam, media.peer, pkt, " own=1");
}

void LogRx(CamContext& cam, const sockaddr_in& from, const uint8_t* p, int len, const char* via, const char* extra) {
  char addr[32], op[48], vtl[9];
  FormatAddr(cam, from, addr, sizeof addr);
  PeerFormatOp(p[PKT_OP], op, sizeof op);
  FormatVtl(p + CP_VTL_ID, vtl);
  CamEvent("rx from=%s %s seq=%u len=%d magic=0x%02x vtl=%s%s%s", addr, op, p[PKT_SEQNO], len, p[PKT_MAGIC], vtl,
           via, extra);
}

}  // namespace

void EndSession(Session& s, const char* why) {
  if (!s.used) return;
  char vtl[9];
  FormatVtl(s.vtlId, vtl);
  CamEvent(
      "session vtl=%s end=%s role=%s video_rtp=%u video_rtcp=%u audio_rtp=%u audio_rtcp=%u rx_video_rtp=%u "
      "rx_video_rtcp=%u rx_audio_rtp=%u rx_audio_rtcp=%u",
      vtl, why, s.role == Role::Media ? "media" : s.role == Role::Control ? "control" : "none", s.mediaCount[0],
      s.mediaCount[1], s.mediaCount[2], s.mediaCount[3], s.mediaRxCount[0], s.mediaRxCount[1], s.mediaRxCount[2],
      s.mediaRxCount[3]);
  s.used = false;
}

void OnPortInfoRequest(CamContext& cam, const sockaddr_in& from, const uint8_t* p, int len) {
  const bool forwarded = p[PKT_MAGIC] == P2PD_MAGIC_ID;
  char addr[32], op[48], vtl[9], id[10], extra[96] = "";
  FormatAddr(cam, from, addr, sizeof addr);
  PeerFormatOp(p[PKT_OP], op, sizeof op);
  FormatVtl(p + PINFO_VTL_ID, vtl);
  PeerFormatCamId9(p + PINFO_CAM_ID, id);
  if (forwarded) {
    sockaddr_in viewer{};
    memcpy(&viewer.sin_addr.s_addr, p + FWD_VIEWER_IP, 4);
    memcpy(&viewer.sin_port, p + FWD_VIEWER_PORT, 2);
    char v[32];
    FormatAddr(cam, viewer, v, sizeof v);
    snprintf(extra, sizeof extra, " viewer=%s", v);
  }
  // The channel a new vtl_id would make is the next one.
  const Session* known = len >= PINFO_MIN_LEN ? FindSession(cam.sessions, p + PINFO_VTL_ID) : nullptr;
  const bool lost = !cam.silent && Lost(cam, PORT_INFO_REQ_OP, known ? known->ordinal : cam.sessions.made + 1);
  CamEvent("rx from=%s %s seq=%u len=%d magic=0x%02x vtl=%s cam=%s%s%s", addr, op, p[PKT_SEQNO], len, p[PKT_MAGIC],
           vtl, id, extra, cam.silent ? " ignored=silent" : lost ? " ignored=lost" : "");
  if (cam.silent) return;
  if (len < PINFO_MIN_LEN) {
    CamEvent("note op=PORT_INFO_REQ_OP len=%d error=short", len);
    return;
  }
  if (memcmp(p + PINFO_CAM_ID, cam.opts->camId, 3) != 0) {
    CamEvent("note op=PORT_INFO_REQ_OP cam=%s error=other-camera", id);
    return;
  }
  const int64_t now = CamNowMs();
  Session* s = FindSession(cam.sessions, p + PINFO_VTL_ID);
  if (!s) s = NewSession(cam, p + PINFO_VTL_ID, now);
  if (lost) return;  // the channel exists, so that a resent request is lost too
  s->lastRxMs = now;

  if (forwarded && cam.opts->openFirst) SendOpeningHello(cam, *s, p);

  uint8_t pkt[PINFO_LEN] = {};
  PeerPacketHead(pkt, PINFO_LEN, p[PKT_SEQNO], PORT_INFO_RESP_OP, IPC_MAGIC_ID);
  memcpy(pkt + PINFO_CAM_ID, cam.opts->camId, 3);
  const uint16_t lanPort = htons(cam.opts->lanPort);
  memcpy(pkt + PINFO_LAN_IP, &cam.opts->lanIpNet, 4);
  memcpy(pkt + PINFO_LAN_PORT, &lanPort, 2);
  // The WAN address is the rendezvous server's to know; on the LAN path the one it told
  // us at registration, else the LAN address.
  const uint32_t wanIp = cam.wanIpNet ? cam.wanIpNet : cam.opts->lanIpNet;
  const uint16_t wanPort = cam.wanIpNet ? cam.wanPortNet : lanPort;
  memcpy(pkt + PINFO_WAN_IP, &wanIp, 4);
  memcpy(pkt + PINFO_WAN_PORT, &wanPort, 2);
  pkt[PINFO_NAT_ORDER] = cam.opts->natType;
  memcpy(pkt + PINFO_VTL_ID, p + PINFO_VTL_ID, 4);

  char lan[20], wan[20], detail[128];
  PeerFormatIp(cam.opts->lanIpNet, lan, sizeof lan);
  PeerFormatIp(wanIp, wan, sizeof wan);
  snprintf(detail, sizeof detail, " lan=%s:%u wan=%s:%u order=%u path=%s", lan, cam.opts->lanPort, wan,
           ntohs(wanPort), cam.opts->natType, forwarded ? "p2pd" : IsRelayAddr(from) ? "relay" : "lan");
  // The answer's vtl_id is at 30..33, not 9..12: log it by hand.
  char to[32], opText[48];
  FormatAddr(cam, from, to, sizeof to);
  PeerFormatOp(PORT_INFO_RESP_OP, opText, sizeof opText);
  CamEvent("tx to=%s %s seq=%u len=%d magic=0x%02x vtl=%s%s", to, opText, pkt[PKT_SEQNO], PINFO_LEN,
           IPC_MAGIC_ID, vtl, detail);
  PeerScramble(pkt, PINFO_LEN);
  SendBytes(cam, from, pkt, PINFO_LEN);
  StepAnswered(cam, Step::PortInfo);
}

void OnServiceRequest(CamContext& cam, const sockaddr_in& from, const uint8_t* p, int len, bool overMedia) {
  const char* via = overMedia ? " via=media" : "";
  if (cam.silent) {
    LogRx(cam, from, p, len, via, " ignored=silent");
    return;
  }
  Session* s = FindSession(cam.sessions, p + CP_VTL_ID);
  if (!s) {
    LogRx(cam, from, p, len, via, " error=unknown-channel");
    return;
  }
  if (memcmp(p + CP_CAM_ID, cam.opts->camId, 3) != 0) {
    LogRx(cam, from, p, len, via, " error=other-camera");
    return;
  }
  char extra[64] = "";
  const uint8_t op = p[PKT_OP];
  if (op == CAM_CONTROL_OP)
    snprintf(extra, sizeof extra, " param1=%u param2=%u", p[CP_CONTROL_PARAM1], p[CP_CONTROL_PARAM2]);
  if (op == STOP_OP || op == CLOSE_OP || op == KEEP_ALIVE_REQ_OP) {
    char m[9];
    FormatVtl(p + CP_MEDIA_ID, m);
    snprintf(extra, sizeof extra, " media=%s", m);
  }
  if (Lost(cam, op, s->ordinal)) {
    strncat(extra, " ignored=lost", sizeof extra - strlen(extra) - 1);
    LogRx(cam, from, p, len, via, extra);
    return;
  }
  LogRx(cam, from, p, len, via, extra);
  s->peer = from;
  s->peerKnown = true;
  s->lastSeq = p[PKT_SEQNO];
  s->lastRxMs = CamNowMs();

  switch (op) {
    case HELLO_OP: OnHello(cam, *s, p); break;
    case USE_OP: OnUse(cam, *s, p); break;
    case LOGIN_OP: OnLogin(cam, *s, p); break;
    case DIGEST_OP: OnDigest(cam, *s, p); break;
    case CONTROL_OP: OnControl(cam, *s, p); break;
    case TRY_OP: OnTry(cam, *s, p); break;
    case KEEP_ALIVE_REQ_OP: OnKeepAlive(cam, *s, p, overMedia); break;
    case STOP_OP: OnStop(cam, *s, p, overMedia); break;
    case CLOSE_OP: OnClose(cam, *s, p, overMedia); break;
    case CAM_CONTROL_OP: OnCamControl(cam, *s, p, overMedia); break;
    default: CamEvent("note op=0x%02x error=unsupported", op); break;
  }
}

void SessionTimers(CamContext& cam, int64_t nowMs) {
  for (Session& s : cam.sessions.at) {
    if (!s.used) continue;
    if (nowMs - s.lastRxMs > SESSION_IDLE_MS) {
      EndSession(s, "idle");
      continue;
    }
    const int closeAfter = cam.opts->closeAfterS;
    if (closeAfter >= 0 && !s.closeSent && !cam.silent && s.phase == Phase::Streaming &&
        nowMs - s.streamMs >= static_cast<int64_t>(closeAfter) * 1000) {
      s.closeSent = true;
      SendCameraClose(cam, s);
    }
    const int keepAlive = cam.opts->keepAliveS;
    if (keepAlive > 0 && !cam.silent && s.phase == Phase::Streaming && s.peerKnown && !s.stopped &&
        nowMs - (s.keepAliveMs ? s.keepAliveMs : s.streamMs) >= static_cast<int64_t>(keepAlive) * 1000) {
      s.keepAliveMs = nowMs;
      SendCameraKeepAlive(cam, s);
    }
  }
}
