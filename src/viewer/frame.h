// The viewer message frame, shared by requests and replies (the layout is drawn above
// ViewerFrameWriter): the service's reader of requests and writer of replies.
#pragma once
#include <cstddef>
#include <cstdint>

#include "wire/byte_reader.h"
#include "wire/byte_writer.h"

constexpr uint8_t VIEWER_MAGIC_0 = 0xA0;
constexpr uint8_t VIEWER_MAGIC_1 = 0x0A;
constexpr uint8_t VIEWER_VERSION = 1;
constexpr uint8_t VIEWER_END_MARKER = 0xFE;
constexpr int VIEWER_MAX_DATAGRAM = 2048;
constexpr int VIEWER_REPLY_MAX = 512;

// Message types.
enum : uint8_t {
  VTL_HELLO = 1,
  VTL_HELLO_ACK = 2,
  VTL_PLAY = 3,
  VTL_PLAY_REPLY = 4,
  VTL_STOP = 9,
  VTL_STOP_REPLY = 10,
  VTL_CAM_CONTROL = 32,
  VTL_GET_3GPP = 49,
  VTL_GET_3GPP_REPLY = 50,
  VTL_SET_3GPP = 51,
  VTL_SET_3GPP_REPLY = 52,
  VTL_AUTH = 0xC0,
  VTL_ADDR_REQUEST = 0xC2,
  VTL_LOCAL_ADDR_IND = 0xC3,
  VTL_WAN_ADDR_IND = 0xC4,
  VTL_EXIT = 0xF0,
  VTL_EXIT_REPLY = 0xF1,
  VTL_WINDOW_CLOSED = 0xF2,
  VTL_IGNORED = 0xF3,
};

// Variable identifiers used in replies and indications.
enum : uint8_t {
  VAR_WINDOW = 1,
  VAR_CAM_ID = 2,
  VAR_PASSWORD = 3,
  VAR_MEDIA_PORT = 8,
  VAR_FAILED = 9,
  VAR_REASON = 10,
  VAR_VIEWER_PORT = 13,
  VAR_CAM_TIME = 17,
  VAR_CONTROL_FLAG = 20,
  VAR_MODEL = 40,
  VAR_AUTH = 0xC0,
  VAR_LOCAL_ADDR = 0xC4,
  VAR_WAN_ADDR = 0xC5,
  VAR_NAT_TYPE = 0xC6,
};

// Forms of AppendVariable.
enum : uint8_t { VAR_FORM_BYTE = 1, VAR_FORM_U16 = 2, VAR_FORM_TEXT = 8 };

// Fail reasons of the play reply (variable 10).
enum : uint8_t {
  REASON_LOGIN_REFUSED = 1,
  REASON_CHANNEL_REFUSED = 2,
  REASON_NO_CHANNEL = 3,
  REASON_MEDIA_LOGIN = 7,
  REASON_CAMERA_ERROR = 8,
  REASON_NO_LOCAL_ADDRESS = 9,
  REASON_CONNECT_FAILED = 10,  // ERR_CONNECT_FAILED
};

// Decoded request: a 400-byte record, cleared before each decode. Fields of absent
// variables stay zero; texts are bounded copies without a terminator when full.
struct ViewerRequest {
  uint8_t type;
  uint8_t windowNo;        // variable 1
  char ipc_id[12];         // 2: camera identifier text
  char ipc_passwd[20];     // 3
  uint16_t value4;         // 4: 16-bit, most significant byte first on the wire
  uint16_t value5;         // 5
  uint8_t value7;          // 7
  uint8_t value6;          // 6: index into the 3GPP bit-rate table
  uint8_t raw[12];         // 8 at 0, 13 at 2 (viewer port), 11 at 4; longer values run on
  char text14[20];
  char text15[20];
  uint8_t byte18, byte19, byte20;  // 20: control flag of a play request
  uint8_t byte22, byte23, byte24, byte25;
  char text26[40];
  char text27[20];
  char text28[20];
  char text29[40];
  uint8_t byte35, byte36, byte37;
  uint8_t byte41, byte42, byte43, byte44;
  uint8_t bytes50to65[16];
  uint8_t byte69;
  char authValue[16];      // 0xC0
  char textC1[20];
  char textC2[20];
  char textC3[20];
  uint8_t reserved[81];    // pads the record to 400 bytes
};
static_assert(sizeof(ViewerRequest) == 400);
static_assert(offsetof(ViewerRequest, textC3) + 20 == 319);

