// Replies and indications to the viewer. Every message is built on the caller's stack in
// a zeroed frame of VIEWER_REPLY_MAX bytes and sent with one call, so the operations are
// safe from any thread (the NAT thread sends address indications too).
#include "viewer/reply.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

#include "core/clock.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/packet.h"
#include "platform/loop_wake.h"
#include "viewer/frame.h"
#include "viewer/settings_record.h"

namespace {

constexpr uint8_t MIN_TIME_INFO = 7;
constexpr uint16_t BITRATE_NOT_FOUND = 0x0040;  // reaches the viewer as 40 00


constexpr int CAM_TIME_LEN = 6;  // the camera's clock in a play confirmation

// One message under construction (viewer/frame.h).
using ReplyFrame = ViewerFrameWriter;

// Sends one datagram; socket 0 is "no socket" and counts as a failed send.
int SendFrame(SOCKET s, const uint8_t* buf, int len, const sockaddr_in* to) {
  if (s == 0 || !to) {
    // Callers log SockLastError() after a failed send, so the error is set here, where no socket
    // call has been made to set it.
    SockSetLastError(WSAENOTSOCK);
    return SOCKET_ERROR;
  }
  return SockSendTo(s, buf, len, to);
}

uint8_t SentReason(uint8_t reason) {
  // Until a rendezvous server has answered, every failure is "no usable network".
  return p2pd_reachable.load() > 0 ? reason : static_cast<uint8_t>(REASON_NO_LOCAL_ADDRESS);
}

// Guards every index into windowInfo that comes from a parameter or a lookup; a failed lookup's
// negative number is refused here too.
bool WindowValid(int w) { return w >= 0 && w < MAX_WINDOWS; }

}  // namespace

void SendP2PcAck2VTL(SockInfo* viewerEntry, const sockaddr_in* destination) {
  ReplyFrame f(VTL_HELLO_ACK);
  int n = f.Finish();
  int slen = SendFrame(viewerEntry ? viewerEntry->sockfd : 0, f.buf, n, destination);
  if (slen != n) LogCat(LOG_CAT_ERROR, "\n Err - SendP2PcAck2VTL - Failed to send back reply, slen = %d\n", slen);
}

