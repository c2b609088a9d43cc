// The camera's poll loop: it owns the shared state (context.h) and serves one UDP socket
// on the LAN address for the rendezvous server, the port exchange and every channel with
// the service, the encoder's sockets and the relay link.
#pragma once
#include <cstdint>
#include <netinet/in.h>

#include "context.h"

enum : int {
  CAM_EXIT_OK = 0,
  CAM_EXIT_BIND = 1,     // the socket could not be bound
  CAM_EXIT_USAGE = 2,    // bad flags
  CAM_EXIT_RUNTIME = 3,  // the poll loop failed
  CAM_EXIT_MEDIA = 4,    // the encoder could not be started
};

// A datagram for the camera's dialogue: from its UDP socket, or a packet of a relay
// tunnel with the stand-in address of its slot (relay_addr.h).
void CameraOnDatagram(CamContext& cam, uint8_t* buf, int n, const sockaddr_in& from);
// Binds the socket, starts the encoder and serves until SIGTERM or SIGINT; the exit status.
int RunCamera(const CamOptions& opts);
