/*
 * Fills buffers from getrandom and, when that fails, completes them from a generator seeded by the
 * monotonic clock; the fixed-width helpers draw through RandomBytes and so share that fallback.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <random>

void RandomBytes(void* buf, size_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(p + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    // An interrupted call is simply repeated. Other failures leave got at the count already
    // filled, and the fallback continues from there.
    if (r < 0 && errno == EINTR) continue;
    break;
  }
  if (got == n) return;
  static bool told = false;
  if (!told) {
    told = true;
    fputs("pomrex: the kernel random source failed; using a clock-seeded generator\n", stderr);
  }
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  std::mt19937 gen(static_cast<unsigned>(ts.tv_nsec ^ ts.tv_sec));
  for (; got < n; got++) p[got] = static_cast<uint8_t>(gen());
}

uint8_t RandomU8() {
  uint8_t v;
  RandomBytes(&v, sizeof(v));
  return v;
}

uint16_t RandomU16() {
  uint16_t v;
  RandomBytes(&v, sizeof(v));
  return v;
}

uint32_t RandomU32() {
  uint32_t v;
  RandomBytes(&v, sizeof(v));
  return v;
}
