// ProcessPortInfo_Resp: the answer to the port-information request points the channel's
// media_sock at the camera and starts hole punching with two greetings.
#include <arpa/inet.h>
#include <cstring>

#include "core/clock.h"
#include "core/drops.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/packet.h"
#include "core/states.h"
#include "core/timeouts.h"
#include "p2p/channel.h"
#include "p2p/channel_entries.h"
#include "p2p/relay_hooks.h"
#include "rendezvous/query_table.h"
#include "viewer/frame.h"
#include "viewer/reply.h"

namespace {
// A NAT type the classifier never produces; a host that sets it gets its greetings late,
// after the camera has had time to open its side.
constexpr int8_t NAT_TYPE_SLOW_HELLO = 9;

// The answer is not PORT_INFO_RESP_OP: the window's attempt ends. Channel 1 reports a
// failed play, channel 2 that the window is closed.
int RefuseAnswer(SockInfo* entry, int window, const uint8_t* camId) {
  if (entry->ch_type == CH_MEDIA) {
    LogMessage("\n SendPlayReply2VTL -9\n");
    SendPlayFailed2VTL(entry, static_cast<int8_t>(window), REASON_MEDIA_LOGIN, camId);
  } else if (entry->ch_type == CH_CONTROL) {
    CloseWindow2VTL(static_cast<uint8_t>(window), 1, CloseReason::CAMERA);
  }
  CloseWindowInfo(window);
  return PORT_INFO_REFUSED;
}

// No path to the camera is left: the viewer hears of it and the window closes.
int FailUnopenable(SockInfo* entry, int window, const uint8_t* camId) {
  if (entry->ch_type == CH_MEDIA)
    SendPlayFailed2VTL(entry, static_cast<int8_t>(window), REASON_CONNECT_FAILED, camId);
  else
    CloseWindow2VTL(static_cast<uint8_t>(window), 1, CloseReason::NETWORK);
  CloseWindowInfo(window);
  return PORT_INFO_REFUSED;
}

// Our NAT maps a new port towards the camera: the rendezvous server tells by how much,
// and the request goes out once more with the adjusted WAN port and order 7.
int ResendAdjusted(SockInfo* entry, const PortInfo& answer) {
  // Work on a copy so that the kept request stays scrambled whatever happens.
  uint8_t req[TX_MSG_SIZE];
  const uint16_t len = entry->txMsg_len;
  if (len < PORT_INFO_REQ_LEN || len > TX_MSG_SIZE) {
    LogCat(LOG_CAT_ERROR, "\n Err - ProcessPortInfo_Resp - DecryptPkt Failed!\n");
    return PORT_INFO_DECRYPT_FAILED;
  }
  memcpy(req, entry->txMsg, len);
  if (DecryptPkt(req, len) != 0) {
    LogCat(LOG_CAT_ERROR, "\n Err - ProcessPortInfo_Resp - DecryptPkt Failed!\n");
    return PORT_INFO_DECRYPT_FAILED;
  }
  PortInfo q;
  ReadPortInfo(req, len, &q);
  if (q.natOrder != entry->nat_assign_order) {
    LogCat(LOG_CAT_ERROR, "\n Err - ProcessPortInfo_Resp - vtl_nat_assign_order != nat_assign_order\n");
    return PORT_INFO_ORDER_CHANGED;
  }
  const uint16_t portM = static_cast<uint16_t>(ntohs(q.wanPort) + ntohs(answer.wanPort));
  q.wanPort = htons(portM);
  q.natOrder = NAT_ORDER_ADJUSTED;
  entry->nat_assign_order = NAT_ORDER_ADJUSTED;
  LogCat(LOG_CAT_P2P, "\n wan portM = %d\n", portM);
  q.h.seqno = ++entry->seqno;
  ByteWriter w(req, len);
  WritePortInfo(w, q);
  EncryptPkt(req, len);
  memcpy(entry->txMsg, req, len);
  entry->nextTx = DeadlineIn(PORT_INFO_RESEND_MS);
  entry->reTx_cnt = PORT_INFO_RETRIES;
  if (!SendToPeer(entry, entry->txMsg, len)) {
    LogCat(LOG_CAT_ERROR, "\n Err - ProcessPortInfo_Resp send failed!\n");
    CloseEntrySocket(entry);
    return PORT_INFO_RESEND_FAILED;
  }
  return PORT_INFO_RESENT;
}

// The two greetings, back to back, of a media_sock that holds them in txMsg.
int GreetTwice(SockInfo* media) {
  SendToPeer(media, media->txMsg, media->txMsg_len);
  const bool sent = SendToPeer(media, media->txMsg, media->txMsg_len);
  media->nextTx = DeadlineIn(PORT_INFO_RESEND_MS);
  if (!sent) {
    LogCat(LOG_CAT_ERROR, "\n Err - ProcessPortInfo_Resp send failed!\n");
    CloseEntrySocket(media);
    return PORT_INFO_HELLO_FAILED;
  }
  return PORT_INFO_DONE;
}

// A pause's end names its media_sock by table index and identity: the entry may have
// been freed, or taken by another channel, meanwhile.
uintptr_t PauseCtx(const SockInfo* media) {
  uint32_t id;
  memcpy(&id, media->vtl_id, 4);
  return static_cast<uintptr_t>(SockIndex(media)) << 32 | id;
}

// The slow-hello pause is over: the greetings go, unless the channel has moved on (the
// camera's own greeting came first) or is gone.
void SlowHellosDue(uintptr_t ctx, const QueryResult&) {
  const int index = static_cast<int>(ctx >> 32);
  const uint32_t id = static_cast<uint32_t>(ctx);
  if (index < 0 || index >= MAX_SOCK_INFO) return;
  SockInfo* media = &sockInfo[index];
  if (!media->inUse || media->state != STATE_HELLO || media->sockfd == 0 || memcmp(media->vtl_id, &id, 4) != 0)
    return;
  GreetTwice(media);
}

// Greets the camera at ipNet:portNet from the media_sock, twice back to back; a host of
// the slow-hello type greets after a pause of the main loop, which goes on meanwhile
// (the entry waits parked, with no resend due).
int SendHellos(SockInfo* media, uint32_t ipNet, uint16_t portNet, const uint8_t* camId) {
  media->peer = MakeAddr(ipNet, portNet);
  media->state = STATE_HELLO;
  MakeP2PRequest(media, HELLO_OP, camId, nullptr);
  media->portRetryCnt = 0;
  EncryptPkt(media->txMsg, media->txMsg_len);
  if (g_nat_type == NAT_TYPE_SLOW_HELLO &&
      StartQueryWait(SLOW_HELLO_WAIT_MS, SlowHellosDue, PauseCtx(media)) != 0) {
    media->nextTx = UINT64_MAX;
    return PORT_INFO_DONE;
  }
  return GreetTwice(media);
}
}  // namespace

