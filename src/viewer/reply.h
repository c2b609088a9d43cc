// Everything the service tells the viewer. Answers go on the viewer-link socket to the
// requester; unsolicited messages on sockfd2ap to viewerAddr.
#pragma once
#include <cstdint>
#include <netinet/in.h>

#include "core/tables.h"
#include "viewer/close_reason.h"
#include "viewer/frame.h"  // the frame writer (ViewerFrameWriter, AppendVariable)

void SendP2PcAck2VTL(SockInfo* viewerEntry, const sockaddr_in* destination);
// Returns the window answered, -1 / -2 / -3 when refused, -4 when the send failed.
// A window whose path is being re-opened gets no play reply: a failure closes it with
// cause instead (RELAY where the relay's path failed).
int SendPlayReply2VTL(uint16_t port, const uint8_t* packet, int packetLength, uint8_t failed,
                      SockInfo* entry, int8_t window, uint8_t reason, const uint8_t* camId,
                      CloseReason cause = CloseReason::NETWORK);
// A successful play reply for window (-1: the one the packet's channel identity names):
// port goes in variable 8; packet is the camera's answer (its time in bytes 13..18).
inline int SendPlayStarted2VTL(SockInfo* entry, int8_t window, uint16_t port, const uint8_t* packet,
                               int packetLength) {
  return SendPlayReply2VTL(port, packet, packetLength, 0, entry, window, 0, nullptr);
}
// A failed play reply (no port, no packet) for window with its fail reason and camera.
inline int SendPlayFailed2VTL(SockInfo* entry, int8_t window, uint8_t reason, const uint8_t* camId,
                              CloseReason cause = CloseReason::NETWORK) {
  return SendPlayReply2VTL(0, nullptr, 0, 1, entry, window, reason, camId, cause);
}
// The same for a failure of the relay's path (its request, its tunnel or its server).
inline int SendRelayPlayFailed2VTL(SockInfo* entry, int8_t window, uint8_t reason, const uint8_t* camId) {
  return SendPlayFailed2VTL(entry, window, reason, camId, CloseReason::RELAY);
}
// Codes of a 3GPP settings reply (types 50 and 52, variable 10).
enum : uint8_t {
  SETTINGS_CODE_OK = 0,
  SETTINGS_CODE_NOT_STARTED = 3,     // the request could not start
  SETTINGS_CODE_WRITE_REFUSED = 4,   // the camera refused a write (41), or no server was left for it
  SETTINGS_CODE_READ_REFUSED = 5,    // the camera refused a read (44)
  SETTINGS_CODE_FAILED = 5,          // no answer came, or the exchange failed on the way
  SETTINGS_CODE_NOT_REGISTERED = 10, // no rendezvous server has the camera, or its registration is stale
};
void SendNormalReply2VTL(SockInfo* entry, const sockaddr_in* destination, uint8_t type,
                         uint8_t window, int failed, uint8_t code);
// settings is the camera's answer, settingsLen its length: bytes 63..72 are read, so a
// shorter answer is refused (logged, nothing sent).
void SendGetSettingsReply2VTL(SockInfo* entry, const sockaddr_in* destination, uint8_t type,
                              uint8_t window, const uint8_t* settings, int settingsLen);
// A settings reply for an exchange that a rendezvous server answered through its HTTP
// tunnel: the camera's values (settings given) or a normal reply whose code is sent as
// it is, since a server did answer; the servers' UDP reachability is left alone.
void SendTunnelSettingsReply2VTL(const sockaddr_in* destination, uint8_t type, uint8_t window, int failed,
                                 uint8_t code, const uint8_t* settings = nullptr, int settingsLen = 0);
// Main thread: an address indication on sockfd2ap to viewerAddr, with the NAT type once known.
void SendIPAddrIndication2VTL(uint8_t type, uint8_t identifier, uint32_t address);
// Any thread: the same indication, sent by the main thread at its next turn
// (SendPostedIndication), so that only the main thread writes the viewer's socket. A later
// post replaces one not yet sent. The post wakes the main loop (LoopWake).
void PostIPAddrIndication(uint8_t type, uint8_t identifier, uint32_t address);
// Main thread: sends the indication posted since its last call, if any.
void SendPostedIndication();
// An indication is posted and not yet sent.
bool IndicationPosted();
// The window closed, and why (variable VAR_CLOSE_REASON).
void CloseWindow2VTL(uint8_t window, int toRequester, CloseReason reason);
