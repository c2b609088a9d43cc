// OpenP2PChannel: the two entries of one channel and the port-information request that
// tells the camera, through a rendezvous server or directly on its LAN, where the
// channel's media socket can be reached.
#include <arpa/inet.h>
#include <cstring>

#include "core/clock.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/netif.h"
#include "core/packet.h"
#include "core/states.h"
#include "p2p/channel.h"
#include "p2p/channel_entries.h"
#include "p2p/relay_hooks.h"
#include "platform/random.h"
#include "rendezvous/port_prediction.h"
#include "rendezvous/rendezvous.h"

namespace {
constexpr uint32_t LAST_PORT = 65535;
constexpr int MEDIA_BIND_TRIES = 20;
constexpr int8_t PORT_INFO_RETRIES = 3;
constexpr int64_t PORT_INFO_RETRY_MS = 1000;
constexpr int8_t MEDIA_HELLO_RETRIES = 1;
constexpr uint8_t PORT_RETRY_WAITING = 255;  // no port information yet

enum class Path { Direct, Relay, NotRegistered };

bool LocationKnown(const CamLocation& loc) { return loc.p2pdIp != 0 && loc.p2pdPort != 0; }

// The entries taken so far; Fail gives them back and clears the window's references.
struct Channel {
  int window;
  SockInfo* p2pd = nullptr;
  SockInfo* media = nullptr;
  int Fail(int rv) {
    FreeChannelEntry(media);
    FreeChannelEntry(p2pd);
    return rv;
  }
};

// A UDP socket on any address: port 0 first, then 1, 2, ... while the bind fails.
// INVALID_SOCKET when no socket can be made or every port refuses.
SOCKET BindQuerySocket() {
  for (uint32_t port = 0; port <= LAST_PORT; port++) {
    SOCKET s = SockUdp();
    if (s == INVALID_SOCKET) {
      LogCat(0x4, "\n Err - OpenP2PChannel - create p2pd_sock failed\n");
      return INVALID_SOCKET;
    }
    if (SockBind(s, INADDR_ANY, static_cast<uint16_t>(port)) == 0) return s;
    LogCat(0x8, "\n Err - we bind socket %d error during OpenP2PChannel p2pd_sock, error = %d\n", port,
           SockLastError());
    SockClose(s);
  }
  return INVALID_SOCKET;
}

// Whether the camera is tried directly, through the relay, or not at all.
Path ChoosePath(WindowInfo& win, const uint8_t* cam_id, SOCKET sock) {
  // No rendezvous server has answered over UDP, and the start-up check is over.
  if (p2pd_reachable <= 0 && stunStartupPending == 0) return Path::Relay;
  CamLocation& loc = win.camLocation;
  if (!LocationKnown(loc)) {
    CamLocation found{};
    const int8_t rv = LocateP2PdForSpecificCamID(cam_id, &found, 1, sock);
    if (rv == LOCATE_NOT_REGISTERED) return Path::NotRegistered;
    if (rv == LOCATE_STALE) {
      LogCat(0x8,
             "\n Err - OpenP2PChannel rv = %d, Can't find any P2Pd which has this Cam ID 0x%0x 0x%0x 0x%0x, "
             "registered!\n",
             rv, cam_id[0], cam_id[1], cam_id[2]);
      return Path::NotRegistered;
    }
    if (rv != LOCATE_OK) return Path::Relay;
    loc = found;
  }
  if (loc.upnp) return Path::Direct;
  // A NAT with two port groups is traversed only with a cone or no NAT on the other side.
  const int8_t ours = g_nat_type;
  const uint8_t cam = loc.nat_type;
  const bool camEasy = cam == NAT_TYPE_CONE || cam == NAT_TYPE_NONE;
  const bool oursEasy = ours == NAT_TYPE_CONE || ours == NAT_TYPE_NONE;
  if ((ours == NAT_TYPE_TWO_GROUPS && !camEasy) || (cam == NAT_TYPE_TWO_GROUPS && !oursEasy))
    return stunStartupPending == 0 ? Path::Relay : Path::Direct;
  return Path::Direct;
}

// Binds the media socket to the next local ports in turn. OPEN_OK, or the failure.
int BindMediaSocket(SockInfo* media) {
  int err = 0;
  for (int rebind = 1; rebind <= MEDIA_BIND_TRIES; rebind++) {
    local_media_port = NextLocalPort();
    SOCKET s = SockUdp();
    if (s == INVALID_SOCKET) {
      LogCat(0x1, "\n Err - OpenP2PChannel - create media_sock failed\n");
      return OPEN_ERR_FAILED;
    }
    const uint8_t* v = media->vtl_id;
    LogCat(0x10, "\n Created media1 vtl_id = 0x%x 0x%x 0x%x 0x%x, sockfd_type = %d, time = %u s\n", v[0], v[1], v[2],
           v[3], media->sockfd_type, NowSeconds());
    if (SockBind(s, INADDR_ANY, local_media_port) == 0) {
      media->sockfd = s;
      return OPEN_OK;
    }
    err = SockLastError();
    LogCat(0x8, "\n my local ip = 0x%x\n", ntohl(myLocalIP));
    LogCat(0x8, "\n Err - we bind socket to port %d failed, during OpenP2PChannel(), error = %d, rebind = %d\n",
           local_media_port.load(), err, rebind);
    SockClose(s);
  }
  LogCat(0x2, "\n Err - OpenP2PChannel() bind all failed, error = %d\n", err);
  return OPEN_ERR_NO_PORT;
}
}  // namespace

