// The camera link on the rendezvous ports (wire format in camera_link.h): cameras
// register themselves, and the service's port-information request is passed to the
// camera and the camera's answer back to the service.
#pragma once
#include "sim_io.h"

// Amount written at bytes 19..20 of the answer when the service announces
// nat_assign_order 5 and the two WAN addresses differ (--port-delta).
extern uint16_t g_portDelta;

// CAM_REGISTER_REQ_OP from a camera: enters it in the table and answers it.
void AnswerRegister(const Rx& rx);
// PORT_INFO_REQ_OP from the service: forwarded to the registered camera.
void BrokerPortInfoReq(const Rx& rx);
// PORT_INFO_RESP_OP from a camera: passed to the service that asked, as a server's answer.
void BrokerPortInfoResp(const Rx& rx);
