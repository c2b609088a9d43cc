// OpenP2PChannel: the two entries of one channel and the port-information request that
// tells the camera, through a rendezvous server or directly on its LAN, where the
// channel's media socket can be reached. The rendezvous queries on the way run as
// steps of the main loop: the open goes on when each of them ends.
#include <arpa/inet.h>
#include <cstring>

#include "core/clock.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/netif.h"
#include "core/packet.h"
#include "core/states.h"
#include "core/timeouts.h"
#include "p2p/channel.h"
#include "p2p/channel_entries.h"
#include "p2p/relay_hooks.h"
#include "platform/random.h"
#include "rendezvous/port_info.h"
#include "rendezvous/port_prediction.h"
#include "rendezvous/query_table.h"
#include "rendezvous/rendezvous.h"

namespace {
constexpr uint32_t LAST_PORT = 65535;
constexpr int MEDIA_BIND_TRIES = 20;
constexpr uint8_t PORT_RETRY_WAITING = 255;  // no port information yet

enum class Path { Direct, Relay, NotRegistered };

bool LocationKnown(const CamLocation& loc) { return loc.p2pdIp != 0 && loc.p2pdPort != 0; }

// No rendezvous server has answered over UDP, and the start-up check is over (an answer
// to the STUN-list requests, which go on every few seconds, ends this).
bool UdpUnanswered() { return p2pd_reachable <= 0 && stunStartupPending == 0; }

// A UDP socket on any address: port 0 first, then 1, 2, ... while the bind fails.
// INVALID_SOCKET when no socket can be made or every port refuses.
SOCKET BindQuerySocket() {
  for (uint32_t port = 0; port <= LAST_PORT; port++) {
    SOCKET s = SockUdp();
    if (s == INVALID_SOCKET) {
      LogCat(LOG_CAT_ERROR, "\n Err - OpenP2PChannel - create p2pd_sock failed\n");
      return INVALID_SOCKET;
    }
    if (SockBind(s, INADDR_ANY, static_cast<uint16_t>(port)) == 0) return s;
    LogCat(LOG_CAT_NOTICE, "\n Err - we bind socket %d error during OpenP2PChannel p2pd_sock, error = %d\n", port,
           SockLastError());
    SockClose(s);
  }
  return INVALID_SOCKET;
}

// What a finished location query means for the path: LOCATE_OK stores the location.
bool PathFromLocate(WindowInfo& win, const uint8_t* cam_id, int rv, const CamLocation& found, Path* path) {
  if (rv == LOCATE_NOT_REGISTERED) {
    *path = Path::NotRegistered;
    return true;
  }
  if (rv == LOCATE_STALE) {
    LogCat(LOG_CAT_NOTICE,
           "\n Err - OpenP2PChannel rv = %d, Can't find any P2Pd which has this Cam ID 0x%0x 0x%0x 0x%0x, "
           "registered!\n",
           rv, cam_id[0], cam_id[1], cam_id[2]);
    *path = Path::NotRegistered;
    return true;
  }
  if (rv != LOCATE_OK) {
    *path = Path::Relay;
    return true;
  }
  win.camLocation = found;
  return false;
}

// The path once the camera's location is known.
Path PathFromLocation(const WindowInfo& win) {
  const CamLocation& loc = win.camLocation;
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
      LogCat(LOG_CAT_STOP, "\n Err - OpenP2PChannel - create media_sock failed\n");
      return OPEN_ERR_FAILED;
    }
    const uint8_t* v = media->vtl_id;
    LogCat(LOG_CAT_LIFE, "\n Created media1 vtl_id = 0x%x 0x%x 0x%x 0x%x, sockfd_type = %d, time = %u s\n", v[0], v[1], v[2],
           v[3], media->sockfd_type, NowSeconds());
    if (SockBind(s, INADDR_ANY, local_media_port) == 0) {
      media->sockfd = s;
      return OPEN_OK;
    }
    err = SockLastError();
    LogCat(LOG_CAT_NOTICE, "\n my local ip = 0x%x\n", ntohl(myLocalIP));
    LogCat(LOG_CAT_NOTICE, "\n Err - we bind socket to port %d failed, during OpenP2PChannel(), error = %d, rebind = %d\n",
           local_media_port.load(), err, rebind);
    SockClose(s);
  }
  LogCat(LOG_CAT_SOCKET, "\n Err - OpenP2PChannel() bind all failed, error = %d\n", err);
  return OPEN_ERR_NO_PORT;
}
}  // namespace

