// StartP2Pc: the main thread's event loop over the socket table.
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>

#include "core/clock.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/packet.h"
#include "core/states.h"
#include "core/tables.h"
#include "media/media_batch.h"
#include "media/player_route.h"
#include "media/rtsp_context.h"
#include "media/rtsp_proxy.h"
#include "media/rtsp_replay.h"
#include "p2p/channel.h"
#include "p2p/channel_entries.h"
#include "p2p/control_msg.h"
#include "p2p/media_liveness.h"
#include "p2p/p2p_msg.h"
#include "p2p/path_recovery.h"
#include "p2p/retransmit.h"
#include "platform/boot_clock.h"
#include "platform/loop_wake.h"
#include "platform/random.h"
#include "platform/readset.h"
#include "platform/system.h"
#include "rendezvous/query_table.h"
#include "rendezvous/rendezvous.h"
#include "service/loop_stall.h"
#include "service/loop_wait.h"
#include "service/net_events.h"
#include "service/request.h"
#include "service/service.h"
#include "viewer/frame.h"
#include "viewer/reply.h"

namespace {
int bindFailures = 0;  // over the life of the process: at most 21 binds are tried

// Takes the viewer-link entry and binds it to 127.0.0.1 : serviceListenPort, moving up
// by 100 after each failed bind. 0, or -2.
int BindViewerLink() {
  SockInfo* e = GetFreeSockInfo("listen for Vistrel");
  if (!e) {
    LogCat(LOG_CAT_STOP, "\n Err - failed to get free sock info, local2Vistrel\n");
    return -2;
  }
  e->linkKind = LINK_VIEWER;
  e->state = 0;
  e->sockfd_type = SOCK_TYPE_VIEWER;
  for (;;) {
    SOCKET s = SockUdp();
    if (s == INVALID_SOCKET) {
      LogCat(LOG_CAT_SOCKET, "\n Err - create socket local2Vistrel failed!\n");
      return -2;
    }
    e->sockfd = s;
    viewerLinkSocket = s;
    if (SockBind(s, htonl(INADDR_LOOPBACK), serviceListenPort) == 0) return 0;
    int err = SockLastError();
    LogCat(LOG_CAT_NOTICE, "\n Err - StartP2Pc - Bind %d failed(%d). Try %d\n", serviceListenPort, err,
           serviceListenPort + 100);
    if (++bindFailures > VIEWER_BIND_MAX_FAILURES) {
      LogCat(LOG_CAT_STOP,
             "\n Err - STOP P2PC!!! StartP2Pc - tried to Bind internal 10 different ports, but "
             "still failed %d\n",
             err);
      ProcessExit(5);
    }
    serviceListenPort = static_cast<uint16_t>(serviceListenPort + 100);
    SockClose(s);
    e->sockfd = 0;
  }
}

// The port the play reply of a direct channel carries: 0x04D2 passed as a network-order
// port, so the viewer reads the bytes D2 04 (53764).
constexpr uint16_t DIRECT_PLAY_REPLY_PORT = 0x04D2;
constexpr int PASSWORD_TEXT_LEN = 20;
constexpr int CAM_ID_TEXT_LEN = 10;

// A control channel that could not start: the viewer gets a failed play reply and the
// window closes. step (1 after the login, 2 after the play) only tells the log lines apart.
void ControlChannelFailed(int w, int rv, int step) {
  if (rv != OPEN_ERR_FAILED && rv != OPEN_ERR_NO_PORT) return;
  WindowInfo& win = windowInfo[w];
  char idText[CAM_ID_TEXT_LEN] = {};
  ConvertIPCID(win.cam_id, idText, 0);
  LogMessage("\n StartP2Pc - OpenP2PChannel failed%s\n", step == 1 ? "11111111" : "22222222");
  SendPlayFailed2VTL(win.p2pdSockInfo2, static_cast<int8_t>(w), REASON_NO_CHANNEL, nullptr);
  if (rv == OPEN_ERR_FAILED) ConsolePrint("\n %d id %s --> RED\n", step == 1 ? 6 : 7, idText);
  CloseWindowInfo(w);
}

void ControlOpenedAfterLogin(int w, uint8_t, int rv) { ControlChannelFailed(w, rv, 1); }
void ControlOpenedAfterPlay(int w, uint8_t, int rv) { ControlChannelFailed(w, rv, 2); }

// Opens channel 2 of window w with the password of e; on a failure to start, the viewer
// gets a failed play reply and the window closes, now or when the open's queries end.
void OpenControlChannel(int w, const SockInfo* e, uint8_t controlFlag, int step) {
  WindowInfo& win = windowInfo[w];
  char password[PASSWORD_TEXT_LEN] = {};
  memcpy(password, e->ipc_passwd, sizeof(e->ipc_passwd));
  LogCat(LOG_CAT_LIFE, "\n\n Trying to establish the Control channel for window %d\n", w);
  DrawVtlId(win.controlVtlId);
  char idText[CAM_ID_TEXT_LEN] = {};
  if (ConvertIPCID(win.cam_id, idText, 0) != 0) LogCat(LOG_CAT_ERROR, "\n StartP2Pc - ConvertIPCID 1 failed!\n");
  int rv = OpenP2PChannel(sockInfo, {.camId = win.cam_id,
                                     .password = password,
                                     .vtlId = win.controlVtlId,
                                     .window = w,
                                     .chType = CH_CONTROL,
                                     .camLanIp = win.camLanIp,
                                     .needControlCh = controlFlag,
                                     .done = step == 1 ? ControlOpenedAfterLogin : ControlOpenedAfterPlay});
  ControlChannelFailed(w, rv, step);
}
}  // namespace

