// Reading and writing a camera's 3GPP settings (the stream settings for mobile viewing)
// through the rendezvous server that holds the camera. The exchange always runs in
// window 1.
//
// The request and the camera's answer are a SettingsPacket (viewer/settings_record.h,
// where the layout is drawn); the record is a SettingsRecord.
#pragma once
#include <cstdint>
#include <netinet/in.h>

#include "core/tables.h"

constexpr int SETTINGS_REQ_LEN = 82;  // SETTINGS_PACKET_LEN
constexpr int SETTINGS_TUNNEL_LEN = 92;  // a tunnel-thread header (10 bytes), then the request
constexpr uint16_t SETTINGS_CAMERA_PORT = 11110;  // a camera asked on its own address
constexpr uint16_t SETTINGS_LOCAL_PORT = 60000;   // first port the request socket tries
constexpr int SETTINGS_BIND_TRIES = 20;           // failed binds allowed over the whole run

// Offsets in the request and the camera's answer, for tests that build answers by hand.
enum : int {
  SET_REQ_CAM_ID = 6,
  SET_REQ_VTL_ID = 9,
  SET_REQ_TEXT1 = 13,
  SET_REQ_TEXT2 = 33,
  SET_REQ_TEXT_LEN = 20,
  SET_REQ_VALUE7 = 63,
  SET_REQ_BITRATE = 64,
  SET_REQ_VALUE4 = 66,
  SET_REQ_VALUE5 = 68,
  SET_REQ_BYTE18 = 70,
  SET_REQ_BYTE19 = 71,
  SET_REQ_BYTE69 = 72,
};

// The settings kind in record byte 0 that can be sent.
constexpr uint8_t SETTINGS_TYPE_VIDEO_INFO = 1;

// Results of IPC3GPPSettingsRequestLocated.
enum : int {
  SETTINGS_OK = 0,             // the request is under way
  SETTINGS_ERR_NO_ENTRY = -3,  // no socket table entry is free; nothing was sent to the viewer
  SETTINGS_ERR_FAILED = -10,   // failed; the caller answers the viewer, window 1 is closed
  // The camera is registered nowhere (or its registration is stale): the viewer already
  // has its reply with code 10 and window 1 is closed, so the caller adds nothing.
  SETTINGS_ERR_ANSWERED = -78,
};

// Builds the clear (unscrambled) request for op into out (SETTINGS_REQ_LEN bytes) from
// the 86-byte record; a read (GET_3GPP_SETTINGS_OP) takes only the texts, which are zero
// in its record. Texts are cut at 20 characters. The key is left to the caller.
void BuildSettingsRequest(uint8_t* out, uint8_t op, uint8_t seqno, const uint8_t* cam_id,
                          const uint8_t* vtl_id, const uint8_t* record);

// The tunnel form (SETTINGS_TUNNEL_LEN bytes): a tunnel-thread packet (op, channel 2,
// tunnel id 0 until the tunnel is up, kind 0x99) followed by the clear request with a
// scrambling key drawn for it.
void BuildTunnelSettingsRequest(uint8_t* out, uint8_t op, uint8_t seqno, const uint8_t* cam_id,
                                const uint8_t* vtl_id, const uint8_t* record);

// What a settings request carries. Left out: no camera address (the rendezvous server).
struct SettingsRequestParams {
  const uint8_t* camId;      // 3 bytes
  const char* password;      // the camera's
  const uint8_t* vtlId;      // the request's identity, 4 bytes
  int window;                // the viewer's window the answer goes to
  uint8_t state;             // STATE_GET_3GPP_SETTINGS (31) or STATE_SET_3GPP_SETTINGS (30)
  uint32_t cameraIp = 0;     // network order; non-zero: straight to the camera, port 11110
  const uint8_t* settings;   // the SettingsRecord read or written
  uint8_t op;                // GET_3GPP_SETTINGS_OP (42) or SET_3GPP_SETTINGS_OP (39)
};

// Sends the read (op 42, state 31) or write (op 39, state 30) of the record to the camera
// through the rendezvous server that holds it (or straight to cameraIp), once the
// caller's location passes (one, and a second one when no server answered the first; a
// step of the main loop) have ended: located is their result (ignored when cameraIp is
// non-zero) and found what they found. The entry is remembered in window 1's
// p2pdSockInfo2; the answer and the time-out come through the main loop. SETTINGS_* result.
int IPC3GPPSettingsRequestLocated(SockInfo* table, const SettingsRequestParams& p, int8_t located,
                                  const CamLocation& found);

// The tunnel path, taken when no rendezvous server answered over UDP: the request
// prepared for an HTTP tunnel to the tunnel server of the window's current rendezvous
// server, on an entry of its own (STATE_CREATE_HTTP_TUNNEL, then 178 or 179). Only
// SETTINGS_TYPE_VIDEO_INFO goes this way. SETTINGS_OK when the tunnel is requested,
// else SETTINGS_ERR_FAILED (the caller cleans up and answers the viewer).
int IPC3GPPSettingsByTunnel(const uint8_t* cam_id, const char* ipc_passwd, const uint8_t* vtl_id, int window,
                            const uint8_t* settings, uint8_t op);

// The camera's answer pkt (len bytes, unscrambled) on table[index], an entry in
// STATE_SET_3GPP_SETTINGS or STATE_GET_3GPP_SETTINGS: accepted only with the entry's
// identity and seqno and one of the state's two answers (others are dropped and counted
// as channel drops); then the viewer is answered and window 1 closed. P2P_MSG_* result.
int Process3GPPSettingsAnswer(SockInfo* table, int index, const uint8_t* pkt, int len,
                              const sockaddr_in* from);
