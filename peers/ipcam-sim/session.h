// The camera's channels with the service, one session per vtl_id: made by the port
// exchange, then greeting, claim, login, and either the stream (a media channel) or the
// control channel with its keep-alive.
#pragma once
#include <cstdint>
#include <netinet/in.h>

#include "context.h"

constexpr int64_t SESSION_IDLE_MS = 120000;  // a channel the service stopped talking on is dropped

// PORT_INFO_REQ_OP, from a rendezvous server (forwarded, magic 0x99) or straight from the
// service on the LAN (magic 0x88). p is unscrambled.
void OnPortInfoRequest(CamContext& cam, const sockaddr_in& from, const uint8_t* p, int len);
// A request of the service on a channel (p unscrambled). overMedia: it came behind the
// control marker on a media channel and is answered the same way.
void OnServiceRequest(CamContext& cam, const sockaddr_in& from, const uint8_t* p, int len, bool overMedia);
// Once a loop turn: --close-after, --keep-alive and channels gone idle.
void SessionTimers(CamContext& cam, int64_t nowMs);
// Ends a session, with a summary line.
void EndSession(Session& s, const char* why);