void PortInfoStep(SockInfo* e, int rv, int8_t window) {
  if (rv < 0) return;
  // The answer names no window when it went well: the entry's own window is the one.
  int w = window >= 0 ? window : FindWindowNo(e, nullptr);
  if (w >= 0 && w < MAX_WINDOWS) {
    if (windowInfo[w].p2pdSockInfo == e)
      windowInfo[w].p2pdSockInfo = nullptr;
    else if (windowInfo[w].p2pdSockInfo2 == e)
      windowInfo[w].p2pdSockInfo2 = nullptr;
  }
  FreeSockInfo(e);
}

void ControlChannelStep(SockInfo* e) {
  int w = FindWindowNo(e, nullptr);
  if (w < 0) {
    LogCat(LOG_CAT_ERROR, "\n Err - StartP2Pc - FindWindowNo STATE_DIGEST failed!!\n");
    return;
  }
  if (windowInfo[w].viewerSockfd == 0) return;
  windowInfo[w].windowFlags &= static_cast<uint8_t>(~WINDOW_SECOND_TRY);  // channel 2 gets its own second try
  OpenControlChannel(w, e, 1, 1);
}

void PlayStep(SockInfo* e, const uint8_t* pkt, int len) {
  int w = FindWindowNo(e, nullptr);
  if (w < 0) {
    LogCat(LOG_CAT_ERROR, "\n Err - StartP2Pc - 0 > window no! \n");
    return;
  }
  SendPlayStarted2VTL(e, static_cast<int8_t>(w), DIRECT_PLAY_REPLY_PORT, pkt, len);
  LogCat(LOG_CAT_LIFE, "\n    YES! Media is playing on port %d for window %d\n", ntohs(DIRECT_PLAY_REPLY_PORT), w);
  // From now on the channel's datagrams go to the RTSP proxy.
  e->state = STATE_STREAMING;
  ForgetMediaArrival(w);
  e->txMsg_len = 0;
  const SockInfo* media = windowInfo[w].mediaSockInfo;
  // Fast connect needs no control channel; one opened after the login already exists.
  if (e->fastConnect == 1 || (media && media->needControlCh)) return;
  if (windowInfo[w].viewerSockfd == 0) return;
  OpenControlChannel(w, e, 0, 2);
}

void PlayFailureStep(SockInfo* e, const uint8_t* pkt, int len) {
  int w = FindWindowNo(e, nullptr);
  if (w < 0) {
    LogCat(LOG_CAT_ERROR, "\n Err - StartP2Pc - FindWindowNo STATE_PLAY failed!!\n");
    return;
  }
  LogMessage("\n SendPlayReply2VTL -13\n");
  P2PPacket p;
  ReadP2PPacket(pkt, len, &p);
  SendPlayFailed2VTL(e, static_cast<int8_t>(w), REASON_MEDIA_LOGIN, p.camId);
  CloseWindowInfo(w);
}

void StopStep(SockInfo* e) {
  int w = FindWindowNo(e, nullptr);
  if (w < 0) {
    LogCat(LOG_CAT_ERROR, "\n Err - StartP2Pc - FindWindowNo STATE_STOP failed!!\n");
    return;
  }
  SockInfo* media = windowInfo[w].mediaSockInfo;
  if (media && media->fastConnect)
    ControlMsg2IPCOverMediaCH(media, w, CLOSE_OP, STATE_CLOSE, nullptr);
  else
    ControlMsg2IPC(sockInfo, w, CLOSE_OP, MEDIA_ID_CONTROL, STATE_CLOSE, nullptr);
  CloseWindowInfo(w);
}

