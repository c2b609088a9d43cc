// The few socket calls of this program (IPv4 UDP only).
#pragma once
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace viewer {

// A bound UDP socket, or -1 with the reason in `err`.
int OpenBoundUdp(in_addr addr, uint16_t port, std::string* err);
// The IPv4 address of a dotted text or a host name; false when it has none.
bool ResolveIPv4(const std::string& host, in_addr* out);
std::string AddressText(const sockaddr_in& a);  // "127.0.0.1:6037"
// Asks the kernel to queue ICMP errors for the socket (IP_RECVERR), so that a request to
// a closed port is noticed; false when the option is refused.
bool ReportIcmpErrors(int fd);
// Takes one queued error of the socket. True when it is an ICMP port unreachable; the
// address it concerns goes to `where`.
bool TakePortUnreachable(int fd, std::string* where);
// Sends the whole datagram; false with the reason in `err`.
bool SendTo(int fd, const uint8_t* data, size_t len, in_addr addr, uint16_t port,
            std::string* err);

}  // namespace viewer
