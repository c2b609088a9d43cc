// The relay request: HTTP_TUNNEL_REQ_OP, over UDP on the rendezvous ports or through the
// HTTP tunnel server (TCP port 80), answered with HTTP_TUNNEL_REP_OP.
//
// HTTP_TUNNEL_REQ_OP (35), from the service, 40 bytes, magic 0x88:
//   6 0x11 | 7..9 cam_id | 10..13 vtl_id of the requesting channel
//   14..17 the tunnel server's IPv4, 18..19 its port (tunnelled form; zero over UDP)
//
// HTTP_TUNNEL_REP_OP (36), 40 bytes, version 1, magic 0x99, seqno echoed:
//   6 the camera's function version as registered (fast connect for 0x22..0xFF)
//   7..9 cam_id, all zero when the camera is not registered here
//   10..13 vtl_id (the request's) | 14..17 relay server IPv4 | 18..19 relay port
//   (network order; port 0: no relay server available) | 20..37 zero
#pragma once
#include <cstdint>

#include "camera_table.h"
#include "options.h"
#include "sim_io.h"

enum : int {
  HTR_CAM_ID = 7,
  HTR_VTL_ID = 10,
  HTR_SERVER_IP = 14,
  HTR_SERVER_PORT = 18,
  HTR_FVER = 6,
};
constexpr int HTTP_TUNNEL_REP_LEN = 40;
constexpr int HTTP_TUNNEL_REQ_MIN_LEN = 22;  // every field read, with pad and checksum

// Writes the clear answer to the clear request req (seqno, cam_id, vtl_id read from it);
// answer names the kind written. Returns the length.
int BuildHttpTunnelRep(const uint8_t* req, const CameraRecord* cam, const SimOptions& opts, uint8_t* out,
                       const char** answer);
// " cam=... vtl=... relay=a.b.c.d:p answer=KIND" of a built answer, for the tx line.
void DescribeHttpTunnelRep(const uint8_t* rep, const char* answer, char* out, size_t size);

// HTTP_TUNNEL_REQ_OP on a rendezvous port: answered to its sender, with the port's faults.
void AnswerHttpTunnelReq(const Rx& rx);
// Starts the tunnel server on --addr:--tunnel-port. 0, or -1 (message printed).
int StartTunnelServer(const SimOptions& opts);