int OpenP2PChannel(SockInfo* table, const uint8_t* cam_id, const char* password, const uint8_t* vtl_id,
                   int window, uint8_t ch_type, uint32_t camLanIp, uint8_t needControlCh) {
  (void)table;  // the entries come from the global table
  if (window < 0 || window >= MAX_WINDOWS || !cam_id || !vtl_id) return OPEN_ERR_FAILED;
  WindowInfo& win = windowInfo[window];

  // A public local address means there is no NAT in front of us.
  if (g_nat_type <= 0 && IsUsableLocalAddress(myLocalIP) && PrivateAddressClass(myLocalIP) == 0)
    g_nat_type = NAT_TYPE_NONE;
  if (!LocationKnown(win.camLocation)) {
    CamLocation found{};
    int8_t rv = LocateP2PdForSpecificCamID(cam_id, &found, 1, 0);
    if (rv == LOCATE_NO_ANSWER) rv = LocateP2PdForSpecificCamID(cam_id, &found, 1, 0);
    if (rv == LOCATE_OK) win.camLocation = found;
  }
  if (g_nat_type <= 0 && myWanIP == myLocalIP) g_nat_type = NAT_TYPE_NONE;

  Channel ch{window};
  ch.p2pd = GetFreeSockInfo("Open P2P channel, p2pd_sock");
  if (!ch.p2pd) {
    LogCat(0x4, "\n Err - OpenP2PChannel - get p2pd_sock failed!!\n");
    return OPEN_ERR_NO_ENTRY;
  }
  SockInfo* p2pd = ch.p2pd;
  const SOCKET query = BindQuerySocket();
  if (query == INVALID_SOCKET) return ch.Fail(OPEN_ERR_FAILED);
  p2pd->sockfd = query;

  WanInfo wan{};
  if (camLanIp != 0) {
    // The camera is on our LAN: it answers the request itself.
    p2pd->peer = MakeAddr(camLanIp, htons(CAMERA_PORT_INFO_PORT));
  } else {
    if (!(g_nat_type == NAT_TYPE_NONE && myWanIP != 0)) {
      const bool knewWan = myWanIP != 0;
      GetWanInfo(&wan, 0, p2pd->sockfd);
      if (!knewWan && wan.ip != 0) myWanIP = wan.ip;
    }
    switch (ChoosePath(win, cam_id, p2pd->sockfd)) {
      case Path::Relay:
        if (RelayOpenMedia(window, cam_id, password)) {
          FreeChannelEntry(p2pd);
          return OPEN_OK;
        }
        LogMessage("\n OpenP2PChannel - tmp_sockinfo = NULL\n");
        return ch.Fail(OPEN_ERR_FAILED);
      case Path::NotRegistered:
        return ch.Fail(OPEN_ERR_NOT_REGISTERED);
      case Path::Direct:
        break;
    }
    p2pd->peer = MakeAddr(win.camLocation.p2pdIp, win.camLocation.p2pdPort);
    p2pd->p2pdIp = win.camLocation.p2pdIp;
    p2pd->p2pdPort = win.camLocation.p2pdPort;
  }

  p2pd->linkKind = LINK_NETWORK;
  p2pd->state = STATE_PORT_INFO;
  CopyChannelPassword(p2pd, password);
  memcpy(p2pd->vtl_id, vtl_id, 4);
  p2pd->sockfd_type = SOCK_TYPE_P2PD;
  // A forged answer must guess where the exchange's counter starts.
  p2pd->seqno = RandomU8();
  p2pd->ch_type = ch_type;
  LogCat(0x10, "\n Created vtl_id = 0x%x 0x%x 0x%x 0x%x, sockfd_type = %d\n", vtl_id[0], vtl_id[1], vtl_id[2],
         vtl_id[3], p2pd->sockfd_type);
  (ch_type == CH_CONTROL ? win.p2pdSockInfo2 : win.p2pdSockInfo) = p2pd;

  ch.media = GetFreeSockInfo("Open P2P channel - Media");
  if (!ch.media) {
    LogCat(0x1, "\n Err - OpenP2PChannel - get media_sock failed!!\n");
    return ch.Fail(OPEN_ERR_FAILED);
  }
  SockInfo* media = ch.media;
  media->linkKind = LINK_NETWORK;
  media->state = STATE_HELLO;
  media->sockfd_type = SOCK_TYPE_P2P;
  media->seqno = RandomU8();
  media->ch_type = ch_type;
  memcpy(media->vtl_id, vtl_id, 4);
  CopyChannelPassword(media, password);
  media->reTx_cnt = MEDIA_HELLO_RETRIES;
  media->portRetryCnt = PORT_RETRY_WAITING;
  media->needControlCh = camLanIp != 0 ? needControlCh : 1;
  (ch_type == CH_CONTROL ? win.controlSockInfo : win.mediaSockInfo) = media;

  // The request is built in the p2pd_sock's buffer and kept there for retransmission.
  uint8_t* req = p2pd->txMsg;
  memset(req, 0, PORT_INFO_REQ_LEN);
  memcpy(req + PI_VTL_ID, vtl_id, 4);
  memcpy(req + PI_CAM_ID, cam_id, 3);

  const int bound = BindMediaSocket(media);
  if (bound != OPEN_OK) return ch.Fail(bound);

  if (camLanIp == 0 && g_nat_type != NAT_TYPE_NONE && win.camLocation.nat_type != NAT_TYPE_NONE) {
    if (predict_wan_port_for_known_nat_type(media, req, media->sockfd, local_media_port) != PREDICT_OK) {
      LogMessage("\n predict_wan_port_for_known_nat_type failed!!!\n");
      return ch.Fail(OPEN_ERR_NO_PORT);
    }
    media->nat_assign_order = req[PI_NAT_ORDER];
  }

  const uint32_t localIp = myLocalIP;
  const uint16_t localPort = htons(local_media_port);
  memcpy(req + PI_LAN_IP, &localIp, 4);
  memcpy(req + PI_LAN_PORT, &localPort, 2);
  if (ch_type == CH_MEDIA && SockSetOpt(media->sockfd, SOL_SOCKET, SO_RCVBUF, MEDIA_RCVBUF_BYTES) != 0)
    LogMessage("\n set SO_RCVBUF error in client thread\n");
  if (camLanIp != 0 || g_nat_type == NAT_TYPE_NONE) {
    // Nothing to traverse: the local address is the one to reach.
    memcpy(req + PI_WAN_IP, req + PI_LAN_IP, 4);
    memcpy(req + PI_WAN_PORT, req + PI_LAN_PORT, 2);
    memset(req + PI_PORT_STEP, 0, 2);
  }

  WriteRequestHeader(req, PORT_INFO_REQ_LEN, ++p2pd->seqno, PORT_INFO_REQ_OP);
  req[PI_FUNCTION_VERSION] = P2PC_FUNCTION_VERSION;
  p2pd->nat_assign_order = media->nat_assign_order;

  if (req[PI_WAN_IP] == 0 || req[PI_WAN_IP + 3] == 0) {
    const uint32_t fallback = wan.ip != 0 ? wan.ip : myWanIP.load();
    if (fallback == 0)
      LogCat(0x4, "\n Err - OpenP2PChannel, wan ip = 0\n");
    else
      memcpy(req + PI_WAN_IP, &fallback, 4);
  }
  if (myWanIP == 0) {
    uint32_t announced;
    memcpy(&announced, req + PI_WAN_IP, 4);
    myWanIP = announced;
  }

  EncryptPkt(req, PORT_INFO_REQ_LEN);
  p2pd->txMsg_len = PORT_INFO_REQ_LEN;
  p2pd->reTx_cnt = PORT_INFO_RETRIES;
  p2pd->nextTx = static_cast<uint64_t>(NowMs() + PORT_INFO_RETRY_MS);
  if (!SendToPeer(p2pd, req, PORT_INFO_REQ_LEN)) {
    LogCat(0x1, "\n Err - OpenP2PChannel send failed!\n");
    return ch.Fail(OPEN_ERR_FAILED);
  }
  return OPEN_OK;
}
