// States of a socket-table entry: what it waits for. The main loop dispatches on them.
#pragma once
#include <cstdint>

enum : uint8_t {
  // Direct channels.
  STATE_IDLE = 1,
  STATE_PORT_INFO = 2,
  STATE_HELLO = 3,
  STATE_USE = 4,
  STATE_LOGIN = 5,
  STATE_DIGEST = 6,
  STATE_CONTROL = 7,
  STATE_PLAY = 8,
  STATE_STOP = 9,
  STATE_CLOSE = 12,
  STATE_KEEP_ALIVE = 13,
  STATE_WAIT_CONTROL = 18,
  STATE_UNCHANGED = 19,  // as a "new state" argument: keep the state
  STATE_STREAMING = 28,
  STATE_SET_3GPP_SETTINGS = 30,
  STATE_GET_3GPP_SETTINGS = 31,
  // Channels through the HTTP tunnel.
  STATE_CREATE_HTTP_TUNNEL = 149,
  STATE_HT_RELAY_REQ = 150,
  STATE_HT_CONNECT = 151,
  STATE_HT_PORT_INFO = 153,
  state_ht_try = 154,
  STATE_HT_USE = 155,
  state_ht_login = 156,
  STATE_HT_DIGEST = 157,
  STATE_HT_CONTROL = 158,
  STATE_HT_PLAY = 159,
  STATE_HT_STOP = 160,
  STATE_HT_CLOSE = 163,
  STATE_HT_KEEP_ALIVE = 164,
  STATE_HT_FW_VIDEO = 177,
  STATE_HT_SET_3GPP_SETTINGS = 178,
  STATE_HT_GET_3GPP_SETTINGS = 179,
  // The viewer-authentication entry.
  STATE_VTL_AUTH = 208,
};
