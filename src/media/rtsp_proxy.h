// The RTSP proxy for the streaming player on 127.0.0.1 (window 0's camera).
#pragma once
#include "core/tables.h"
#include "platform/readset.h"

// Opens the listener entry (state 0, sockfd_type 7) on 127.0.0.1 : rtspListenPort.
void ListenForRTSP();
// A player connects: the context is reset and takes the new connection.
void AcceptRtspPlayer(SockInfo* listener);
// Adds the player connection and the track sockets to the read set.
void AddRtspProxySockets(ReadSet* set, SOCKET* maxFd);
// Serves the proxy's readable sockets after the socket table.
void HandleRtspProxySockets(const ReadSet* set);
// A relay packet from the camera on a streaming entry: RTSP answers go to the player,
// RTP/RTCP to the player's track ports, control answers (type 0x99) elsewhere.
void HandleRtspRelayPacket(uint8_t* pkt, int len, SockInfo* entry);
