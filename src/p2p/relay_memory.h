// Cameras that had to be relayed: the next play of one asks for the relay at once, for
// as long as our NAT class, the camera's class and its registration (rendezvous server,
// public address and port) stay what they were. A fixed table, the oldest entry replaced
// when it is full. Main thread only.
#pragma once
#include <cstdint>

constexpr int RELAY_MEMORY_SIZE = 8;

// What a remembered relay holds for one camera (addresses and ports in network order).
struct RelayMemoryKey {
  uint8_t cam_id[3];
  int8_t ourNat;       // g_nat_type when the relay was needed
  uint8_t camNat;      // the camera's NAT type
  uint32_t p2pdIp;     // the rendezvous server that holds its registration
  uint16_t p2pdPort;
  uint32_t camWanIp;   // its public address and port as that server has them
  uint16_t camWanPort;
};

// Remembers key's camera as relayed (replacing what was known of it).
void RememberRelayed(const RelayMemoryKey& key);
// True when key's camera is remembered with the same classes and registration. One
// remembered with others is forgotten: its path has to be found anew.
bool RelayRemembered(const RelayMemoryKey& key);
// Forgets the camera cam_id (3 bytes): its direct path worked after all.
void ForgetRelayed(const uint8_t* cam_id);
// Forgets every camera.
void ClearRelayMemory();
