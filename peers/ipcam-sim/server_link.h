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

constexpr int LINK_SLOTS = 16;

void ServerLinkStart();
// Connects, registers, pings and notices a silent link.
void ServerLinkTick(int64_t nowMs);
// The link's pollfd (false: no socket now).
bool ServerLinkPollFd(pollfd* fd);
void ServerLinkOnPoll(short revents);
// The relay has accepted the registration (true without --relay).
bool ServerLinkReady();

// True for a stand-in address of a relay slot.
bool IsRelayAddr(const sockaddr_in& addr);
// Sends one packet to a relay slot's tunnel as media or control, as the address says;
// false when the slot's tunnel is gone.
bool ServerLinkSend(const sockaddr_in& to, const uint8_t* bytes, int len);
// "relay:HANDLE/media" of a stand-in address.
void FormatRelayAddr(const sockaddr_in& addr, char* out, size_t size);