int MainLoopStart() {
  wan_query_seq = RandomU8();
  memset(windowInfo, 0, sizeof(windowInfo));
  LogMessage("\n My local IP = 0x%x\n", ntohl(myLocalIP));
  memset(sockInfo, 0, sizeof(sockInfo));
  local_media_port = NextLocalPort();
  SOCKET s = SockUdp();
  if (s == INVALID_SOCKET)
    LogMessage("\n Err - create socket for sockfd2ap failed!\n");
  else
    sockfd2ap = s;
  viewerAddr = MakeAddr(htonl(INADDR_LOOPBACK), htons(DEFAULT_VIEWER_PORT));
  const uint16_t askedPort = serviceListenPort;
  if (BindViewerLink() != 0) return -2;
  ResetRtspContext();
  ListenForRTSP();
  NetEventsOpen();
  ReportStarted(askedPort);
  return 0;
}

namespace {
// A streaming entry's queued datagrams are read in one call, at most this many a turn,
// so that the viewer link, the other entries and the timers still get their turn.
constexpr int STREAM_BATCH = 32;
uint8_t rxBufs[STREAM_BATCH][MAIN_LOOP_RX_BUF];  // main thread only
RxSlot rxSlots[STREAM_BATCH];


bool Streaming(const SockInfo* e) { return e->state == STATE_STREAMING || e->state == STATE_HT_FW_VIDEO; }

// Reads the streaming entry's queued datagrams in one batch and dispatches each, while
// the entry stays the same streaming socket (a handler may close it).
void DrainStreamingEntry(int index) {
  SockInfo* e = &sockInfo[index];
  const SOCKET fd = e->sockfd;
  for (int i = 0; i < STREAM_BATCH; i++) rxSlots[i] = {rxBufs[i], MAIN_LOOP_RX_BUF, 0, {}};
  int n = SockRecvBatch(fd, rxSlots, STREAM_BATCH);
  if (n <= 0) {
    LogMessage("\n startp2pc, sockInfo = %p, i = %d, sockfd = %d, recvfrom error = %d\n",
               static_cast<void*>(e), index, fd, n < 0 ? SockLastError() : WSAEWOULDBLOCK);
    return;
  }
  // The player's RTP and RTCP go out in one call after the batch. Anything else may
  // close sockets or talk to the player itself, so what is held goes out before it.
  MediaBatchBegin();
  for (int i = 0; i < n; i++) {
    if (!e->inUse || e->sockfd != fd || !Streaming(e)) break;
    RxSlot& r = rxSlots[i];
    if (r.len <= 0) continue;  // cut short, or empty: a failed read
    // RTP or RTCP of the camera: its handling only sends to the player.
    if (!IsRoutableMedia(r.buf, r.len)) {
      MediaBatchFlush();
      MediaBatchBegin();
    }
    DispatchDatagram(index, r.buf, r.len, &r.from);
  }
  MediaBatchFlush();
}
}  // namespace

namespace {
// Reads without waiting what the streaming entry holds queued, at most this many
// batches: the camera's RTP and RTCP that waited while the loop did not run are
// dropped, anything else is handled as it would have been.
constexpr int STALE_BATCHES_MAX = 256;

int DiscardQueuedMedia(int index) {
  SockInfo* e = &sockInfo[index];
  const SOCKET fd = e->sockfd;
  int dropped = 0;
  for (int b = 0; b < STALE_BATCHES_MAX; b++) {
    for (int i = 0; i < STREAM_BATCH; i++) rxSlots[i] = {rxBufs[i], MAIN_LOOP_RX_BUF, 0, {}};
    const int n = SockRecvBatch(fd, rxSlots, STREAM_BATCH);
    for (int i = 0; i < n; i++) {
      if (!e->inUse || e->sockfd != fd || !Streaming(e)) return dropped;
      RxSlot& r = rxSlots[i];
      if (r.len <= 0) continue;
      if (IsRelayMedia(r.buf, r.len)) {
        dropped++;
        continue;
      }
      DispatchDatagram(index, r.buf, r.len, &r.from);
    }
    if (n < STREAM_BATCH) break;
  }
  return dropped;
}

// The loop did not run for a while: the media queued meanwhile is old, and the player
// gets a jump to the present instead of a burst of it; silence the loop could not hear
// is not held against the paths.
void LoopStalled(int64_t stallMs) {
  int dropped = 0;
  for (int i = 0; i < MAX_SOCK_INFO; i++)
    if (sockInfo[i].inUse && sockInfo[i].sockfd != 0 && Streaming(&sockInfo[i])) dropped += DiscardQueuedMedia(i);
  MediaLivenessRestart(NowMs());
  LogMessage("\n main loop did not run for %lld ms: %d queued media datagrams dropped, time = %u s\n",
             static_cast<long long>(stallMs), dropped, NowSeconds());
}

LoopStallWatch stallWatch;  // main thread only
int64_t lastBootMark = 0;

// Marks a point of the turn; meantMs is the wait since the last one.
void MarkTurn(int64_t meantMs) {
  const int64_t now = BootClockMs();
  const int64_t since = lastBootMark ? now - lastBootMark : 0;
  lastBootMark = now;
  if (stallWatch.Mark(now, meantMs)) LoopStalled(since);
}
}  // namespace

