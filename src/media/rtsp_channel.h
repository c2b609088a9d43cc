// Sending towards the camera over window 0's channel (media proxy internals).
#pragma once
#include <cstdint>

#include "core/tables.h"

// Writes, at out, the tunnel-thread header when entry is a tunnel channel, then the
// relay header rtsp_client.relayHeader and len bytes of data. Returns the length, which
// the caller keeps within the entry's capacity (RtspChannelCapacity).
int BuildRelayPacket(const SockInfo* entry, uint8_t* out, const uint8_t* data, int len);
// Sets the shared relay header.
void SetRelayHeader(uint8_t type, uint8_t kind, uint8_t seq);
// Sends len bytes on the entry's socket to its peer; -1 without sending when the entry
// has no socket (handle 0 is nobody's), else what the send returned.
int SendOnChannel(const SockInfo* entry, const uint8_t* pkt, int len);
// One RTP/RTCP packet of the player (relay type 2..5) to the camera as it is, not kept
// for resending; a short send is logged with the track's name.
void SendPlayerMedia(const SockInfo* entry, uint8_t type, const uint8_t* data, int len);
