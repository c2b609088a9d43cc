// ProcessRxInternalMsg: what the service does with each viewer request.
#include "service/request.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>

#include "core/clock.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/netif.h"
#include "core/packet.h"
#include "core/states.h"
#include "core/timeouts.h"
#include "media/rtsp_context.h"
#include "p2p/channel.h"
#include "p2p/channel_entries.h"
#include "p2p/control_msg.h"
#include "platform/system.h"
#include "rendezvous/query_table.h"
#include "rendezvous/rendezvous.h"
#include "settings/settings_3gpp.h"
#include "viewer/proxy_settings.h"
#include "viewer/reply.h"
#include "viewer/settings_record.h"

namespace {
constexpr uint16_t HELLO_WAN_QUERY_PORT = 50000;

QueryTicket helloQuery = 0;

// A settings request whose location passes are under way (window 1 only).
struct SettingsWait {
  QueryTicket ticket;
  SockInfo* viewerEntry;
  int window;
  bool write;
  uint8_t camId[3];
  char passwd[sizeof(ViewerRequest::ipc_passwd)];
  uint8_t record[SETTINGS_RECORD_SIZE];
  sockaddr_in requester;
};
SettingsWait settingsWait{};

// A request refused for want of a usable local address: the viewer hears of it after a
// pause of the main loop, which serves the other window meanwhile.
struct NoAddressRefusal {
  QueryTicket ticket;
  uint8_t camId[3];
  uint8_t replyType;
};
NoAddressRefusal refusals[MAX_WINDOWS];

bool RequestQueriesWaiting(int window) { return settingsWait.ticket != 0 && settingsWait.window == window; }

// The player of window 0 goes away with a new play or stop of window 0; window 1's
// requests leave window 0's stream alone.
void CloseRtspPlayer(int w) {
  if (w != 0) return;
  if (rtsp_client.fd > 0) {
    SockClose(rtsp_client.fd);
    ReadSetRemove(&g_readSet, rtsp_client.fd);
    rtsp_client.fd = 0;
  }
  ResetRtspContext();
}

void Hello(SockInfo* viewerEntry, const ViewerRequest* req, const sockaddr_in* from) {
  uint16_t port = ViewerPortOf(req);
  if (port != 0) viewerPort = port;
  LogCat(LOG_CAT_LIFE, "\n RECVD VTL SYN, VTL listening on port %d\n", viewerPort);
  viewerAddr.sin_port = htons(viewerPort);
  SendP2PcAck2VTL(viewerEntry, from);
  SendIPAddrIndication2VTL(VTL_LOCAL_ADDR_IND, VAR_LOCAL_ADDR, myLocalIP);
  // The public-address query runs in the main loop; only its side effects count. A new
  // hello replaces one still under way (it would hold the query port).
  CancelRendezvousQuery(helloQuery);
  QueryResult now{};
  helloQuery = StartWanQuery(HELLO_WAN_QUERY_PORT, 0, nullptr, 0, &now);
}

void Stop(SockInfo* viewerEntry, const ViewerRequest* req, const sockaddr_in* from) {
  int w = req->windowNo;
  LogMessage("\n Disconnect window %d by Vistrel stop_request, time = %u s\n", w, NowSeconds());
  if (w > 1) {
    // Only windows 0 and 1 exist: answer, but touch no window record.
    SendNormalReply2VTL(viewerEntry, from, VTL_STOP_REPLY, static_cast<uint8_t>(w), 0, 0);
    return;
  }
  WindowInfo& win = windowInfo[w];
  if (win.mediaSockInfo) LogMessage(" state = %d\n", win.mediaSockInfo->state);
  CloseRtspPlayer(w);
  // The media channel carries them under fast connect (and a direct close there frees
  // it), the control channel otherwise.
  StopCameraOfWindow(w, req);
  win.windowNo = static_cast<uint8_t>(w);
  SendNormalReply2VTL(viewerEntry, from, VTL_STOP_REPLY, static_cast<uint8_t>(w), 0, 0);
  SockInfo* ch = win.controlSockInfo ? win.controlSockInfo : win.mediaSockInfo;
  // A window whose channels run through the tunnel is closed by the tunnel state machine.
  if (ch && ch->sockfd_type != SOCK_TYPE_HTTP_TUNNEL) CloseWindowInfo(w);
  // One still waiting on a rendezvous server has no channel yet: closing it drops the
  // queries, and the request they serve gets no reply.
  else if (!ch && (ChannelOpenWaiting(w) || RequestQueriesWaiting(w))) CloseWindowInfo(w);
}

void Exit(SockInfo* viewerEntry, const ViewerRequest* req, const sockaddr_in* from) {
  int w = req->windowNo;
  if (w <= 1) windowInfo[w].windowNo = static_cast<uint8_t>(w);
  SendNormalReply2VTL(viewerEntry, from, VTL_EXIT_REPLY, static_cast<uint8_t>(w), 0, 0);
  LogMessage("Pomrex.exe exit!");
  SockClose(viewerLinkSocket);
  ProcessExit(240);
}

void SendNoAddressRefusal(int w) {
  NoAddressRefusal& r = refusals[w];
  r.ticket = 0;
  if (r.replyType == VTL_PLAY_REPLY)
    SendPlayFailed2VTL(nullptr, static_cast<int8_t>(w), REASON_NO_LOCAL_ADDRESS, r.camId);
  else
    SendNormalReply2VTL(nullptr, &windowInfo[w].replyAddr, r.replyType, static_cast<uint8_t>(w), 1,
                        REASON_NO_LOCAL_ADDRESS);
  CloseWindowInfo(w);
}

void NoAddressPauseOver(uintptr_t w, const QueryResult&) { SendNoAddressRefusal(static_cast<int>(w)); }

// A refusal still in its pause goes out before the next request is acted on, so the
// viewer hears the replies in the order it asked (as when the pause held the loop).
void SendWaitingRefusals() {
  for (int w = 0; w < MAX_WINDOWS; w++) {
    if (refusals[w].ticket == 0) continue;
    CancelRendezvousQuery(refusals[w].ticket);
    SendNoAddressRefusal(w);
  }
}

// No usable local address: the viewer is told after a pause, and the window closes.
bool RefuseWithoutLocalAddress(int w, const uint8_t* camId, uint8_t replyType) {
  if (IsUsableLocalAddress(myLocalIP)) return false;
  if (replyType == VTL_PLAY_REPLY) LogMessage("\n invalid local ip = 0x%x\n", ntohl(myLocalIP));
  NoAddressRefusal& r = refusals[w];
  memcpy(r.camId, camId, 3);
  r.replyType = replyType;
  r.ticket = StartQueryWait(NO_ADDRESS_WAIT_MS, NoAddressPauseOver, static_cast<uintptr_t>(w));
  if (r.ticket == 0) SendNoAddressRefusal(w);  // no room for the pause: at once
  return true;
}

// What the play's channel open came to: a failure to start is answered now.
void PlayOpenFinished(int w, const uint8_t* camId, int rv) {
  if (rv != OPEN_ERR_FAILED && rv != OPEN_ERR_NO_PORT && rv != OPEN_ERR_NOT_REGISTERED) return;
  // The channel could not start: the play reply follows now, not from the state machine.
  LogMessage("\n OpenP2PChannel failed SendPlayReply2VTL failed reason ERR_CONNECT_FAILED, rv = %d\n", rv);
  SendPlayFailed2VTL(nullptr, static_cast<int8_t>(w), REASON_CONNECT_FAILED, camId);
  if (rv == OPEN_ERR_FAILED) {
    char camText[10] = {};
    ConvertIPCID(camId, camText, 0);
    ConsolePrint("\n 3 id %s --> RED\n", camText);
  }
  CloseWindowInfo(w);
}

void PlayOpened(int w, uint8_t, int rv) {
  uint8_t camId[3];
  memcpy(camId, windowInfo[w].cam_id, 3);
  LogCat(LOG_CAT_PLAY, "\t\t[%d]OpenP2PChannel rv = %d (after the rendezvous queries)\n", w, rv);
  PlayOpenFinished(w, camId, rv);
}

void Play(int w, const ViewerRequest* req, const uint8_t* camId) {
  WindowInfo& win = windowInfo[w];
  win.windowFlags &= static_cast<uint8_t>(~WINDOW_FAST_CONNECT);
  CheckDataConnection();
  FindBindingIPForStreamingPlayer(1);
  CloseRtspPlayer(w);
  LogCat(LOG_CAT_PLAY, "\n RECVD Play request on window %d\n", w);
  if (RefuseWithoutLocalAddress(w, camId, VTL_PLAY_REPLY)) return;
  memset(win.ipc_passwd, 0, sizeof(win.ipc_passwd));
  memcpy(win.ipc_passwd, req->ipc_passwd, sizeof(req->ipc_passwd));
  TakeProxySettings(win, req);
  int rv = OpenP2PChannel(sockInfo, {.camId = camId,
                                     .password = win.ipc_passwd,
                                     .vtlId = win.mediaVtlId,
                                     .window = w,
                                     .chType = CH_MEDIA,
                                     .needControlCh = req->byte20,
                                     .done = PlayOpened});
  LogCat(LOG_CAT_PLAY, "\t\t[%d]OpenP2PChannel rv = %d, ip = 0x%x:%d\n", w, rv, ntohl(win.replyAddr.sin_addr.s_addr),
         ntohs(win.replyAddr.sin_port));
  PlayOpenFinished(w, camId, rv);
}

// The location passes of a settings request are over: the request goes out (or the
// viewer hears why not).
void SettingsLocated(const SettingsWait& sw, int8_t located, const CamLocation& found) {
  const int w = sw.window;
  const uint8_t replyType = sw.write ? VTL_SET_3GPP_REPLY : VTL_GET_3GPP_REPLY;
  const int rv = IPC3GPPSettingsRequestLocated(
      sockInfo,
      {.camId = sw.camId,
       .password = sw.passwd,
       .vtlId = windowInfo[w].mediaVtlId,
       .window = w,
       .state = sw.write ? STATE_SET_3GPP_SETTINGS : STATE_GET_3GPP_SETTINGS,
       .settings = sw.record,
       .op = sw.write ? SET_3GPP_SETTINGS_OP : GET_3GPP_SETTINGS_OP},
      located, found);
  // No free entry is a failure to start as well: the viewer hears of it.
  if (rv != SETTINGS_ERR_FAILED && rv != SETTINGS_ERR_NO_ENTRY) return;  // under way, or already answered
  SendNormalReply2VTL(sw.viewerEntry, &sw.requester, replyType, static_cast<uint8_t>(w), 1, SETTINGS_CODE_NOT_STARTED);
  char camText[10] = {};
  ConvertIPCID(sw.camId, camText, 0);
  LogMessage(sw.write ? "\n 5 id %s --> RED\n" : "\n 4 id %s --> RED\n", camText);
  CloseWindowInfo(w);
}

void SettingsQueryDone(uintptr_t, const QueryResult& r) {
  const SettingsWait sw = settingsWait;
  settingsWait.ticket = 0;
  SettingsLocated(sw, static_cast<int8_t>(r.rv), r.location);
}

void Settings(SockInfo* viewerEntry, int w, const ViewerRequest* req, const uint8_t* camId, bool write) {
  SettingsWait& sw = settingsWait;
  CancelRendezvousQuery(sw.ticket);
  sw = SettingsWait{};
  sw.viewerEntry = viewerEntry;
  sw.window = w;
  sw.write = write;
  memcpy(sw.camId, camId, 3);
  memcpy(sw.passwd, req->ipc_passwd, sizeof(sw.passwd));
  uint8_t replyType = write ? VTL_SET_3GPP_REPLY : VTL_GET_3GPP_REPLY;
  if (write)
    FillSettingsRecord(sw.record, req);
  else
    sw.record[0] = 1;
  if (!write) CheckDataConnection();
  if (RefuseWithoutLocalAddress(w, camId, replyType)) return;
  // A failed request has already closed window 1, its requester's address with it.
  sw.requester = windowInfo[w].replyAddr;
  // One location pass, and a second one when no server answered the first, in the
  // main loop; the request goes on when they end.
  QueryResult now{};
  sw.ticket = StartLocateQuery(camId, 1, 0, true, SettingsQueryDone, 0, &now);
  if (sw.ticket != 0) return;
  SettingsLocated(sw, static_cast<int8_t>(now.rv), now.location);
}

// Window 1 is also the settings window: a settings request while a camera plays there,
// or while its play still waits on the rendezvous servers to locate the camera, is
// refused with code 3 rather than cutting that play (which would then get no reply).
bool RefuseWhileSlotPlays(SockInfo* viewerEntry, const ViewerRequest* req, const sockaddr_in* from) {
  if (req->type != VTL_GET_3GPP && req->type != VTL_SET_3GPP) return false;
  const WindowInfo& win = windowInfo[SETTINGS_WINDOW];
  const bool playing = win.mediaSockInfo || win.controlSockInfo || ChannelOpenWaiting(SETTINGS_WINDOW);
  if (win.viewerSockfd == 0 || !playing) return false;
  LogCat(LOG_CAT_NOTICE, "\n settings request refused: window %d is playing\n", SETTINGS_WINDOW);
  SendNormalReply2VTL(viewerEntry, from, req->type == VTL_SET_3GPP ? VTL_SET_3GPP_REPLY : VTL_GET_3GPP_REPLY,
                      SETTINGS_WINDOW, 1, SETTINGS_CODE_NOT_STARTED);
  return true;
}

void Authenticate(int w, const ViewerRequest* req) {
  SockInfo* e = GetFreeSockInfo("For mVistrel authentication");
  if (!e) {
    // The table is full: the request cannot be sent, and the window is given up.
    CloseWindowInfo(w);
    return;
  }
  windowInfo[w].p2pdSockInfo = e;
  e->state = STATE_VTL_AUTH;
  if (mVistrel_Authenticate_NB(req, e) < 0) CloseWindowInfo(w);
}

bool IsWindowRequest(uint8_t type) {
  switch (type) {
    case VTL_PLAY: case 11: case 13: case 25: case 39: case 41:
    case VTL_GET_3GPP: case VTL_SET_3GPP: case VTL_AUTH:
      return true;
    default:
      return false;
  }
}

void WindowRequest(SockInfo* viewerEntry, const ViewerRequest* req, const sockaddr_in* from) {
  uint8_t camId[3] = {};
  ConvertIPCID(req->ipc_id, camId, 1);
  int w = (req->type == VTL_PLAY || req->type == VTL_AUTH) ? req->windowNo : 1;
  if (w > 1) {
    LogCat(LOG_CAT_NOTICE, "\n ProcessRxInternalMsg - Error! Unkown Request, Msg type = 0x%x\n", req->type);
    return;  // only windows 0 and 1 exist
  }
  if (RefuseWhileSlotPlays(viewerEntry, req, from)) return;
  WindowInfo& win = windowInfo[w];
  if (win.viewerSockfd != 0) {
    LogCat(LOG_CAT_LIFE, "\n update new windowInfo[%d]\n", w);
    CloseWindowInfo(w);
  }
  win.viewerSockfd = viewerEntry->sockfd;
  win.replyAddr = *from;
  win.windowNo = static_cast<uint8_t>(w);
  LogCat(LOG_CAT_P2P, "\n internal ip = 0x%x, port = %d\n", ntohl(from->sin_addr.s_addr), ntohs(from->sin_port));
  DrawVtlId(win.mediaVtlId);
  memcpy(win.cam_id, camId, 3);
  char camText[10] = {};
  ConvertIPCID(camId, camText, 0);
  LogCat(LOG_CAT_SENT, "\n camera id = %s\n", camText);
  win.camLanIp = 0;
  win.camLocation.modelID = 0;
  switch (req->type) {
    case VTL_PLAY: Play(w, req, camId); break;
    case VTL_GET_3GPP: Settings(viewerEntry, w, req, camId, false); break;
    case VTL_SET_3GPP: Settings(viewerEntry, w, req, camId, true); break;
    case VTL_AUTH: Authenticate(w, req); break;
    default: LogMessage("\n Err - ProcessRxInternalMsg, 11 unknown msg type = %d\n", req->type);
  }
}
}  // namespace

