// The camera's shared state and its poll loop: one UDP socket on the LAN address for
// the rendezvous server, the port exchange and every channel with the service.
#pragma once
#include <cstdint>
#include <netinet/in.h>

#include "options.h"

struct Camera {
  const CamOptions* opts;
  int fd;               // the camera's UDP socket
  uint32_t wanIpNet;    // the address the rendezvous server saw, once registered
  uint16_t wanPortNet;
  bool silent;          // --silent-after: its step was answered
};

extern Camera g_cam;

enum : int {
  CAM_EXIT_OK = 0,
  CAM_EXIT_BIND = 1,     // the socket could not be bound
  CAM_EXIT_USAGE = 2,    // bad flags
  CAM_EXIT_RUNTIME = 3,  // the poll loop failed
  CAM_EXIT_MEDIA = 4,    // the encoder could not be started
};

// Monotonic milliseconds.
int64_t CamNowMs();
// Records that the answer to step s was sent; from the --silent-after step on the
// camera answers nothing more on its channels.
void StepAnswered(Step s);
// A datagram for the camera's dialogue: from its UDP socket, or a packet of a relay
// tunnel with the stand-in address of its slot (server_link.h).
void CameraOnDatagram(uint8_t* buf, int n, const sockaddr_in& from);
// Binds the socket, starts the encoder and serves until SIGTERM or SIGINT; the exit status.
int RunCamera(const CamOptions& opts);
