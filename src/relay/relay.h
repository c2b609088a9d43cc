// The HTTP relay on the main thread: tunnel channel entries, the relay request to a
// rendezvous server, the callbacks that walk a window from the rendezvous tunnel to the
// relay server, and the tunnel state machine that logs in and plays through it.
#pragma once
#include <cstdint>
#include <netinet/in.h>

#include "core/tables.h"
#include "p2p/dialogue.h"
#include "transport/relay_record.h"

constexpr uint16_t HTTP_TUNNEL_SERVER_PORT = 80;  // a rendezvous server's tunnel server

// Results of the callbacks.
enum : int { CALLBACK_OK = 0, CALLBACK_REFUSED = -1, CALLBACK_SEND_FAILED = -2 };

// What a tunnel channel entry is opened with. Left out: camId and vtlId nullptr, the
// server 0, the relay request over UDP not allowed.
struct TunnelChannelParams {
  const uint8_t* camId = nullptr;  // 3 bytes; nullptr or all zero: the window's
  const uint8_t* vtlId = nullptr;  // 4 bytes; nullptr or all zero: a new identity is drawn
  const char* password;            // the camera's, kept in the entry for the login
  int window;                      // 0 or 1
  uint8_t chType;                  // CH_MEDIA or CH_CONTROL
  uint32_t tunnelID;               // the tunnel to create, or the one to join
  uint8_t txOp;                    // TT_CREATE_OP (create the tunnel) or PORT_INFO_REQ_OP (join it)
  uint8_t state;                   // the entry's first state
  SockCallback callback;           // runs on the creation answer or the relay answer
  uint32_t serverIp = 0;           // network order; the tunnel's server for TT_CREATE_OP
  uint16_t serverPort = 0;         // host order
  uint8_t tunnelSrvMagicID;        // 0x99 a rendezvous server's tunnel server, 0xAA a relay server
  bool allowUdpRequest = false;    // kind 0x99 may become the relay request over UDP
};

// Opens one tunnel channel entry of p.window (or, for kind 0x99 with allowUdpRequest
// while a rendezvous server answers over UDP, the relay request over UDP instead).
// txOp TT_CREATE_OP creates the tunnel p.tunnelID to serverIp:serverPort; PORT_INFO_REQ_OP
// registers the control channel on that existing tunnel. nullptr on failure.
SockInfo* OpenHttpTunnelChannle(SockInfo* table, const TunnelChannelParams& p);
// HTTP_TUNNEL_REQ_OP over UDP to the rendezvous server p2pd_ip (network order), from a
// new entry in STATE_HT_RELAY_REQ that becomes the window's p2pdSockInfo. A zero cam_id
// stands for the window's. nullptr on failure.
SockInfo* RequestHttpRelayServer(SockInfo* table, uint8_t* cam_id, const uint8_t* vtl_id, const char* ipc_passwd,
                                 int window, uint32_t p2pd_ip);

// PORT_INFO_REQ_OP in tunnel form (44 bytes, plain) at p; the inputs may lie in p.
void BuildTunnelPortInfoReq(uint8_t* p, const uint8_t* cam_id, const uint8_t* vtl_id, uint8_t seqno);

// What OpenRelayThroughP2Pd opens. Left out: the window's camera, the relay request
// over UDP not allowed.
struct RelayOpenParams {
  int window;                      // 0 or 1
  bool nextServer;                 // start at the rendezvous server after the current one
  uint8_t chType;                  // CH_MEDIA or CH_CONTROL
  const uint8_t* camId = nullptr;  // 3 bytes; nullptr: the window's
  const char* password;
  SockCallback callback;           // the tunnel channel's, on the creation answer
  bool allowUdpRequest = false;    // the relay request over UDP while a server answers over UDP
};

// Tunnel channel chType of window through the rendezvous servers in turn, from the
// window's current_using_p2pd_index on (the next one first when nextServer), each a
// tunnel to its tunnel server (or the UDP relay request when allowUdpRequest). The
// index stays at the server that took the request. nullptr when no server is left.
SockInfo* OpenRelayThroughP2Pd(const RelayOpenParams& p);

