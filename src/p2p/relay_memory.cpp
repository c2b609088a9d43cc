#include "p2p/relay_memory.h"

#include <cstring>

namespace {
struct Slot {
  bool used;
  uint32_t age;  // insertion order: the smallest is the oldest
  RelayMemoryKey key;
};

Slot slots[RELAY_MEMORY_SIZE];  // main thread only
uint32_t nextAge = 1;

bool SameKey(const RelayMemoryKey& a, const RelayMemoryKey& b) {
  return memcmp(a.cam_id, b.cam_id, 3) == 0 && a.ourNat == b.ourNat && a.camNat == b.camNat &&
         a.p2pdIp == b.p2pdIp && a.p2pdPort == b.p2pdPort && a.camWanIp == b.camWanIp &&
         a.camWanPort == b.camWanPort;
}

Slot* FindCamera(const uint8_t* cam_id) {
  for (Slot& s : slots)
    if (s.used && memcmp(s.key.cam_id, cam_id, 3) == 0) return &s;
  return nullptr;
}
}  // namespace

void RememberRelayed(const RelayMemoryKey& key) {
  Slot* s = FindCamera(key.cam_id);
  if (!s) {
    for (Slot& f : slots)
      if (!f.used) {
        s = &f;
        break;
      }
  }
  if (!s) {
    s = &slots[0];
    for (Slot& f : slots)
      if (f.age < s->age) s = &f;
  }
  s->used = true;
  s->age = nextAge++;
  s->key = key;
}

bool RelayRemembered(const RelayMemoryKey& key) {
  Slot* s = FindCamera(key.cam_id);
  if (!s) return false;
  if (SameKey(s->key, key)) return true;
  *s = Slot{};
  return false;
}

void ForgetRelayed(const uint8_t* cam_id) {
  if (Slot* s = FindCamera(cam_id)) *s = Slot{};
}

void ClearRelayMemory() {
  for (Slot& s : slots) s = Slot{};
  nextAge = 1;
}
