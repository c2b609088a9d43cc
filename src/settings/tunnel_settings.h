// The settings exchange's end when it went through a tunnel: the camera's answer, a
// failure on the way, and the release of the tunnel it took. The relay opens that tunnel
// (relay/settings_tunnel.cpp) and calls these where the exchange ends.
#pragma once
#include <cstdint>

#include "core/tables.h"

// The camera's answer to a settings request through the tunnel (states 178, 179),
// identity and seqno already checked (a stale seqno is dropped and counted on the way
// in): the viewer's reply (write 40: code 0, 41: 4; read 43: the values, 44: 5), then
// EndTunnelSettings.
void HandleTunnelSettingsAnswer(SockInfo* entry, uint8_t* pkt, int len);
// A settings request through a tunnel that failed on the way: the viewer gets the failed
// reply of its kind (read 50, write 52) with code 5, as after a time-out over UDP.
void ReplyTunnelSettingsFailed(const SockInfo* entry);
// Releases the entry's tunnel when it is still listed and closes window 1.
void EndTunnelSettings(SockInfo* entry);