int SendPlayReply2VTL(uint16_t port, const uint8_t* packet, int packetLength, uint8_t failed,
                      SockInfo* entry, int8_t window, uint8_t reason, const uint8_t* camId, CloseReason cause) {
  int w = window;
  P2PPacket cam{};
  if (failed) {
    if (w < 0) {
      if (!entry) {
        LogCat(LOG_CAT_ERROR, "\n Err - SendPlayReply2VTL - for failed response, p2pdSockInfo is NULL!\n");
        return -1;
      }
      w = FindWindowNo(entry, nullptr);
    }
    if (!WindowValid(w)) {
      static const uint8_t kNone[4] = {};
      const uint8_t* id = entry ? entry->vtl_id : kNone;
      LogCat(LOG_CAT_ERROR, "\n Err - SendPlayReply2VTL 1 - Failed to find window number, vtl_id = 0x%x 0x%x 0x%x 0x%x\n",
             id[0], id[1], id[2], id[3]);
      return -3;
    }
  } else {
    if (port == 0 || !packet || packetLength <= 0) {
      LogCat(LOG_CAT_ERROR, "\n SendPlayReply2VTL - for success response, port_no or rxMsg or rxLen is NULL!\n");
      return -2;
    }
    // The channel identity, as far as the packet holds it.
    ReadP2PPacket(packet, packetLength, &cam);
    const uint8_t* id = cam.vtlId;
    if (w < 0) w = cam.idsComplete ? FindWindowNo(nullptr, id) : -1;
    if (!WindowValid(w)) {
      LogCat(LOG_CAT_ERROR, "\n Err - SendPlayReply2VTL 2 - Failed to find window number, vtl_id = 0x%x 0x%x 0x%x 0x%x\n",
             id[0], id[1], id[2], id[3]);
      return -3;
    }
  }
  WindowInfo& wi = windowInfo[w];
  // A window whose path is being re-opened had its play reply: the viewer hears of the
  // re-open only when it fails, as the close of a broken path.
  if ((wi.windowFlags & WINDOW_RECOVERING) != 0 && wi.viewerSockfd != 0) {
    LogMessage("\n window %d re-open %s: no play reply\n", w, failed ? "failed" : "streams");
    if (failed) CloseWindow2VTL(static_cast<uint8_t>(w), 0, cause);
    // The next turn brings the camera's session back at once, not at the next deadline.
    else LoopWakeBy(NowMs());
    return 0;
  }

  if (failed) {
    if (!entry) {
      LogCat(LOG_CAT_NOTICE, "\n SendPlayReply2VTL - Failed for playing video on window %d. P2PdSock null (User Full or unavailable)\n", w);
    } else if (entry == wi.p2pdSockInfo) {
      LogCat(LOG_CAT_NOTICE, "\n SendPlayReply2VTL - Failed for playing video on window %d, vtl_id = 0x%x 0x%x 0x%x 0x%x, fail reason = %d\n",
             w, entry->vtl_id[0], entry->vtl_id[1], entry->vtl_id[2], entry->vtl_id[3], reason);
    } else if (entry == wi.p2pdSockInfo2) {
      LogCat(LOG_CAT_NOTICE, "\n SendPlayReply2VTL - Failed to setup control channel for window %d, vtl_id = 0x%x 0x%x 0x%x 0x%x\n",
             w, entry->vtl_id[0], entry->vtl_id[1], entry->vtl_id[2], entry->vtl_id[3]);
    }
  } else {
    LogCat(LOG_CAT_LIFE, "\n SendPlayReply2VTL - playing video on window %d\n", w);
  }

  ReplyFrame f(VTL_PLAY_REPLY);
  f.Byte(VAR_WINDOW, static_cast<uint8_t>(w));
  f.Byte(VAR_MODEL, wi.camLocation.modelID);
  f.Byte(VAR_FAILED, failed ? 1 : 0);
  uint8_t sentReason = 0;
  if (failed) {
    if (camId) {
      char idText[10];
      ConvertIPCID(camId, idText, 0);
      f.Text(VAR_CAM_ID, idText);
    }
    sentReason = SentReason(reason);
    f.Byte(VAR_REASON, sentReason);
  } else {
    f.U16(VAR_MEDIA_PORT, port);
    bool pseudo = cam.h.magic == PSEUDO_MAGIC_ID;
    if (!pseudo) {
      ByteReader clock(cam.body, static_cast<size_t>(cam.bodyLen));
      int t[CAM_TIME_LEN];  // the camera's clock opens the body, a number a byte
      for (int& v : t) v = clock.U8();
      if (clock.Ok() && t[0] >= MIN_TIME_INFO) {
        char timeText[32];
        snprintf(timeText, sizeof(timeText), "%d-%d-%d-%d-%d-%d", t[0], t[1], t[2], t[3], t[4], t[5]);
        f.Text(VAR_CAM_TIME, timeText);
      } else {
        LogCat(LOG_CAT_ERROR, "\n SendPlayReply2VTL - Incorrect Time info!!\n");
      }
    }
  }
  int n = f.Finish();

  LogCat(LOG_CAT_PLAY, "\n play reply send to window %d, failed = %d, ip = 0x%x, port = %d\n", w, failed ? 1 : 0,
         ntohl(wi.replyAddr.sin_addr.s_addr), ntohs(wi.replyAddr.sin_port));
  if (failed) {
    LogMessage("\n play failed~~~~~~~~~, error code = %d\n", sentReason);
  } else {
    LogMessage("\n play success!!!!!!!!!!!!!!!!\n");
  }

  int slen = SendFrame(wi.viewerSockfd, f.buf, n, &wi.replyAddr);
  if (slen != n) {
    LogCat(LOG_CAT_ERROR, "\n Err - SendPlayReply2VTL - Failed to send back reply, ip = 0x%x, port = %d, error code = %d\n",
           ntohl(wi.replyAddr.sin_addr.s_addr), ntohs(wi.replyAddr.sin_port), SockLastError());
    return -4;
  }
  return w;
}

