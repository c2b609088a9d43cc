// The direct channel's dialogue table: what each state of a channel over UDP awaits
// from the camera. ProcessP2PMsg checks and handles every answer.
#include "core/packet.h"
#include "core/states.h"
#include "core/tables.h"
#include "p2p/dialogue.h"
#include "p2p/p2p_msg.h"

namespace {
constexpr DialogueRow kDirect[] = {
    {STATE_HELLO, HELLO_OP, 0, DirectAnswer},                         // the camera's greeting
    {STATE_USE, CONF_OP, FAIL_OP, DirectAnswer},                      // the claim confirmed or refused
    {STATE_LOGIN, CHALLENGE_OP, 0, DirectAnswer},                     // the challenge to the login
    {STATE_CONTROL, CONF_OP, 0, DirectAnswer},                        // the control channel confirmed
    {STATE_CLOSE, CONTROL_CONF_OP, 0, DirectAnswer},                  // the close confirmed
    {STATE_KEEP_ALIVE, KEEP_ALIVE_RESP_OP, CONTROL_NOTICE_OP, DirectAnswer},
};
}  // namespace

int DirectAnswer(const DialogueInput& in, uint8_t op) {
  return ProcessP2PMsg(sockInfo, in.index, in.buf, in.len, in.from, op);
}

DialogueTable DirectDialogue() { return kDirect; }
