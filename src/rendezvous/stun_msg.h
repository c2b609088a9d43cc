// STUN messages as RFC 3489 defines them (the first STUN standard: no magic cookie, a
// 16-byte transaction id). The service sends only the Binding Request and reads the
// answers into a StunMessage.
#pragma once
#include <cstdint>

#include "core/log.h"
#include "wire/byte_reader.h"
#include "wire/byte_writer.h"

constexpr int STUN_HEADER_LEN = 20;
constexpr int STUN_TID_LEN = 16;
constexpr int STUN_RX_BUF = 1518;  // one Ethernet frame: the longest answer read

// Message types (big-endian on the wire).
enum : uint16_t {
  STUN_BINDING_REQUEST = 0x0001,
  STUN_BINDING_RESPONSE = 0x0101,
  STUN_BINDING_ERROR_RESPONSE = 0x0111,
  STUN_SHARED_SECRET_REQUEST = 0x0002,
  STUN_SHARED_SECRET_RESPONSE = 0x0102,
  STUN_SHARED_SECRET_ERROR_RESPONSE = 0x0112,
};

// Attribute types read.
enum : uint16_t {
  STUN_ATTR_MAPPED_ADDRESS = 0x0001,
  STUN_ATTR_SOURCE_ADDRESS = 0x0004,
  STUN_ATTR_CHANGED_ADDRESS = 0x0005,
  STUN_ATTR_8 = 0x0008,  // read as an address, as the servers of this system send it
  STUN_ATTR_ERROR_CODE = 0x0009,
  STUN_ATTR_UNKNOWN_ATTRIBUTES = 0x000A,
  STUN_ATTR_REFLECTED_FROM = 0x000B,
  STUN_ATTR_XOR_MAPPED_ADDRESS = 0x0020,
  STUN_ATTR_OPTIONAL = 0x8000,  // from here on an attribute may be skipped
  STUN_ATTR_XOR_MAPPED_OLD = 0x8020,  // the same, as the drafts before RFC 5389 numbered it
};

constexpr uint32_t STUN_MAGIC_COOKIE = 0x2112A442;

// The log category of the parser's messages: errors in general.
constexpr uint32_t STUN_LOG_CATEGORY = LOG_CAT_ERROR;

// Results of parse_stun_msg.
enum : int {
  STUN_ACCEPTED = 1,
  STUN_REFUSED = -1,
};

// Why the header was refused (StunMessage::headerError).
enum : int {
  STUN_HDR_OK = 0,
  STUN_HDR_SHORT = -1,          // fewer than 20 bytes
  STUN_HDR_BAD_LENGTH = -2,     // datagram length is not the message length + 20
  STUN_HDR_BAD_TYPE = -3,       // not one of the six message types
  STUN_HDR_REQUEST = -4,        // a request: nothing a client acts on
};

// Where the attribute parsing of a Binding Response stopped (StunMessage::attrError).
enum : int {
  STUN_ATTR_OK = 0,
  STUN_ATTR_TOO_LONG = -1,          // value length beyond the remaining body
  STUN_ATTR_MAPPED_LEN = -2,
  STUN_ATTR_MAPPED_BAD = -3,
  STUN_ATTR_SOURCE_LEN = -4,
  STUN_ATTR_SOURCE_BAD = -5,
  STUN_ATTR_CHANGED_LEN = -6,
  STUN_ATTR_CHANGED_BAD = -7,
  STUN_ATTR_REFLECTED_LEN = -8,
  STUN_ATTR_REFLECTED_BAD = -9,
  STUN_ATTR_8_LEN = -10,
  STUN_ATTR_8_BAD = -11,
  STUN_ATTR_MANDATORY = -12,        // an unknown type below 0x8000
  STUN_ATTR_XOR_MAPPED_LEN = -13,
  STUN_ATTR_XOR_MAPPED_BAD = -14,
};