namespace {
// While a rendezvous query runs, the entries taken so far must not be resent or timed
// out by the retransmission check, and their sockets are read by the query only.
constexpr uint64_t PARKED = UINT64_MAX;
constexpr int PASSWORD_CHARS = 16;

// Where a channel open waits. Idle: nothing waits.
enum class Phase : uint8_t { Idle, Locate, Wan, Choose, Predict };

// One channel open of a window; the steps after each rendezvous query run when it ends.
struct OpenJob {
  Phase phase;
  QueryTicket ticket;
  int window;
  uint8_t ch_type;
  uint8_t cam_id[3];
  char password[PASSWORD_CHARS + 1];
  uint8_t vtl_id[4];
  uint32_t camLanIp;
  uint8_t needControlCh;
  ChannelOpenDone done;
  SockInfo* p2pd;
  SOCKET query;      // the p2pd_sock's socket while it is held off the entry
  SockInfo* media;
  SOCKET mediaSock;  // the media_sock's socket while the public-port query runs on it
  uint16_t mediaPort;
  WanInfo wan;
  bool knewWan;
};

OpenJob jobs[MAX_WINDOWS][2];  // main thread only

int SlotOf(uint8_t ch_type) { return ch_type == CH_CONTROL ? 1 : 0; }
uintptr_t CtxOf(const OpenJob& j) { return static_cast<uintptr_t>(j.window * 2 + SlotOf(j.ch_type)); }
OpenJob& JobOf(uintptr_t ctx) { return jobs[ctx / 2][ctx % 2]; }

void OnQuery(uintptr_t ctx, const QueryResult& r);

// Gives back what the open took; the window's references go with the entries.
int Fail(OpenJob& j, int rv) {
  if (j.query != 0) SockClose(j.query);
  if (j.mediaSock != 0) SockClose(j.mediaSock);
  j.query = j.mediaSock = 0;
  FreeChannelEntry(j.media);
  FreeChannelEntry(j.p2pd);
  j.media = j.p2pd = nullptr;
  return rv;
}

// Waits on a started query, or takes its result at once.
int Wait(OpenJob& j, Phase phase, QueryTicket ticket) {
  if (ticket == 0) return OPEN_OK;  // ended at once: the caller goes on with the result
  j.phase = phase;
  j.ticket = ticket;
  return OPEN_PENDING;
}

int SendRequest(OpenJob& j) {
  SockInfo* p2pd = j.p2pd;
  SockInfo* media = j.media;
  uint8_t* req = p2pd->txMsg;
  const uint32_t localIp = myLocalIP;
  const uint16_t localPort = htons(j.mediaPort);  // this channel's, even after a wait
  PortInfo local{};
  local.lanIp = local.wanIp = localIp;
  local.lanPort = local.wanPort = localPort;
  WritePortInfoFields(req, local, PI_FIELD_LAN);
  if (j.ch_type == CH_MEDIA && SockSetOpt(media->sockfd, SOL_SOCKET, SO_RCVBUF, MEDIA_RCVBUF_BYTES) != 0)
    LogMessage("\n set SO_RCVBUF error in client thread\n");
  if (j.camLanIp != 0 || g_nat_type == NAT_TYPE_NONE) {
    // Nothing to traverse: the local address is the one to reach.
    WritePortInfoFields(req, local, PI_FIELD_WAN_IP | PI_FIELD_WAN_PORT | PI_FIELD_PORT_STEP);
  }

  WriteRequestHeader(req, PORT_INFO_REQ_LEN, ++p2pd->seqno, PORT_INFO_REQ_OP);
  local.functionVersion = P2PC_FUNCTION_VERSION;
  WritePortInfoFields(req, local, PI_FIELD_FUNCTION_VERSION);
  p2pd->nat_assign_order = media->nat_assign_order;

  PortInfo asked;
  ReadPortInfo(req, PORT_INFO_REQ_LEN, &asked);
  const uint32_t wanHost = ntohl(asked.wanIp);
  if ((wanHost >> 24) == 0 || (wanHost & 0xFF) == 0) {  // a first or last byte of zero: not an address to announce
    const uint32_t fallback = j.wan.ip != 0 ? j.wan.ip : myWanIP.load();
    if (fallback == 0) {
      LogCat(LOG_CAT_ERROR, "\n Err - OpenP2PChannel, wan ip = 0\n");
    } else {
      asked.wanIp = fallback;
      WritePortInfoFields(req, asked, PI_FIELD_WAN_IP);
    }
  }
  if (myWanIP == 0) myWanIP = asked.wanIp;

  EncryptPkt(req, PORT_INFO_REQ_LEN);
  p2pd->txMsg_len = PORT_INFO_REQ_LEN;
  p2pd->reTx_cnt = PORT_INFO_RETRIES;
  p2pd->nextTx = DeadlineIn(PORT_INFO_RETRY_MS);
  if (!SendToPeer(p2pd, req, PORT_INFO_REQ_LEN)) {
    LogCat(LOG_CAT_STOP, "\n Err - OpenP2PChannel send failed!\n");
    return Fail(j, OPEN_ERR_FAILED);
  }
  return OPEN_OK;
}

int AfterPredict(OpenJob& j, int wanRv, const WanInfo& wan) {
  if (j.mediaSock != 0) {
    j.media->sockfd = j.mediaSock;
    j.mediaSock = 0;
  }
  j.media->nextTx = 0;
  j.p2pd->nextTx = 0;
  if (ApplyPortPrediction(j.p2pd->txMsg, j.mediaPort, wanRv, wan) != PREDICT_OK) {
    LogMessage("\n predict_wan_port_for_known_nat_type failed!!!\n");
    return Fail(j, OPEN_ERR_NO_PORT);
  }
  PortInfo predicted;
  ReadPortInfo(j.p2pd->txMsg, PORT_INFO_REQ_LEN, &predicted);
  j.media->nat_assign_order = predicted.natOrder;
  return SendRequest(j);
}

// The two entries of the channel, the media socket and, behind a NAT, the public port.
int TakeChannelEntries(OpenJob& j) {
  WindowInfo& win = windowInfo[j.window];
  SockInfo* p2pd = j.p2pd;
  p2pd->linkKind = LINK_NETWORK;
  p2pd->state = STATE_PORT_INFO;
  CopyChannelPassword(p2pd, j.password);
  memcpy(p2pd->vtl_id, j.vtl_id, 4);
  p2pd->sockfd_type = SOCK_TYPE_P2PD;
  // A forged answer must guess where the exchange's counter starts.
  p2pd->seqno = RandomU8();
  p2pd->ch_type = j.ch_type;
  LogCat(LOG_CAT_LIFE, "\n Created vtl_id = 0x%x 0x%x 0x%x 0x%x, sockfd_type = %d\n", j.vtl_id[0], j.vtl_id[1],
         j.vtl_id[2], j.vtl_id[3], p2pd->sockfd_type);
  (j.ch_type == CH_CONTROL ? win.p2pdSockInfo2 : win.p2pdSockInfo) = p2pd;

  j.media = GetFreeSockInfo("Open P2P channel - Media");
  if (!j.media) {
    LogCat(LOG_CAT_STOP, "\n Err - OpenP2PChannel - get media_sock failed!!\n");
    return Fail(j, OPEN_ERR_FAILED);
  }
  SockInfo* media = j.media;
  media->linkKind = LINK_NETWORK;
  media->state = STATE_HELLO;
  media->sockfd_type = SOCK_TYPE_P2P;
  media->seqno = RandomU8();
  media->ch_type = j.ch_type;
  memcpy(media->vtl_id, j.vtl_id, 4);
  CopyChannelPassword(media, j.password);
  media->reTx_cnt = MEDIA_HELLO_RETRIES;
  media->portRetryCnt = PORT_RETRY_WAITING;
  media->needControlCh = j.camLanIp != 0 ? j.needControlCh : 1;
  (j.ch_type == CH_CONTROL ? win.controlSockInfo : win.mediaSockInfo) = media;

  // The request is built in the p2pd_sock's buffer and kept there for retransmission.
  uint8_t* req = p2pd->txMsg;
  PortInfo ids{};
  memcpy(ids.camId, j.cam_id, 3);
  memcpy(ids.vtlId, j.vtl_id, 4);
  ByteWriter w(req, PORT_INFO_REQ_LEN);
  WritePortInfo(w, ids);  // the rest follows as it is known

  const int bound = BindMediaSocket(media);
  if (bound != OPEN_OK) return Fail(j, bound);
  // Its own port: another window's open may move local_media_port while this one waits.
  j.mediaPort = local_media_port;

  if (j.camLanIp == 0 && g_nat_type != NAT_TYPE_NONE && win.camLocation.nat_type != NAT_TYPE_NONE) {
    if (!PredictionNeedsWanInfo()) return AfterPredict(j, WAN_OK, WanInfo{});
    // The query asks on the media socket itself: its own mapping is the one announced.
    j.mediaSock = media->sockfd;
    media->sockfd = 0;
    media->nextTx = PARKED;
    p2pd->nextTx = PARKED;
    QueryResult now{};
    const int rv = Wait(j, Phase::Predict, StartWanQuery(0, j.mediaSock, OnQuery, CtxOf(j), &now));
    return rv == OPEN_PENDING ? rv : AfterPredict(j, now.rv, now.wan);
  }
  return SendRequest(j);
}

int AfterPath(OpenJob& j, Path path) {
  WindowInfo& win = windowInfo[j.window];
  SockInfo* p2pd = j.p2pd;
  p2pd->sockfd = j.query;
  j.query = 0;
  p2pd->nextTx = 0;
  switch (path) {
    case Path::Relay:
      if (RelayOpenMedia(j.window, j.cam_id, j.password)) {
        FreeChannelEntry(p2pd);
        j.p2pd = nullptr;
        return OPEN_OK;
      }
      LogMessage("\n OpenP2PChannel - tmp_sockinfo = NULL\n");
      return Fail(j, OPEN_ERR_FAILED);
    case Path::NotRegistered:
      return Fail(j, OPEN_ERR_NOT_REGISTERED);
    case Path::Direct:
      break;
  }
  p2pd->peer = MakeAddr(win.camLocation.p2pdIp, win.camLocation.p2pdPort);
  p2pd->p2pdIp = win.camLocation.p2pdIp;
  p2pd->p2pdPort = win.camLocation.p2pdPort;
  return TakeChannelEntries(j);
}

int AfterChooseLocate(OpenJob& j, const QueryResult& r) {
  WindowInfo& win = windowInfo[j.window];
  Path path;
  if (!PathFromLocate(win, j.cam_id, r.rv, r.location, &path)) path = PathFromLocation(win);
  return AfterPath(j, path);
}

// Whether the camera is tried directly, through the relay, or not at all.
int ChoosePath(OpenJob& j) {
  if (UdpUnanswered()) return AfterPath(j, Path::Relay);
  WindowInfo& win = windowInfo[j.window];
  if (LocationKnown(win.camLocation)) return AfterPath(j, PathFromLocation(win));
  QueryResult now{};
  const int rv = Wait(j, Phase::Choose, StartLocateQuery(j.cam_id, 1, j.query, false, OnQuery, CtxOf(j), &now));
  return rv == OPEN_PENDING ? rv : AfterChooseLocate(j, now);
}

int AfterWan(OpenJob& j, const QueryResult& r) {
  j.wan = r.wan;
  if (!j.knewWan && j.wan.ip != 0) myWanIP = j.wan.ip;
  return ChoosePath(j);
}

// The p2pd_sock and its query socket; then, unless the camera is on our LAN, the public
// address and the path.
int TakeQueryEntry(OpenJob& j) {
  if (g_nat_type <= 0 && myWanIP == myLocalIP) g_nat_type = NAT_TYPE_NONE;
  j.p2pd = GetFreeSockInfo("Open P2P channel, p2pd_sock");
  if (!j.p2pd) {
    LogCat(LOG_CAT_ERROR, "\n Err - OpenP2PChannel - get p2pd_sock failed!!\n");
    return OPEN_ERR_NO_ENTRY;
  }
  const SOCKET query = BindQuerySocket();
  if (query == INVALID_SOCKET) return Fail(j, OPEN_ERR_FAILED);
  if (j.camLanIp != 0) {
    // The camera is on our LAN: it answers the request itself.
    j.p2pd->sockfd = query;
    j.p2pd->peer = MakeAddr(j.camLanIp, htons(CAMERA_PORT_INFO_PORT));
    return TakeChannelEntries(j);
  }
  j.query = query;
  j.p2pd->nextTx = PARKED;
  if (UdpUnanswered() || (g_nat_type == NAT_TYPE_NONE && myWanIP != 0)) return ChoosePath(j);
  j.knewWan = myWanIP != 0;
  QueryResult now{};
  const int rv = Wait(j, Phase::Wan, StartWanQuery(0, j.query, OnQuery, CtxOf(j), &now));
  return rv == OPEN_PENDING ? rv : AfterWan(j, now);
}

int AfterFirstLocate(OpenJob& j, const QueryResult& r) {
  if (r.rv == LOCATE_OK) windowInfo[j.window].camLocation = r.location;
  return TakeQueryEntry(j);
}

void OnQuery(uintptr_t ctx, const QueryResult& r) {
  OpenJob& j = JobOf(ctx);
  const Phase phase = j.phase;
  j.phase = Phase::Idle;
  j.ticket = 0;
  int rv = OPEN_ERR_FAILED;
  switch (phase) {
    case Phase::Locate: rv = AfterFirstLocate(j, r); break;
    case Phase::Wan: rv = AfterWan(j, r); break;
    case Phase::Choose: rv = AfterChooseLocate(j, r); break;
    case Phase::Predict: rv = AfterPredict(j, r.rv, r.wan); break;
    case Phase::Idle: return;
  }
  if (rv != OPEN_PENDING && j.done) j.done(j.window, j.ch_type, rv);
}

// Drops what a waiting open holds; skip is an entry being freed by its owner right now.
void Cancel(OpenJob& j, const SockInfo* skip) {
  if (j.phase == Phase::Idle) return;
  CancelRendezvousQuery(j.ticket);
  j.phase = Phase::Idle;
  j.ticket = 0;
  if (j.query != 0) SockClose(j.query);
  if (j.mediaSock != 0) SockClose(j.mediaSock);
  j.query = j.mediaSock = 0;
  if (j.media && j.media != skip && j.media->inUse) FreeChannelEntry(j.media);
  if (j.p2pd && j.p2pd != skip && j.p2pd->inUse) FreeChannelEntry(j.p2pd);
  j.media = j.p2pd = nullptr;
}
}  // namespace

