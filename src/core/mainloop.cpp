// StartP2Pc: the main thread's event loop over the socket table.
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>

#include "core/clock.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/service.h"
#include "core/tables.h"
#include "media/rtsp_context.h"
#include "media/rtsp_proxy.h"
#include "p2p/retransmit.h"
#include "rendezvous/rendezvous.h"
#include "platform/readset.h"
#include "platform/system.h"
#include "viewer/frame.h"
#include "viewer/request.h"

namespace {
int bindFailures = 0;  // over the life of the process: at most 21 binds are tried

// Takes the viewer-link entry and binds it to 127.0.0.1 : serviceListenPort, moving up
// by 100 after each failed bind. 0, or -2.
int BindViewerLink() {
  SockInfo* e = GetFreeSockInfo("listen for Vistrel");
  if (!e) {
    LogCat(0x1, "\n Err - failed to get free sock info, local2Vistrel\n");
    return -2;
  }
  e->linkKind = LINK_VIEWER;
  e->state = 0;
  e->sockfd_type = SOCK_TYPE_VIEWER;
  for (;;) {
    SOCKET s = SockUdp();
    if (s == INVALID_SOCKET) {
      LogCat(0x2, "\n Err - create socket local2Vistrel failed!\n");
      return -2;
    }
    e->sockfd = s;
    viewerLinkSocket = s;
    if (SockBind(s, htonl(INADDR_LOOPBACK), serviceListenPort) == 0) return 0;
    // The error is read before anything else is called, as a later socket or file call could
    // overwrite it.
    int err = SockLastError();
    LogCat(0x8, "\n Err - StartP2Pc - Bind %d failed(%d). Try %d\n", serviceListenPort, err,
           serviceListenPort + 100);
    if (++bindFailures > VIEWER_BIND_MAX_FAILURES) {
      LogCat(0x1,
             "\n Err - STOP P2PC!!! StartP2Pc - tried to Bind internal 10 different ports, but "
             "still failed %d\n",
             err);
      ProcessExit(5);
    }
    // Starting from 6037, the ports tried are 6037, 6137 and so on up to 8037 at the 21st bind.
    // The global keeps the port that finally worked.
    serviceListenPort = static_cast<uint16_t>(serviceListenPort + 100);
    SockClose(s);
    // Zero stands for "no socket" in the table, so if the next SockUdp fails the entry does not
    // hold a closed handle.
    e->sockfd = 0;
  }
}
}  // namespace

int MainLoopStart() {
  wan_query_seq = static_cast<uint8_t>(rand() & 0xFF);
  memset(windowInfo, 0, sizeof(windowInfo));
  LogMessage("\n My local IP = 0x%x\n", ntohl(myLocalIP));
  srand(static_cast<unsigned>(NowMs() & 0xFFFFFFFF));
  // This has to come before BindViewerLink takes its entry; clearing later would wipe the viewer
  // link.
  memset(sockInfo, 0, sizeof(sockInfo));
  local_media_port = NextLocalPort();
  SOCKET s = SockUdp();
  if (s == INVALID_SOCKET)
    LogMessage("\n Err - create socket for sockfd2ap failed!\n");
  else
    sockfd2ap = s;
  viewerAddr = MakeAddr(htonl(INADDR_LOOPBACK), htons(DEFAULT_VIEWER_PORT));
  // Only the viewer link is essential: without sockfd2ap the start goes on, but a failure here
  // ends it with -2.
  if (BindViewerLink() != 0) return -2;
  ResetRtspContext();
  ListenForRTSP();
  return 0;
}

void HandleReadableEntry(int index) {
  static uint8_t buf[MAIN_LOOP_RX_BUF];  // main thread only
  static sockaddr_in from{};
  static int fromLen = sizeof(from);
  SockInfo* e = &sockInfo[index];
  // Clearing the whole buffer keeps bytes of an earlier, longer datagram from showing up behind a
  // shorter one.
  memset(buf, 0, sizeof(buf));
  // An RTSP entry has a player to accept rather than a datagram to read, so it never reaches the
  // receive below.
  if (e->sockfd_type == SOCK_TYPE_RTSP) {
    AcceptRtspPlayer(e);
    return;
  }
  int n = SockRecvFrom(e->sockfd, buf, sizeof(buf), &from, &fromLen);
  // An empty datagram (n = 0) takes this path too: it is logged and not dispatched.
  if (n <= 0) {
    LogMessage("\n startp2pc, sockInfo = %p, i = %d, sockfd = %d, recvfrom error = %d\n",
               static_cast<void*>(e), index, e->sockfd, SockLastError());
    return;
  }
  DispatchDatagram(index, buf, n, &from);
}

void MainLoopTurn() {
  ReadSetZero(&g_readSet);
  // Resends run before the read set is built, so an entry freed by them is not put into the set.
  RetransmitCheck(sockInfo);
  SOCKET maxFd = MaxSocket();
  BuildReadSet(&g_readSet);
  // MaxSocket looks at the table alone, so the proxy gets a pointer to maxFd and can raise it for
  // its own sockets.
  AddRtspProxySockets(&g_readSet, &maxFd);
  // The wait is limited to 200 ms, so RetransmitCheck still gets its turn about five times a
  // second when nothing arrives.
  int r = SockSelect(maxFd + 1, &g_readSet, MAIN_LOOP_SELECT_US);
  if (r < 0) {
    LogCat(0x4, "\n Err - select() failed, code = %d\n", SockLastError());
    return;
  }
  if (r == 0) return;
  for (int i = 0; i < MAX_SOCK_INFO; i++) {
    // An entry freed by an earlier handler in this pass is no longer in use, and its
    // handle has left the read set.
    if (sockInfo[i].inUse && sockInfo[i].sockfd != 0 && ReadSetHas(&g_readSet, sockInfo[i].sockfd))
      HandleReadableEntry(i);
  }
  HandleRtspProxySockets(&g_readSet);
}

int StartP2Pc() {
  if (MainLoopStart() != 0) return -2;
  for (;;) MainLoopTurn();
}
