// Registration with the rendezvous servers (camera_link.h): again every few seconds, so
// that the registration the service reads stays fresh; every second until answered.
#pragma once
#include <cstdint>
#include <netinet/in.h>

#include "context.h"

void RegistrarStart(CamContext& cam);
// Sends the registrations that are due.
void RegistrarTick(CamContext& cam, int64_t nowMs);
// CAM_REGISTER_RESP_OP (unscrambled) from a rendezvous server.
void RegistrarOnAnswer(CamContext& cam, const sockaddr_in& from, const uint8_t* p, int len);
// Some rendezvous server has accepted the registration.
bool Registered();
