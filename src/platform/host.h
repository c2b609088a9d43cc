// The host's own addresses: what the device's host name resolves to, and the
// interfaces with their kind. Both read the interfaces that are up, in kernel order.
#pragma once
#include <cstdint>

// The host name; 0, or -1 when unavailable.
int HostName(char* out, int size);

// IPv4 addresses (network order) of the interfaces that are up, loopback included.
// Returns the count (0 when there is none).
int HostIPv4Addresses(uint32_t* out, int max);

// One network of an interface that is up: its address and netmask, network order.
struct HostNet {
  uint32_t ip;
  uint32_t mask;
};

// The IPv4 networks of the interfaces that are up, loopback included; the count, or -1.
int HostIPv4Networks(HostNet* out, int max);

enum class AdapterKind : uint8_t { Nic = 2, Cellular = 1 };  // the type bits reported

struct HostAdapter {
  char name[16];
  uint32_t ip;        // network order
  AdapterKind kind;   // ppp*, wwan*, rmnet* are cellular; the rest network cards
};

// Non-loopback interfaces that are up and have an IPv4 address; the count, or -1.
int HostAdapters(HostAdapter* out, int max);