// The frame:
//
//   0      2        4         5      6 ...                       end
//   +------+--------+---------+------+---------------------------+----------+
//   | A0 0A| length | version | type | id | L | value (L bytes) ...| FE 01 00 |
//   +------+--------+---------+------+---------------------------+----------+
//
// length (most significant byte first) counts everything after itself: version, type,
// variables and end marker. A message without variables is 9 bytes, length 5.
//
// Writes one message in its own zeroed buffer of VIEWER_REPLY_MAX bytes. Variables stop
// three bytes short of the end, so the end marker always fits; a variable that does not
// fit is left out. Not copyable: its cursor points into its own buffer.
class ViewerFrameWriter {
 public:
  explicit ViewerFrameWriter(uint8_t type);
  ViewerFrameWriter(const ViewerFrameWriter&) = delete;
  ViewerFrameWriter& operator=(const ViewerFrameWriter&) = delete;

  void Byte(uint8_t id, uint8_t value) { Add(id, VAR_FORM_BYTE, value, nullptr); }
  // Low byte first: callers pass network-order values.
  void U16(uint8_t id, uint16_t value) { Add(id, VAR_FORM_U16, value, nullptr); }
  // At most 255 characters; identifier 0xC0 always takes 16 bytes; empty: left out.
  void Text(uint8_t id, const char* text) { Add(id, VAR_FORM_TEXT, 0, text); }
  // Writes the end marker and the length; returns the datagram length.
  int Finish();

  uint8_t buf[VIEWER_REPLY_MAX] = {};

 private:
  void Add(uint8_t id, uint8_t form, uint16_t value, const char* text);
  ByteWriter vars_;
  uint16_t len_ = 2;  // version and type
};

// Writes one variable into w (form as ViewerFrameWriter's) and adds its size to
// *runningLen; an unknown form, an empty text or a variable that does not fit in what w
// has left writes nothing. False when nothing was written.
bool WriteViewerVariable(ByteWriter& w, uint8_t identifier, uint8_t form, uint16_t value, const char* text,
                         uint16_t* runningLen);
// The same at position, with end one past the last byte that may be written. Returns
// the position after it, or position when nothing was written.
uint8_t* AppendVariable(uint8_t* position, uint8_t identifier, uint8_t form, uint16_t value,
                        const char* text, uint16_t* runningLen, const uint8_t* end);

// The viewer port of a hello (variable 13, most significant byte first), 0 when absent.
uint16_t ViewerPortOf(const ViewerRequest* req);

// Decodes a datagram into a cleared request. 0, or -1 too short, -2 bad magic,
// -3 bad version, -5 bad variables.
int ParseRxInternalMsg(ViewerRequest* req, const uint8_t* data, int len);
// The same, the whole of frame being the datagram.
int ReadViewerFrame(ByteReader frame, ViewerRequest* req);
// Decodes the variables (from byte 6) of a frame whose length field minus 2 is dataLen;
// avail is how many bytes really follow, so a variable never reads past the datagram.
// 0, or -1 when the variables run past the length.
int FetchVariable(uint8_t type, ViewerRequest* req, const uint8_t* vars, uint16_t dataLen, int avail);
// toBytes set: 9 characters of text to 3 bytes; clear: 3 bytes to 9 digits and a 0.
int ConvertIPCID(const void* in, void* out, int toBytes);
