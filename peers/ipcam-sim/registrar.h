// Registration with the rendezvous servers (camera_link.h): again every few seconds, so
// that the registration the service reads stays fresh; every second until answered.
#pragma once
#include <cstdint>
#include <netinet/in.h>

void RegistrarStart();
// Sends the registrations that are due.
void RegistrarTick(int64_t nowMs);
// CAM_REGISTER_RESP_OP (unscrambled) from a rendezvous server.
void RegistrarOnAnswer(const sockaddr_in& from, const uint8_t* p, int len);
// The index in --p2pd of the rendezvous server at from (address and port), or the
// number of servers when from is none of them.
int RegistrarServerIndex(const sockaddr_in& from);
// Some rendezvous server has accepted the registration.
bool Registered();