void CancelRequestQueries(int window) {
  if (RequestQueriesWaiting(window)) {
    CancelRendezvousQuery(settingsWait.ticket);
    settingsWait.ticket = 0;
  }
  if (window >= 0 && window < MAX_WINDOWS && refusals[window].ticket != 0) {
    CancelRendezvousQuery(refusals[window].ticket);
    refusals[window].ticket = 0;
  }
}

int ProcessRxInternalMsg(SockInfo* table, SockInfo* viewerEntry, const ViewerRequest* req,
                         const uint8_t* datagram, const sockaddr_in* from) {
  (void)table;
  (void)datagram;
  if (!req) return -1;
  LogCat(LOG_CAT_LIFE, "\n Recvd Vistrel msg type = 0x%x, sock = %d, window = %d, from = 0x%x:%d\n", req->type,
         viewerEntry->sockfd, req->windowNo, ntohl(from->sin_addr.s_addr), ntohs(from->sin_port));
  SendWaitingRefusals();
  if (IsWindowRequest(req->type)) {
    WindowRequest(viewerEntry, req, from);
    return 0;
  }
  switch (req->type) {
    case VTL_HELLO: Hello(viewerEntry, req, from); break;
    case VTL_STOP: Stop(viewerEntry, req, from); break;
    case VTL_CAM_CONTROL:
      // The viewer gets no reply.
      SendControlMsg(req->windowNo, CAM_CONTROL_OP, MEDIA_ID_MEDIA, STATE_UNCHANGED, req);
      break;
    case VTL_ADDR_REQUEST:
      SendIPAddrIndication2VTL(VTL_LOCAL_ADDR_IND, VAR_LOCAL_ADDR, myLocalIP);
      SendIPAddrIndication2VTL(VTL_WAN_ADDR_IND, VAR_WAN_ADDR, myWanIP);
      break;
    case VTL_EXIT: Exit(viewerEntry, req, from); break;
    case VTL_IGNORED: break;
    default: LogCat(LOG_CAT_NOTICE, "\n ProcessRxInternalMsg - Error! Unkown Request, Msg type = 0x%x\n", req->type);
  }
  return 0;
}
