#include "core/netif.h"

#include <cstring>

#include "core/globals.h"
#include "core/log.h"
#include "platform/host.h"
#include "platform/net.h"

int connectionUp = 0;
char bindingIPText[BINDING_IP_TEXT_SIZE] = "";

namespace {
int HostAddressesFromInterfaces(uint32_t* out, int max) {
  char name[256];
  // The name itself is not used further; failing to get one is what makes the result -1.
  if (HostName(name, sizeof(name)) != 0) return -1;
  // The host name stands for the addresses of the interfaces that are up, in kernel
  // order, so the choice is the same in any network namespace.
  return HostIPv4Addresses(out, max);
}

int AdaptersFromInterfaces(uint32_t* ip, uint8_t* cellular, int max) {
  HostAdapter list[16];
  int n = HostAdapters(list, 16);
  if (n < 0) return -1;
  int k = 0;
  for (int i = 0; i < n && k < max; i++, k++) {
    ip[k] = list[i].ip;
    cellular[k] = list[i].kind == AdapterKind::Cellular;
  }
  return k;
}

const AddressSource hostSource{.hostAddresses = HostAddressesFromInterfaces, .adapters = AdaptersFromInterfaces};
const AddressSource* source = &hostSource;

uint8_t Octet(uint32_t ipNet, int i) { return reinterpret_cast<const uint8_t*>(&ipNet)[i]; }

void SetBindingText(uint32_t ipNet) { DottedIp(ipNet, bindingIPText); }
}  // namespace

void SetAddressSourceForTest(const AddressSource* s) { source = s ? s : &hostSource; }

int EstablishDataConnection() {
  connectionUp = 1;
  return 0;
}

int CheckDataConnection() {
  if (!connectionUp) EstablishDataConnection();
  return 0;
}

int GetLocalIPv4List(uint32_t* out, int max) {
  uint32_t all[32];
  int n = source->hostAddresses(all, 32);
  if (n < 0) return -1;
  if (n == 0) return -2;
  int stored = 0;
  for (int i = 0; i < n && stored < max; i++) {
    char text[16];
    LogCat(LOG_CAT_SENT, "\n IP Address = %s\n", DottedIp(all[i], text));
    uint8_t a = Octet(all[i], 0), b = Octet(all[i], 1);
    uint16_t low16 = static_cast<uint16_t>(a | (b << 8));
    if ((low16 & 0xE0A9) == 0xE0A9) continue;
    if ((a & 0xE0) == 0xE0) continue;
    if (all[i] == htonl(INADDR_LOOPBACK)) continue;
    out[stored++] = all[i];
  }
  return stored;
}

// Records the first adapter of each kind, so at most two slots are filled. The list must arrive
// zeroed, because its flags are tested before they are set. A NIC followed by a cellular adapter
// gives 0x01 | 0x18 = 0x19, from which the caller reads index 0 for the NIC and 1 for the cellular
// one.
int ListConnectedAdapters(AdapterList* list) {
  uint32_t ip[16];
  uint8_t cellular[16];
  int n = source->adapters(ip, cellular, 16);
  if (n < 0) return -2;
  int recorded = 0;
  for (int i = 0; i < n && recorded < 4; i++) {
    if (cellular[i]) {
      if (list->flags & ADAPTER_CELL_FOUND) continue;
      list->flags |= ADAPTER_CELL_FOUND | static_cast<uint8_t>(recorded << 4);
    } else {
      if (list->flags & ADAPTER_NIC_FOUND) continue;
      list->flags |= ADAPTER_NIC_FOUND | static_cast<uint8_t>(recorded << 1);
    }
    list->ip[recorded++] = ip[i];
  }
  return recorded;
}

int FindBindingIPForStreamingPlayer(uint8_t update) {
  uint32_t a[4] = {};
  int n = GetLocalIPv4List(a, 4);
  uint32_t candidate = 0;
  int result;
  if (n == 1) {
    SetBindingText(a[0]);
    candidate = a[0];
    result = 1;
  } else if (n < 1) {
    LogMessage("\n ip_cnt_from_gethostbyname1 = %d\n", n);
    return -1;
  } else {
    AdapterList list{};
    if (ListConnectedAdapters(&list) < 1) {
      LogMessage("\n ip_cnt_from_gethostbyname2 = %d\n", n);
      return -2;
    }
    bool nic = list.flags & ADAPTER_NIC_FOUND, cell = list.flags & ADAPTER_CELL_FOUND;
    uint32_t nicIp = list.ip[(list.flags >> 1) & 3], cellIp = list.ip[(list.flags >> 4) & 3];
    if (nic && cell) {
      // With both kinds present the player gets the host's first usable address while the NIC's
      // address is the candidate for myLocalIP; the two can differ.
      SetBindingText(a[0]);
      candidate = nicIp;
      result = 2;
    } else if (nic) {
      SetBindingText(nicIp);
      candidate = nicIp;
      result = 3;
    } else if (cell) {
      int other = -1;
      for (int i = 0; i < n && other < 0; i++)
        if (a[i] != cellIp) other = i;
      if (other < 0) {
        LogMessage("\n ip_cnt_from_gethostbyname2 = %d\n", n);
        return -2;
      }
      candidate = cellIp;
      SetBindingText(a[other]);
      result = 4;
    } else {
      LogMessage("\n ip_cnt_from_gethostbyname2 = %d\n", n);
      return -2;
    }
  }
  if (update && candidate != 0 && candidate != myLocalIP) myLocalIP = candidate;
  return result;
}

int IsUsableLocalAddress(uint32_t ipNet) {
  if (!connectionUp) return 0;
  // The data connection is always up here, so "no address at all" must be refused too.
  if (ipNet == 0) return 0;
  uint8_t a = Octet(ipNet, 0), b = Octet(ipNet, 1);
  if (a == 169 && b == 224) return 0;
  if (ipNet == htonl(INADDR_LOOPBACK)) return 0;
  if (a == 224) return 0;
  return 1;
}

int PrivateAddressClass(uint32_t ipNet) {
  uint8_t a = Octet(ipNet, 0), b = Octet(ipNet, 1);
  if (a == 10) return 1;
  if (a == 172 && b >= 16 && b <= 31) return 2;
  if (a == 192 && b == 168) return 3;
  return 0;
}
