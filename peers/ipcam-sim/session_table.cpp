#include "session_table.h"

#include <cstring>

void RtspReset(RtspState& r) {
  r = RtspState{};
  r.lastSeq = -1;
}

Session* FindSession(SessionTable& t, const uint8_t* vtlId) {
  for (Session& s : t.at) {
    if (s.used && memcmp(s.vtlId, vtlId, 4) == 0) return &s;
  }
  return nullptr;
}

Session* FindStreamingSession(SessionTable& t, const sockaddr_in& addr) {
  for (Session& s : t.at) {
    if (s.used && s.phase == Phase::Streaming && s.peerKnown && s.peer.sin_addr.s_addr == addr.sin_addr.s_addr &&
        s.peer.sin_port == addr.sin_port)
      return &s;
  }
  return nullptr;
}

Session* SessionAt(SessionTable& t, int i) { return i >= 0 && i < SESSION_MAX ? &t.at[i] : nullptr; }
