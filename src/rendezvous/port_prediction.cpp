// The public port of a new media socket, guessed from the NAT type measured once.
#include "rendezvous/port_prediction.h"

#include <arpa/inet.h>
#include <cstring>

#include "core/globals.h"
#include "core/log.h"
#include "rendezvous/port_info.h"
#include "rendezvous/rendezvous.h"

bool PredictionNeedsWanInfo() {
  const int8_t nat = g_nat_type;
  return nat == NAT_TYPE_RISING || nat == NAT_TYPE_CONE;
}

int ApplyPortPrediction(uint8_t* request, uint16_t media_port, int wan_rv, const WanInfo& wan) {
  const int8_t nat = g_nat_type;
  uint16_t wan_port = media_port;  // host order
  PortInfo predicted{};
  unsigned fields = PI_FIELD_WAN_IP | PI_FIELD_WAN_PORT | PI_FIELD_NAT_ORDER;
  if (nat == NAT_TYPE_RISING) {
    // Sequential allocation: the camera's packets will open the next mapping.
    if (wan_rv != WAN_OK) {
      LogCat(LOG_CAT_ERROR, "\n Err 1 - predict_wan_port_for_known_nat_type, GetWanInfo failed!\n");
      return PREDICT_ERR_RISING;
    }
    wan_port = static_cast<uint16_t>(ntohs(wan.port) + 1);
    const uint16_t step = htons(1);
    memcpy(predicted.portStep, &step, sizeof predicted.portStep);
    fields |= PI_FIELD_PORT_STEP;
  } else if (nat == NAT_TYPE_CONE) {
    // Cone behaviour: the camera reaches the very mapping the rendezvous server saw.
    if (wan_rv != WAN_OK) {
      LogCat(LOG_CAT_ERROR, "\n Err 2 - predict_wan_port_for_known_nat_type, GetWanInfo failed! rv = %d\n", wan_rv);
      return PREDICT_ERR_CONE;
    }
    wan_port = ntohs(wan.port);
    fields |= PI_FIELD_PORT_STEP;  // no step
  }
  LogCat(LOG_CAT_NOTICE, "\n SSSSS predicted wan_port = %d, local_media_port = %d, g_nat_type = %d\n", wan_port, media_port,
         nat);
  predicted.wanIp = myWanIP;
  predicted.wanPort = htons(wan_port);
  predicted.natOrder = static_cast<uint8_t>(nat);
  WritePortInfoFields(request, predicted, fields);
  return PREDICT_OK;
}
