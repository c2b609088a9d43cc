// Sockets as the service expects them: integer handles where 0 means "no socket",
// Windows Sockets style last-error codes, and receive calls that refuse truncated datagrams.
#pragma once
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

using SOCKET = int;
constexpr SOCKET INVALID_SOCKET = -1;
constexpr int SOCKET_ERROR = -1;

// Last-error codes the service tests for; errno values map onto these.
enum : int {
  WSAEINTR = 10004,
  WSAEBADF = 10009,
  WSAEACCES = 10013,
  WSAEFAULT = 10014,
  WSAEINVAL = 10022,
  WSAEMFILE = 10024,
  WSAEWOULDBLOCK = 10035,
  WSAEINPROGRESS = 10036,
  WSAEALREADY = 10037,
  WSAENOTSOCK = 10038,
  WSAEDESTADDRREQ = 10039,
  WSAEMSGSIZE = 10040,  // also a datagram longer than the buffer
  WSAEPROTOTYPE = 10041,
  WSAENOPROTOOPT = 10042,
  WSAEPROTONOSUPPORT = 10043,
  WSAEOPNOTSUPP = 10045,
  WSAEAFNOSUPPORT = 10047,
  WSAEADDRINUSE = 10048,
  WSAEADDRNOTAVAIL = 10049,
  WSAENETDOWN = 10050,
  WSAENETUNREACH = 10051,
  WSAENETRESET = 10052,
  WSAECONNABORTED = 10053,
  WSAECONNRESET = 10054,
  WSAENOBUFS = 10055,
  WSAEISCONN = 10056,
  WSAENOTCONN = 10057,
  WSAESHUTDOWN = 10058,
  WSAETIMEDOUT = 10060,
  WSAECONNREFUSED = 10061,
  WSAEHOSTDOWN = 10064,
  WSAEHOSTUNREACH = 10065,
  WSAHOST_NOT_FOUND = 11001,
};
// A broken pipe keeps its own number (32), as the tunnel transport reports it.
constexpr int PLATFORM_EPIPE = 32;

// The Windows Sockets code for an errno value (unknown values pass through unchanged).
int SockErrorFromErrno(int err);
// The last error of the calling thread, as a Windows Sockets code.
int SockLastError();
void SockSetLastError(int code);

// Start-up handshake: 0 and the granted version, like WSAStartup.
int SockStartup(uint16_t wanted, uint16_t* granted);
void SockCleanup();

SOCKET SockUdp();   // INVALID_SOCKET on failure
SOCKET SockTcp();
int SockClose(SOCKET s);
// Ends both directions of a stream but keeps the handle: its reader then sees the end.
int SockShutdown(SOCKET s);
int SockBind(SOCKET s, uint32_t ipNet, uint16_t portHost);
int SockBindAddr(SOCKET s, const sockaddr_in* addr);
int SockSetNonBlocking(SOCKET s, bool on);
int SockSetOpt(SOCKET s, int level, int name, int value);
int SockLocalAddr(SOCKET s, sockaddr_in* out);
// A destination of address 0 fails with WSAEADDRNOTAVAIL, as it does on Windows Sockets.
int SockSendTo(SOCKET s, const void* buf, int len, const sockaddr_in* to);
// A datagram longer than len fails with WSAEMSGSIZE instead of arriving cut.
int SockRecvFrom(SOCKET s, void* buf, int len, sockaddr_in* from, int* fromLen);
// One datagram of a batch read: the caller sets buf and size; the read sets len (-1 for
// a datagram longer than size, which is dropped as a failed read) and from.
struct RxSlot {
  uint8_t* buf;
  int size;
  int len;
  sockaddr_in from;
};
constexpr int RX_BATCH_MAX = 64;
// Reads up to count (at most RX_BATCH_MAX) datagrams that are already queued, in one call
// and without waiting. The number of slots filled (0 when none was queued), or SOCKET_ERROR.
int SockRecvBatch(SOCKET s, RxSlot* slots, int count);
// One datagram of a batch send.
struct TxSlot {
  const uint8_t* buf;
  int len;
  const sockaddr_in* to;
};
constexpr int TX_BATCH_MAX = 64;
// Sends count (at most TX_BATCH_MAX) datagrams from s in one call. The number the kernel
// took from the front (the next one failed and the rest were not tried), or SOCKET_ERROR
// when the first one failed. Address 0 is refused as SockSendTo refuses it.
int SockSendBatch(SOCKET s, const TxSlot* slots, int count);
int SockSend(SOCKET s, const void* buf, int len);
int SockRecv(SOCKET s, void* buf, int len);
int SockConnect(SOCKET s, const sockaddr_in* to);
// A blocking connect that gives up after timeoutMs (WSAETIMEDOUT); the socket is left
// blocking as it was. 0 on success, SOCKET_ERROR with the last error set otherwise.
int SockConnectTimeout(SOCKET s, const sockaddr_in* to, int timeoutMs);
// Starts a connect on a non-blocking socket and returns without waiting: 0 connected
// at once, 1 under way (the socket becomes writable when it is decided), SOCKET_ERROR
// with the last error set.
int SockConnectStart(SOCKET s, const sockaddr_in* to);
// The outcome of a connect that was under way, once the socket reported writable: 0
// connected, SOCKET_ERROR with the connect's error as the last error.
int SockConnectResult(SOCKET s);
// Reads what recv would without taking it from the socket (no wait on a non-blocking one).
int SockPeek(SOCKET s, void* buf, int len);
int SockListen(SOCKET s, int backlog);
SOCKET SockAccept(SOCKET s, sockaddr_in* from);

// An IPv4 socket address from an address and port, both in network order.
sockaddr_in MakeAddr(uint32_t ipNet, uint16_t portNet);
// Dotted text of an address in network order, into out (at least 16 bytes).
const char* DottedIp(uint32_t ipNet, char* out);
// Parses a dotted IPv4 text; 0 on success.
int ParseDottedIp(const char* text, uint32_t* ipNet);
// Resolves a host name to its IPv4 addresses in network order; the count, or -1.
int ResolveHostIPv4(const char* name, uint32_t* out, int max);