// The callbacks (pkt: the len bytes of the P2P packet that arrived for entry, read as a
// relay record). CALLBACK_* result; a packet for another identity changes nothing.
int HttpTunnelRequestCallBack(SockInfo* entry, uint8_t* pkt, int len);
int HttpTunnelEstablishedCallBack_ConnectTunnel(SockInfo* entry, uint8_t* pkt, int len);
int HttpTunnelEstablishedCallBack_PortQuery(SockInfo* entry, uint8_t* pkt, int len);
int HttpTunnelNullCallBack(SockInfo* entry, uint8_t* pkt, int len);
int HttpTunnelEstablishedCallBack_IPCsettings(SockInfo* entry, uint8_t* pkt, int len);

// A relay assignment over UDP (HTTP_TUNNEL_REP_OP with a camera id and a relay address)
// for the relay request entry: 0 handed over or freed, -1 wrong identity, -2 no window,
// -3 not from a rendezvous server. pkt holds a whole record (tunnel/relay_record.h).
int ProcessP2PdHttpRelaySrvAssignment(SockInfo* table, const uint8_t* pkt, SockInfo* entry);
// The same for the record already read.
int ProcessRelayAssignment(const RelayRecord& record, SockInfo* entry);

// Results of ProcessTunnelThreadPkt.
enum : int {
  TUNNEL_PKT_OK = 0,
  TUNNEL_PKT_SEND_FAILED = -4,   // or no window in STATE_HT_CONTROL
  TUNNEL_PKT_NO_CLOSE_WINDOW = -5,
  TUNNEL_PKT_NO_BINDING = -6,
  TUNNEL_PKT_WINDOW_FAILED = -55,
  TUNNEL_PKT_DROPPED = -81,      // another identity, or too short: dropped and counted
  TUNNEL_PKT_UNEXPECTED_OP = -82,
};
constexpr uint8_t ANY_OP = 252;

// One datagram that the tunnel thread handed to tunnel entry table[index] (pkt: a P2P
// packet in clear of len bytes, in a buffer of at least TT_PKT_MAX bytes, in which the
// next request is built). TUNNEL_PKT_* result.
int ProcessTunnelThreadPkt(SockInfo* table, int index, uint8_t* pkt, int len, const sockaddr_in* from,
                           int from_length, uint8_t expected_op);

// The main loop's handler for a datagram on a tunnel channel entry (sender checked):
// the state's awaited ops in turn, media into the RTSP proxy in STATE_HT_FW_VIDEO.
void DispatchTunnelEntry(int index, uint8_t* buf, int len, const sockaddr_in* from);
// Its tables (p2p/dialogue.h): the relay set-up, streaming and the settings answers,
// run in front of the camera dialogue through the tunnel; a state in neither acts on
// the tunnel thread's close notice only.
DialogueTable RelaySetUpDialogue();
DialogueTable RelayedDialogue();
// Whether entry carries a settings request through a tunnel (its callback).
bool IsTunnelSettingsEntry(const SockInfo* entry);
// HTTP_TUNNEL_REP_OP on the entry of a relay request (STATE_HT_RELAY_REQ), identity and
// sender already checked: hand-over to the relay, the next rendezvous server, or the
// play's failure. P2P_MSG_DROPPED (-3) or 0 (the entry was replaced), as ProcessP2PMsg.
int ProcessHttpTunnelRep(SockInfo* entry, const uint8_t* p, int len);

// The relay request over UDP went unanswered: the next rendezvous server, else the play
// ends as a path that cannot be opened (window closed after a second attempt, else a
// failed play reply with reason 10), so that the viewer never waits for ever.
void RelayRequestTimedOut(SockInfo* entry);
// The retransmission check's step for a tunnel channel entry that is due: resend, keep
// alive, move to the next rendezvous server, or give the tunnel up. *closeFailed is the
// pass's memory of a CLOSE_OP that could not be sent.
void TunnelRetransmit(SockInfo* entry, bool* closeFailed);