int ProcessPortInfo_Resp(SockInfo* table, SockInfo* entry, uint8_t* pkt, int len, const sockaddr_in* from,
                         int8_t* window) {
  (void)table;  // the entries come from the global table
  if (!entry || !pkt) return PORT_INFO_NOT_OURS;
  P2PPacket head;  // for the log line: the opcode, as far as the datagram holds it
  ReadP2PPacket(pkt, len, &head);
  LogCat(LOG_CAT_P2P, "\n ===ProcessPortInfo_Resp===, rlen = %d, op = 0x%x\n", len, len > PKT_OP ? head.h.op : 0);
  PortInfo a;
  const bool whole = ReadPortInfo(pkt, len, &a);
  if (!whole || (a.h.magic != P2PD_MAGIC_ID && a.h.magic != IPC_MAGIC_ID) || a.h.seqno != entry->seqno) {
    LogCat(LOG_CAT_P2P, "\n ProcessPortInfo_Resp - 1 This reply is not the one we are looking for!\n");
    CountDrop(DROP_PORT_INFO, !whole ? "short" : "magic or seqno", from);
    return PORT_INFO_NOT_OURS;
  }
  const uint8_t* vtl = a.vtlId;
  if (memcmp(vtl, entry->vtl_id, 4) != 0) {
    LogCat(LOG_CAT_P2P, "\n ProcessPortInfo_Resp - 2 This reply is not the one we are looking for!\n");
    CountDrop(DROP_PORT_INFO, "identity", from);
    return PORT_INFO_OTHER_CHANNEL;
  }
  const int8_t w = FindWindowNo(entry, nullptr);
  if (w < 0) {
    LogCat(LOG_CAT_ERROR, "\n ProcessPortInfo_Resp - Failed to find window number!\n");
    return PORT_INFO_NO_WINDOW;
  }
  if (window) *window = w;
  if (a.h.op != PORT_INFO_RESP_OP) return RefuseAnswer(entry, w, a.camId);

  entry->reTx_cnt = 0;
  entry->state = STATE_IDLE;
  SockInfo* media = FindSockInfo(vtl, SOCK_TYPE_P2P);
  if (!media) media = FindSockInfo(vtl, SOCK_TYPE_HTTP_TUNNEL);
  if (!media) {
    LogCat(LOG_CAT_ERROR, "\n Err - ProcessPortInfo_Resp - find P2P sock info failed, vtl_id = 0x%x 0x%x 0x%x 0x%x\n", vtl[0],
           vtl[1], vtl[2], vtl[3]);
    return PORT_INFO_REFUSED;
  }

  uint32_t camIp;  // the camera's address and port, network order
  uint16_t camPort;
  if (a.wanIp == myWanIP) {
    // Behind the same public address: the camera is on our LAN.
    camIp = a.lanIp;
    camPort = a.lanPort;
  } else if (entry->nat_assign_order == NAT_ORDER_ADJUSTABLE) {
    return ResendAdjusted(entry, a);
  } else {
    const uint8_t camOrder = a.natOrder;
    if (camOrder == 0 || (camOrder == NAT_ORDER_ADJUSTABLE && media->nat_assign_order == NAT_ORDER_ADJUSTABLE)) {
      LogCat(LOG_CAT_RELAY, "\n trying to make use of HTTP TUNNEL RELAY SERVER A\n");
      // Without a relay channel the viewer would wait for ever for a play reply: the
      // window then fails as a channel that cannot be opened.
      if (media->ch_type != CH_MEDIA ||
          !RelayOpenMedia(w, a.camId, media->ipc_passwd))
        return FailUnopenable(entry, w, a.camId);
      if (windowInfo[w].mediaSockInfo == media) FreeChannelEntry(media);
      return PORT_INFO_DONE;
    }
    camIp = a.wanIp;
    camPort = a.wanPort;
  }

  if (media->state > STATE_HELLO) {
    LogCat(LOG_CAT_P2P, "\n Media Channel is alreayd established before we process this Port Info response\n");
    return PORT_INFO_TOO_LATE;
  }
  return SendHellos(media, camIp, camPort, a.camId);
}
