// The camera settings on the camera link (wire format in camera_link.h): the service's
// read or write goes to the registered camera, the camera's answer back to the service.
#pragma once
#include "sim_io.h"

// SET_3GPP_SETTINGS_OP / GET_3GPP_SETTINGS_OP from the service: forwarded to the camera.
void BrokerSettingsReq(const Rx& rx);
// A camera's answer (40, 41, 43, 44): passed to the service that asked.
void BrokerSettingsResp(const Rx& rx);
