// Values an off-path sender must not guess (channel identities, sequence starts,
// transaction ids, port choices) come from the kernel's random source.
#pragma once
#include <cstddef>
#include <cstdint>

// Fills buf with n random bytes. The kernel source never fails once the system has
// booted; should it, the bytes come from a clock-seeded generator so that the caller
// still gets varied values (and a line goes to the standard error stream).
void RandomBytes(void* buf, size_t n);
uint8_t RandomU8();
uint16_t RandomU16();
uint32_t RandomU32();