namespace {
void NormalReply(SockInfo* entry, const sockaddr_in* destination, uint8_t type, uint8_t window, int failed,
                 uint8_t code) {
  ReplyFrame f(type);
  f.Byte(VAR_WINDOW, window);
  f.Byte(VAR_FAILED, static_cast<uint8_t>(failed));
  if (failed) f.Byte(VAR_REASON, code);
  int n = f.Finish();
  SOCKET s = entry ? entry->sockfd : windowInfo[1].viewerSockfd;
  int slen = SendFrame(s, f.buf, n, destination);
  if (slen == n) {
    LogCat(LOG_CAT_SENT, "\n Send Normal Reply to VTL type = %d\n", type);
  } else {
    LogCat(LOG_CAT_ERROR, "\n Err - SendNormalReply2VTL - Failed to send back reply, slen = %d, lastError = %d\n", slen,
           SockLastError());
  }
}

void GetSettingsReply(uint8_t type, uint8_t window, const uint8_t* settings, int settingsLen) {
  SettingsPacket a;
  if (!settings || !ReadSettingsPacket(settings, settingsLen, &a) || !a.hasValues) {
    LogCat(LOG_CAT_NOTICE, "\n Err - 3GPP - SendGetSettingsReply2VTL - settings answer too short, len = %d\n",
           settings ? settingsLen : 0);
    return;
  }
  const uint16_t rate = a.bitRate;
  uint16_t rateVar = BITRATE_NOT_FOUND;
  // Searched over all 12 entries, so a rate of 0 finds index 5.
  for (int k = 0; k < static_cast<int>(sizeof(kBitRates3GPP) / sizeof(kBitRates3GPP[0])); k++) {
    if (kBitRates3GPP[k] == rate) {
      rateVar = static_cast<uint16_t>(k << 8);  // the index, most significant byte first
      break;
    }
  }
  ReplyFrame f(type);
  f.Byte(VAR_WINDOW, window);
  // The builder writes the low byte first, so these keep the packet's byte order.
  f.U16(4, a.value4);
  f.U16(5, a.value5);
  f.U16(6, rateVar);
  f.Byte(7, a.value7);
  f.Byte(18, a.byte18);
  f.Byte(19, a.byte19);
  f.Byte(69, a.byte69);
  f.Byte(VAR_FAILED, 0);
  int n = f.Finish();
  sockaddr_in to = viewerAddr;
  int slen = SendFrame(sockfd2ap, f.buf, n, &to);
  if (slen != n) LogCat(LOG_CAT_NOTICE, "\n Err - 3GPP - SendGetSettingsReply2VTL - Failed to send back reply, slen = %d\n", slen);
}
}  // namespace

void SendNormalReply2VTL(SockInfo* entry, const sockaddr_in* destination, uint8_t type,
                         uint8_t window, int failed, uint8_t code) {
  // Only the 3GPP read reply has its code replaced while no server has answered; other types send
  // theirs unchanged.
  NormalReply(entry, destination, type, window, failed, type == VTL_GET_3GPP_REPLY ? SentReason(code) : code);
}

void SendGetSettingsReply2VTL(SockInfo* /*entry*/, const sockaddr_in* /*destination*/, uint8_t type,
                              uint8_t window, const uint8_t* settings, int settingsLen) {
  // The camera answered through a rendezvous server, so the servers are reachable.
  p2pd_reachable.store(3);
  GetSettingsReply(type, window, settings, settingsLen);
}