void HandleReadableEntry(int index) {
  static sockaddr_in from{};
  static int fromLen = sizeof(from);
  SockInfo* e = &sockInfo[index];
  if (e->sockfd_type == SOCK_TYPE_RTSP) {
    AcceptRtspPlayer(e);
    return;
  }
  if (Streaming(e)) {
    DrainStreamingEntry(index);
    return;
  }
  uint8_t* buf = rxBufs[0];
  int n = SockRecvFrom(e->sockfd, buf, MAIN_LOOP_RX_BUF, &from, &fromLen);
  if (n <= 0) {
    LogMessage("\n startp2pc, sockInfo = %p, i = %d, sockfd = %d, recvfrom error = %d\n",
               static_cast<void*>(e), index, e->sockfd, SockLastError());
    return;
  }
  DispatchDatagram(index, buf, n, &from);
}

void MainLoopTurn() {
  MarkTurn(0);
  ReadSetZero(&g_readSet);
  RetransmitCheck(sockInfo);
  const int64_t silence = MediaLivenessCheck(NowMs());
  if (silence != INT64_MAX) LoopWakeBy(silence);
  int64_t recoveryLimit = INT64_MAX;
  // Window 0's re-opened channel streams: the camera's session of the player comes back.
  if (PathRecoveryCheck(NowMs(), &recoveryLimit) & 1u) RtspReplayStart();
  if (recoveryLimit != INT64_MAX) LoopWakeBy(recoveryLimit);
  SyncPlayerRoute();  // a time-out may have ended the stream
  SendPostedIndication();
  SOCKET maxFd = MaxSocket();
  BuildReadSet(&g_readSet);
  AddRtspProxySockets(&g_readSet, &maxFd);
  AddRendezvousQuerySockets(&g_readSet, &maxFd);
  AddNetEventSocket(&g_readSet, &maxFd);
  // A rendezvous query under way ends the wait at its deadline, as a resend does.
  const int64_t queryDeadline = RendezvousQueryDeadlineMs();
  if (queryDeadline >= 0) LoopWakeBy(queryDeadline);
  const long waitUs = MainLoopWaitUs(&g_readSet, &maxFd);
  MarkTurn(0);
  int r = SockSelect(maxFd + 1, &g_readSet, waitUs);
  MarkTurn(waitUs / 1000);
  if (r < 0) {
    LogCat(LOG_CAT_ERROR, "\n Err - select() failed, code = %d\n", SockLastError());
    return;
  }
  if (r == 0) {
    RendezvousQueryTimers();
    return;
  }
  for (int i = 0; i < MAX_SOCK_INFO; i++) {
    // An entry freed by an earlier handler in this pass is no longer in use, and its
    // handle has left the read set.
    if (sockInfo[i].inUse && sockInfo[i].sockfd != 0 && ReadSetHas(&g_readSet, sockInfo[i].sockfd)) {
      HandleReadableEntry(i);
      SyncPlayerRoute();  // a stop, a close or the play itself may change where media goes
    }
  }
  HandleRtspProxySockets(&g_readSet);
  HandleNetEvents(&g_readSet);
  SyncPlayerRoute();
  // The rendezvous queries under way: their answers, then their deadlines.
  HandleRendezvousQuerySockets(&g_readSet);
  RendezvousQueryTimers();
}

int StartP2Pc() {
  if (MainLoopStart() != 0) return -2;
  for (;;) MainLoopTurn();
}
