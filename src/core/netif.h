// The data connection and the choice of the local address. There is no connection
// manager on this host: the data connection is always up, and the adapters are the
// interfaces the host lists.
#pragma once
#include <cstdint>

constexpr int BINDING_IP_TEXT_SIZE = 48;

extern int connectionUp;                         // 1 once the data connection is up
extern char bindingIPText[BINDING_IP_TEXT_SIZE];  // where the streaming player is reached

// The adapters found, 20 bytes as callers zero it:
//   byte 0: bit 0 NIC found, bits 1-2 index of its address, bit 3 cellular found,
//           bits 4-5 index of its address; bytes 4..19: up to four addresses.
struct AdapterList {
  uint8_t flags;
  uint8_t reserved[3];
  uint32_t ip[4];  // network order, in the order found
};
static_assert(sizeof(AdapterList) == 20);

constexpr uint8_t ADAPTER_NIC_FOUND = 0x1;
constexpr uint8_t ADAPTER_CELL_FOUND = 0x8;

int EstablishDataConnection();  // 0 (always up here), -1 on failure
int CheckDataConnection();      // always 0
// 1..4: which rule chose the address; -1 / -2 when none could be chosen.
int FindBindingIPForStreamingPlayer(uint8_t update);
// Usable addresses of the host name, at most max; the count, or -1 / -2 / -3.
int GetLocalIPv4List(uint32_t* out, int max);
// The number of addresses recorded, -1 out of memory, -2 when the query fails.
int ListConnectedAdapters(AdapterList* list);
int IsUsableLocalAddress(uint32_t ipNet);   // 1 or 0
int PrivateAddressClass(uint32_t ipNet);    // 0, 1 (10/8), 2 (172.16/12), 3 (192.168/16)

// The address sources, replaceable by tests: the host name's addresses in order, and
// the adapter list. Defaults read the host's interfaces.
struct AddressSource {
  int (*hostAddresses)(uint32_t* out, int max);             // -1 no host name, 0 none
  int (*adapters)(uint32_t* ip, uint8_t* cellular, int max);  // count, or -1 query failed
};
void SetAddressSourceForTest(const AddressSource* source);  // nullptr restores the host's