int OpenP2PChannel(SockInfo* table, const P2PChannelParams& p) {
  (void)table;  // the entries come from the global table
  const int window = p.window;
  const uint8_t ch_type = p.chType;
  if (window < 0 || window >= MAX_WINDOWS || !p.camId || !p.vtlId) return OPEN_ERR_FAILED;
  // A new open of a channel replaces one that still waits; a new media channel starts
  // the window's channels anew, so a control channel still waiting goes too.
  if (ch_type != CH_CONTROL) Cancel(jobs[window][SlotOf(CH_CONTROL)], nullptr);
  OpenJob& j = jobs[window][SlotOf(ch_type)];
  Cancel(j, nullptr);
  j = OpenJob{};
  j.window = window;
  j.ch_type = ch_type;
  memcpy(j.cam_id, p.camId, 3);
  if (p.password) strncpy(j.password, p.password, PASSWORD_CHARS);
  memcpy(j.vtl_id, p.vtlId, 4);
  j.camLanIp = p.camLanIp;
  j.needControlCh = p.needControlCh;
  j.done = p.done;
  WindowInfo& win = windowInfo[window];

  // A public local address means there is no NAT in front of us.
  if (g_nat_type <= 0 && IsUsableLocalAddress(myLocalIP) && PrivateAddressClass(myLocalIP) == 0)
    g_nat_type = NAT_TYPE_NONE;
  // No server has answered over UDP since the start-up check: the UDP queries would
  // only time out before the relay path, so it is taken at once.
  if (p.camLanIp == 0 && UdpUnanswered()) {
    LogCat(LOG_CAT_RELAY, "\n No P2Pd has answered over UDP: HTTP TUNNEL for window %d at once\n", window);
    return TakeQueryEntry(j);
  }
  if (LocationKnown(win.camLocation)) return TakeQueryEntry(j);
  QueryResult now{};
  const int rv = Wait(j, Phase::Locate, StartLocateQuery(p.camId, 1, 0, true, OnQuery, CtxOf(j), &now));
  return rv == OPEN_PENDING ? rv : AfterFirstLocate(j, now);
}

void CancelChannelOpens(int window) {
  if (window < 0 || window >= MAX_WINDOWS) return;
  for (OpenJob& j : jobs[window]) Cancel(j, nullptr);
}

void ChannelOpenEntryFreed(const SockInfo* entry) {
  for (auto& w : jobs)
    for (OpenJob& j : w)
      if (j.phase != Phase::Idle && (j.p2pd == entry || j.media == entry)) Cancel(j, entry);
}

bool ChannelOpenWaiting(int window) {
  if (window < 0 || window >= MAX_WINDOWS) return false;
  for (const OpenJob& j : jobs[window])
    if (j.phase != Phase::Idle) return true;
  return false;
}
