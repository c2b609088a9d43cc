// The socket table (11 SockInfo entries) and the window table (2 WindowInfo entries).
// Both belong to the main thread; a free record is all zero.
#pragma once
#include <cstdint>
#include <netinet/in.h>

#include "platform/net.h"
#include "platform/readset.h"

constexpr int MAX_SOCK_INFO = 11;
constexpr int MAX_WINDOWS = 2;
constexpr int SETTINGS_WINDOW = 1;  // the 3GPP settings exchange always runs in window 1
constexpr int TX_MSG_SIZE = 1500;
constexpr int KEEP_ALIVE_MSG_SIZE = 200;

// Where the packets of an entry come from.
enum : int32_t { LINK_NETWORK = 1, LINK_VIEWER = 2, LINK_TUNNEL = 3 };

// What an entry's socket is.
enum : uint8_t {
  SOCK_TYPE_VIEWER = 1,      // viewer link
  SOCK_TYPE_P2P = 2,         // P2P channel socket (media or control)
  SOCK_TYPE_P2PD = 3,        // rendezvous query socket or relay request
  SOCK_TYPE_HTTP_TUNNEL = 6, // HTTP tunnel channel
  SOCK_TYPE_RTSP = 7,        // RTSP listener
};

enum : uint8_t { CH_MEDIA = 1, CH_CONTROL = 2 };

// Window flags.
constexpr uint8_t WINDOW_SECOND_TRY = 0x1;     // a second attempt to open the channel was made
constexpr uint8_t WINDOW_FAST_CONNECT = 0x2;   // the camera can do fast connect
constexpr uint8_t WINDOW_RECOVERING = 0x4;     // its broken path is being re-opened

struct SockInfo;
struct ChannelTransport;  // p2p/channel_transport.h
// Run when a tunnel or relay answer arrives for an entry.
using SockCallback = int (*)(SockInfo* entry, uint8_t* pkt, int len);

struct SockInfo {
  SOCKET sockfd;               // 0 = none
  int32_t linkKind;            // LINK_*
  uint8_t state;               // what the entry waits for; the main loop dispatches on it
  uint16_t txMsg_len;          // length of the request in txMsg
  uint8_t seqno;               // per-socket request counter
  uint8_t txMsg[TX_MSG_SIZE];  // last request sent, kept scrambled for retransmission
  uint8_t vtl_id[4];           // channel identity towards the camera
  int8_t reTx_cnt;             // retransmissions left
  uint8_t orphanCnt;           // time-outs seen without a window
  uint8_t inUse;               // 1 while taken
  uint8_t portRetryCnt;
  uint8_t sockfd_type;         // SOCK_TYPE_*
  uint8_t ch_type;             // CH_MEDIA or CH_CONTROL
  char ipc_passwd[19];         // camera password, at most 16 characters used
  sockaddr_in peer;
  uint8_t keepAliveMsg[KEEP_ALIVE_MSG_SIZE];  // scrambled keep-alive for periodic resending
  uint8_t keepAliveMsg_len;    // 0 = none
  uint8_t needControlCh;
  uint8_t nat_assign_order;
  uint64_t nextTx;             // next retransmission or keep-alive, NowMs
  uint32_t p2pdIp;             // rendezvous server of this socket, network order
  uint16_t p2pdPort;           // its port, network order
  uint32_t tunnelID;           // 0 = none
  uint8_t tunnelSrvMagicID;
  uint8_t pending;             // a request waits to be resent on a replacement socket
  uint8_t fastConnect;         // control messages travel over the media channel
  uint8_t ctrlState;
  int8_t ctrlCnt;
  uint64_t ctrlNextTx;
  SockCallback callback;
  const ChannelTransport* transport;  // how its requests go out; nullptr: the one of its sockfd_type
};

// Result of the camera-location query, stored whole (16 bytes).
//   0      4      6      8            12   13    14    15
//   +------+------+------+------------+----+-----+-----+----+
//   | p2pd | port | zero | updateTime |nat |model|upnp |fver|
//   +------+------+------+------------+----+-----+-----+----+
struct CamLocation {
  uint32_t p2pdIp;       // network order
  uint16_t p2pdPort;     // network order
  uint16_t zero;
  uint32_t updateTime;
  uint8_t nat_type;
  uint8_t modelID;
  uint8_t upnp;
  uint8_t function_version;
};
static_assert(sizeof(CamLocation) == 16);

struct WindowInfo {
  SOCKET viewerSockfd;          // viewer-link socket of the request; non-zero = in use
  sockaddr_in replyAddr;        // replies about this window go there
  uint8_t windowNo;
  uint8_t cam_id[3];
  uint8_t mediaVtlId[4];
  uint8_t controlVtlId[4];
  uint32_t camLanIp;
  SockInfo* p2pdSockInfo;       // channel 1's rendezvous entry, its tunnel channel, or authentication
  SockInfo* mediaSockInfo;
  SockInfo* p2pdSockInfo2;      // channel 2's rendezvous entry
  SockInfo* controlSockInfo;
  uint8_t current_using_p2pd_index;
  char proxyHost[41];
  uint16_t proxyPort;
  char proxyAuth[128];
  CamLocation camLocation;
  char ipc_passwd[21];
  uint8_t windowFlags;          // WINDOW_*
};

extern SockInfo sockInfo[MAX_SOCK_INFO];
extern WindowInfo windowInfo[MAX_WINDOWS];

// Takes the first free entry (marked in use; it is already all zero), or nullptr.
SockInfo* GetFreeSockInfo(const char* purpose);
// Gives an entry back: lets the layers above drop what they keep for it (its tunnel),
// drops its handle from the read set, closes its socket and clears it. nullptr is allowed.
void FreeSockInfo(SockInfo* entry);
// Lets the layers above drop what they keep for the window (the streaming player, a
// tunnel's proxy), frees its four entries and clears it; -1 for a number outside 0..1.
int CloseWindowInfo(int window);

// The relay and the RTSP proxy keep state of their own beside an entry and a window,
// and they lie above these tables; so they hook into freeing and closing. Set once
// before the threads start; a member left nullptr does nothing.
struct TableHooks {
  // Before the entry is closed and cleared: the tables do not know the pending opens,
  // the player routes, the tunnel and the tunnel thread's port the entry holds above.
  void (*entryFreed)(SockInfo* entry);
  // Before the window's entries are freed: the tables do not know the opens and queries
  // still waiting on a server, the race, the streaming player or the tunnel's proxy
  // kept for the window.
  void (*windowClosing)(int window);
};
void SetTableHooks(const TableHooks& hooks);
SockInfo* FindSockInfo(const uint8_t* vtlId, uint8_t sockfdType);
// The window (0 or 1) that refers to entry, or whose channel identity is vtlId; -1.
// An all-zero vtlId matches no window.
int8_t FindWindowNo(const SockInfo* entry, const uint8_t* vtlId);
void BuildReadSet(ReadSet* set);
SOCKET MaxSocket();
// The table index of an entry, or -1.
int SockIndex(const SockInfo* entry);
// An HTTP tunnel channel: its packets carry the tunnel thread's header.
inline bool IsTunnel(const SockInfo* entry) { return entry->sockfd_type == SOCK_TYPE_HTTP_TUNNEL; }
// Clears both tables (the main loop's start).
void ClearTables();