// Where the attribute parsing of a Binding Error Response stopped (attrError).
enum : int {
  STUN_ERRATTR_TOO_LONG = -1,         // value length beyond the remaining body
  STUN_ERRATTR_CODE_LEN = -2,         // ERROR-CODE shorter than 8
  STUN_ERRATTR_REASON = -3,           // reason length not a multiple of 4, or 256 and more
  STUN_ERRATTR_UNKNOWN_MODULO = -4,   // UNKNOWN-ATTRIBUTES length not a multiple of 4
  STUN_ERRATTR_UNKNOWN_COUNT = -5,    // fewer than 4 bytes, or more than 20 types
  STUN_ERRATTR_MANDATORY = -6,        // another type below 0x8000
  STUN_ERRATTR_OPTIONAL = -7,         // a type of 0x8000 or above: the rest is not read
};

constexpr int STUN_MAX_REASON = 255;
constexpr int STUN_MAX_UNKNOWN = 20;

// An address attribute, host byte order.
struct StunAddress {
  bool present;
  uint8_t family;
  uint16_t port;
  uint32_t ip;
};

// One message, cleared before parsing (all numbers big-endian on the wire):
//
//   0               2               4                                  20
//   +---------------+---------------+----------------------------------+------------
//   | message type  | message length| transaction id (16 bytes)        | attributes
//   +---------------+---------------+----------------------------------+------------
//   attribute: type (2) | value length (2) | value, padded to a multiple of 4
//   address value: ignored (1) | family (1, IPv4 = 1) | port (2) | IPv4 (4)
//   ERROR-CODE value: 0 (2) | class (1, low 3 bits) | number (1) | reason
//   UNKNOWN-ATTRIBUTES value: 16-bit types
//
// Newer servers (RFC 5389 and the drafts before it) add XOR-MAPPED-ADDRESS, whose port
// and address are XORed with the magic cookie; it is read too, and used only when the
// answer has no MAPPED-ADDRESS (StunMappedAddress says why).
struct StunMessage {
  uint16_t type;
  uint16_t length;  // the header's message length (body bytes)
  uint8_t tid[STUN_TID_LEN];
  int headerError;  // STUN_HDR_*
  int attrError;    // STUN_ATTR_* for a Binding Response, STUN_ERRATTR_* for an error response
  StunAddress mapped, source, changed, attr8, reflected;
  StunAddress xorMapped;  // XOR-MAPPED-ADDRESS (either type), already decoded
  struct {
    bool present;
    uint8_t errorClass;
    uint8_t number;
    uint16_t reasonLen;
    char reason[STUN_MAX_REASON + 1];
  } error;
  uint16_t unknown[STUN_MAX_UNKNOWN];
  int unknownCount;
};

// Writes the 20-byte Binding Request with transaction id tid into out.
void BuildStunBindingRequest(uint8_t* out, const uint8_t* tid);

// Writes msg: its header (the length counts the attributes written), then the address
// attributes present (xorMapped as 0x0020, XORed), the error code and the unknown
// attributes. False when it does not fit (the writer has failed).
bool WriteStunMessage(ByteWriter& w, const StunMessage& msg);
// The reader of parse_stun_msg: the whole of r is the datagram.
int ReadStunMessage(ByteReader r, StunMessage* msg);

// Parses len bytes into msg (cleared first). STUN_ACCEPTED for a Binding Response
// (whatever its attributes gave), a Binding Error Response and the Shared Secret
// answers; STUN_REFUSED for a bad header and for requests. A bad header and every
// attribute fault log their line under STUN_LOG_CATEGORY; a request is refused
// silently. Optional attributes the parser does not know (0x8000 and above) are skipped.
int parse_stun_msg(const uint8_t* buf, int len, StunMessage* msg);

// The address the server saw: MAPPED-ADDRESS when the answer has one, else
// XOR-MAPPED-ADDRESS; nullptr when it has neither.
const StunAddress* StunMappedAddress(const StunMessage& msg);
