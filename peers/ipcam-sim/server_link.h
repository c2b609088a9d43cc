// The camera's link to a relay server (--relay; wire format in ../shared/relay_link.h): a
// TCP connection the camera opens and keeps open, registering its id, pinging every 10 s
// and opening it again when it breaks. Each tunnel the relay joins with the camera gets
// a slot; its packets enter the camera's dialogue as datagrams from a stand-in address
// of that slot (0.0.0.0 and a port naming the slot and media or control, which no
// datagram from the network can carry: those from 0.0.0.0 are dropped), so that the
// channels, the login, the control channel and RTSP with RTP work through the relay
// exactly as over UDP, and answers to that address go back on the link.
#pragma once
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <poll.h>

#include "context.h"

// Also sets the context's way into the tunnels (CamContext::linkSend).
void ServerLinkStart(CamContext& cam);
// Connects, registers, pings and notices a silent link.
void ServerLinkTick(CamContext& cam, int64_t nowMs);
// The link's pollfd (false: no socket now).
bool ServerLinkPollFd(pollfd* fd);
void ServerLinkOnPoll(CamContext& cam, short revents);
// The relay has accepted the registration (true without --relay).
bool ServerLinkReady(CamContext& cam);
