// Which ops a tunnel channel entry awaits in each state, and where streaming datagrams go.
#include <cstring>

#include "core/packet.h"
#include "core/states.h"
#include "media/rtsp_proxy.h"
#include "p2p/dialogue.h"
#include "relay/relay.h"
#include "transport/tunnel_pkt.h"

namespace {
// ProcessTunnelThreadPkt with op awaited: the handler of every row below but streaming.
int TunnelAnswer(const DialogueInput& in, uint8_t op) {
  return ProcessTunnelThreadPkt(sockInfo, in.index, in.buf, in.len, in.from, sizeof(*in.from), op);
}

// The tunnel thread's close notice: 32 bytes, op CLOSE_OP, its own magic. A relay packet
// has its kind (2 or 3) where the notice has its length.
bool IsCloseNotice(const uint8_t* b, int len) {
  return len == TT_CLOSE_NOTICE_LEN && b[PKT_LENGTH] == TT_CLOSE_NOTICE_LEN && b[PKT_OP] == CLOSE_OP &&
         b[PKT_MAGIC] == TUNNEL_THREAD_MAGIC_ID;
}

// In a state without a row only the close notice is acted on.
void CloseNoticeOnly(const DialogueInput& in) {
  if (IsCloseNotice(in.buf, in.len)) TunnelAnswer(in, ANY_OP);
}

int StreamingDatagram(const DialogueInput& in, uint8_t) {
  if (IsCloseNotice(in.buf, in.len)) return TunnelAnswer(in, ANY_OP);
  HandleRtspRelayPacket(in.buf, in.len, &sockInfo[in.index]);
  return 0;
}

// The relay set-up and what follows the play, in front of the relayed dialogue.
constexpr DialogueRow kRelaySetUp[] = {
    {STATE_CREATE_HTTP_TUNNEL, HTTP_TUNNEL_CREATED_OP, HTTP_TUNNEL_CREATE_FAIL_OP, TunnelAnswer},
    {STATE_HT_CONNECT, TUNNEL_CONNECT_RESP_OP, 0, TunnelAnswer},
    {STATE_HT_PORT_INFO, PORT_INFO_RESP_OP, 0, TunnelAnswer},
    {STATE_HT_FW_VIDEO, 0, 0, StreamingDatagram},
    {STATE_HT_SET_3GPP_SETTINGS, SET_3GPP_SETTINGS_OK_OP, SET_3GPP_SETTINGS_FAIL_OP, TunnelAnswer},
    {STATE_HT_GET_3GPP_SETTINGS, GET_3GPP_SETTINGS_OK_OP, GET_3GPP_SETTINGS_FAIL_OP, TunnelAnswer},
};

// The camera dialogue through the tunnel.
constexpr DialogueRow kRelayed[] = {
    {state_ht_try, HELLO_OP, 0, TunnelAnswer},
    {STATE_HT_USE, CONF_OP, FAIL_OP, TunnelAnswer},
    {state_ht_login, CHALLENGE_OP, 0, TunnelAnswer},
    {STATE_HT_DIGEST, LOGIN_OK_OP, LOGIN_FAIL_OP, TunnelAnswer},
    {STATE_HT_CONTROL, CONF_OP, FAIL_OP, TunnelAnswer},
    {STATE_HT_PLAY, CONF_OP, FAIL_OP, TunnelAnswer},
    {STATE_HT_STOP, CONTROL_CONF_OP, 0, TunnelAnswer},
    {STATE_HT_CLOSE, CONTROL_CONF_OP, 0, TunnelAnswer},
    {STATE_HT_KEEP_ALIVE, KEEP_ALIVE_RESP_OP, CONTROL_NOTICE_OP, TunnelAnswer},
};
}  // namespace

DialogueTable RelaySetUpDialogue() { return kRelaySetUp; }
DialogueTable RelayedDialogue() { return kRelayed; }

void DispatchTunnelEntry(int index, uint8_t* buf, int len, const sockaddr_in* from) {
  const DialogueInput in = {index, buf, len, from};
  if (RunDialogue({RelaySetUpDialogue(), RelayedDialogue()}, sockInfo[index].state, in) == DIALOGUE_NO_ROW)
    CloseNoticeOnly(in);
}
