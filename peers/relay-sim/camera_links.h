// The cameras' side of the relay: their links (../shared/relay_link.h), one TCP
// connection per camera, registered by camera id.
#pragma once
#include <cstdint>
#include <poll.h>

constexpr int LINK_TABLE_MAX = 16;  // ~ 136 KB each

// Listens on addr:port. 0, or -1 (errno set).
int LinksStart(uint32_t addrNet, uint16_t port);
void LinksStop();
int LinksPollFds(pollfd* fds, int max);
void LinksOnPoll(const pollfd* fds, int count);
// Closes links gone silent; the ms until the next check.
int LinksTick(int64_t nowMs);
// The registered link of a camera, or -1.
int LinkOfCamera(const uint8_t camId[3]);
// "a.b.c.d:port" of a link, for log lines.
const char* LinkName(int link);
// Queues one frame to the camera of a link; false when the link is gone (or full: then closed).
bool LinkSend(int link, uint8_t type, uint32_t handle, const uint8_t* payload, int len);
