// A media source for the benchmarks (--source-port): every datagram that comes to
// addr:port from 127.0.0.0/8 (or from the one sender named) goes to the service, as it stands, as one REQ_MEDIA_DATA
// frame on each connected tunnel, as if the camera had sent it over its link. So a
// sender can push relay packets into a relayed play at a rate of its choosing while the
// camera keeps answering the play's keep-alives.
#pragma once
#include <cstdint>
#include <poll.h>

// Binds the UDP socket; fromNet (network order, 0 none) is a sender taken besides
// 127.0.0.0/8. 0, or -1 (errno set).
int SourceStart(uint32_t addrNet, uint16_t port, uint32_t fromNet);
void SourceStop();
// 0 or 1 pollfd.
int SourcePollFds(pollfd* fds, int max);
void SourceOnPoll(const pollfd* fds, int count);
