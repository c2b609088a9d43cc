// Where the tunnel-thread header's fields sit, as the tunnel thread sees the bytes: the
// tests check what was sent against these positions, not against the record's own code.
#pragma once
#include <cstdint>

enum : int { TT_ID = 0, TT_OP = 1, TT_CH_TYPE = 2, TT_RESERVED = 3, TT_TUNNEL_ID = 4, TT_KIND = 8, TT_FC = 9 };

// The tunnel id at bytes 4..7, least significant first.
inline uint32_t ReadTunnelID(const uint8_t* b) {
  return b[TT_TUNNEL_ID] | (uint32_t{b[TT_TUNNEL_ID + 1]} << 8) | (uint32_t{b[TT_TUNNEL_ID + 2]} << 16) |
         (uint32_t{b[TT_TUNNEL_ID + 3]} << 24);
}