// Given settings decide alone: failed, code and destination are then ignored, and settings that
// are too short do not fall back to a failure reply. NormalReply is called directly to bypass
// SentReason.
void SendTunnelSettingsReply2VTL(const sockaddr_in* destination, uint8_t type, uint8_t window, int failed,
                                 uint8_t code, const uint8_t* settings, int settingsLen) {
  if (settings)
    GetSettingsReply(type, window, settings, settingsLen);
  else
    NormalReply(nullptr, destination, type, window, failed, code);
}

namespace {
void SendAddrIndication(uint8_t type, uint8_t identifier, uint32_t address, int8_t nat) {
  if (address == 0) return;
  char dotted[16];
  DottedIp(address, dotted);
  ReplyFrame f(type);
  f.Text(identifier, dotted);
  if (nat >= 0) f.Byte(VAR_NAT_TYPE, static_cast<uint8_t>(nat));
  int n = f.Finish();
  sockaddr_in to = viewerAddr;
  int slen = SendFrame(sockfd2ap, f.buf, n, &to);
  if (slen != n) {
    LogCat(LOG_CAT_ERROR, "\n Err - SendIPAddrIndication2VTL - Failed to send 0x%x indication, slen = %d, lastError = %d\n",
           identifier, slen, SockLastError());
  }
}

// One posted indication: bit 63 marks it, then the NAT type as it was when posted (bits
// 48..55), the message type (40..47), the identifier (32..39) and the address.
std::atomic<uint64_t> postedIndication{0};
constexpr uint64_t POSTED = 1ULL << 63;
}  // namespace

void SendIPAddrIndication2VTL(uint8_t type, uint8_t identifier, uint32_t address) {
  SendAddrIndication(type, identifier, address, g_nat_type.load());
}

void PostIPAddrIndication(uint8_t type, uint8_t identifier, uint32_t address) {
  const uint8_t nat = static_cast<uint8_t>(g_nat_type.load());
  postedIndication.store(POSTED | uint64_t{nat} << 48 | uint64_t{type} << 40 | uint64_t{identifier} << 32 | address);
  LoopWake();  // after the store: the loop drains the wake before it looks
}

bool IndicationPosted() { return (postedIndication.load() & POSTED) != 0; }

void SendPostedIndication() {
  const uint64_t v = postedIndication.exchange(0);
  if (!(v & POSTED)) return;
  SendAddrIndication(static_cast<uint8_t>(v >> 40), static_cast<uint8_t>(v >> 32), static_cast<uint32_t>(v),
                     static_cast<int8_t>(v >> 48));
}

void CloseWindow2VTL(uint8_t window, int toRequester, CloseReason reason) {
  ReplyFrame f(VTL_WINDOW_CLOSED);
  f.Byte(VAR_WINDOW, window);
  f.Text(VAR_CLOSE_REASON, CloseReasonText(reason));
  int n = f.Finish();
  if (toRequester) {
    // Only a window of the table has a requester to answer.
    const WindowInfo* wi = WindowValid(window) ? &windowInfo[window] : nullptr;
    sockaddr_in to = wi ? wi->replyAddr : sockaddr_in{};
    int slen = SendFrame(wi ? wi->viewerSockfd : 0, f.buf, n, &to);
    if (slen != n) {
      LogCat(LOG_CAT_ERROR, "\n Err - CloseWindow2VTL - Failed to send back reply(request port), dest = 0x%x:%d\n",
             to.sin_addr.s_addr, to.sin_port);
    }
  } else {
    sockaddr_in to = viewerAddr;
    int slen = SendFrame(sockfd2ap, f.buf, n, &to);
    if (slen != n) {
      LogCat(LOG_CAT_ERROR, "\n Err - CloseWindow2VTL - Failed to send back reply, dest = 0x%x:%d\n", to.sin_addr.s_addr,
             to.sin_port);
    }
  }
}
