// What the camera sends on its socket: scrambled P2P packets (core/packet.h), the same
// behind the control marker on a media channel, and plain relay bytes.
#pragma once
#include <cstdint>
#include <netinet/in.h>

#include "context.h"

constexpr int CAM_SHORT_LEN = 32;  // answers below op 120, as the service's short requests
constexpr int CAM_LONG_LEN = 44;   // answers from op 120 on

// Starts a clear camera packet in out (zeroed): length, seqno, op, version, magic 0x77,
// cam_id at 6..8 and vtl_id (may be null) at 9..12. Returns the length for op (32 or 44).
int StartCameraPacket(CamContext& cam, uint8_t* out, uint8_t op, uint8_t seq, const uint8_t* vtlId);
// Scrambles the clear packet with a fresh key, sends it to `to` and logs the tx line
// with detail appended. via is "" or " via=media".
void SendP2P(CamContext& cam, const sockaddr_in& to, uint8_t* pkt, int len, const char* detail);
// The control marker 99 99 99 99 and the scrambled 44-byte packet, to a media channel.
void SendOverMedia(CamContext& cam, const sockaddr_in& to, uint8_t* pkt, const char* detail);
// Sends bytes as they are; true when the whole datagram left.
bool SendBytes(CamContext& cam, const sockaddr_in& to, const uint8_t* bytes, int len);
