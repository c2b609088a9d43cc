// Seams that let tests run the rendezvous code quickly and without name servers.
#pragma once
#include <cstdint>

// Resolves a host name to IPv4 addresses in network order: the count, or -1.
using P2PdResolver = int (*)(const char* name, uint32_t* out, int max);
// Replaces the resolver of ResolveP2PdList; nullptr restores ResolveHostIPv4.
void SetP2PdResolverForTest(P2PdResolver resolver);

// Divides every rendezvous wait by divisor (1 in the service); 0 counts as 1.
void SetRendezvousWaitDivisorForTest(uint32_t divisor);
