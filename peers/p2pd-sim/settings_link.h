// The camera settings on the camera link (wire format in camera_link.h): the service's
// read or write (over UDP or through the HTTP tunnel server) goes to the registered
// camera, the camera's answer back to the service the way it came.
#pragma once
#include "../shared/tunnel_server.h"
#include "sim_io.h"

// SET_3GPP_SETTINGS_OP / GET_3GPP_SETTINGS_OP from the service: forwarded to the camera.
void BrokerSettingsReq(const Rx& rx);
// The same request (clear, len bytes) through tunnel t of the tunnel server: forwarded
// to the camera, whose answer goes back through that tunnel as a media frame.
void BrokerSettingsThroughTunnel(ServedTunnel& t, const uint8_t* pkt, int len);
// A camera's answer (40, 41, 43, 44): passed to the service that asked, over UDP or
// through its tunnel.
void BrokerSettingsResp(const Rx& rx);
