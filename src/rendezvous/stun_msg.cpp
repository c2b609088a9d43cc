// RFC 3489 message parsing. Every field is read through a bounds-checked cursor over
// the message body; the header's length must match the datagram before any attribute
// is trusted.
#include "rendezvous/stun_msg.h"

#include <cstring>

#include "core/log.h"

namespace {

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t Get32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// An address value of 8 bytes; false for a family other than IPv4. An XORed value
// (XOR-MAPPED-ADDRESS) has its port XORed with the cookie's high 16 bits and its
// address with the whole cookie.
bool ReadAddress(const uint8_t* value, bool xored, StunAddress* out) {
  const uint8_t family = value[1];
  if (family != 1) {
    LogCat(STUN_LOG_CATEGORY, "\n Error! We don't support address faily = %d\n", family);
    return false;
  }
  out->present = true;
  out->family = family;
  out->port = Get16(value + 2);
  out->ip = Get32(value + 4);
  if (xored) {
    out->port = static_cast<uint16_t>(out->port ^ (STUN_MAGIC_COOKIE >> 16));
    out->ip ^= STUN_MAGIC_COOKIE;
  }
  return true;
}

// The address attributes of a Binding Response, with their two codes each.
struct AddressAttr {
  uint16_t type;
  StunAddress StunMessage::*field;
  int lenError;
  int badError;
  bool xored;
};
constexpr AddressAttr kAddressAttrs[] = {
    {STUN_ATTR_MAPPED_ADDRESS, &StunMessage::mapped, STUN_ATTR_MAPPED_LEN, STUN_ATTR_MAPPED_BAD, false},
    {STUN_ATTR_SOURCE_ADDRESS, &StunMessage::source, STUN_ATTR_SOURCE_LEN, STUN_ATTR_SOURCE_BAD, false},
    {STUN_ATTR_CHANGED_ADDRESS, &StunMessage::changed, STUN_ATTR_CHANGED_LEN, STUN_ATTR_CHANGED_BAD, false},
    {STUN_ATTR_REFLECTED_FROM, &StunMessage::reflected, STUN_ATTR_REFLECTED_LEN, STUN_ATTR_REFLECTED_BAD, false},
    {STUN_ATTR_8, &StunMessage::attr8, STUN_ATTR_8_LEN, STUN_ATTR_8_BAD, false},
    {STUN_ATTR_XOR_MAPPED_ADDRESS, &StunMessage::xorMapped, STUN_ATTR_XOR_MAPPED_LEN, STUN_ATTR_XOR_MAPPED_BAD, true},
    {STUN_ATTR_XOR_MAPPED_OLD, &StunMessage::xorMapped, STUN_ATTR_XOR_MAPPED_LEN, STUN_ATTR_XOR_MAPPED_BAD, true},
};

constexpr int ATTR_HEADER_LEN = 4;
constexpr int ADDRESS_VALUE_LEN = 8;

// The attribute at body + at: its type, its value and the value's length, or -1 (logged)
// when its header or value runs past bodyLen.
int NextAttr(const uint8_t* body, int bodyLen, int at, uint16_t* type, const uint8_t** value) {
  const int left = bodyLen - at;
  const int valueLen = left < ATTR_HEADER_LEN ? left : Get16(body + at + 2);
  if (left < ATTR_HEADER_LEN || valueLen > left - ATTR_HEADER_LEN) {
    LogCat(STUN_LOG_CATEGORY, "\n parse binding response body error ! body_len < attr_len!\n");
    return -1;
  }
  *type = Get16(body + at);
  *value = body + at + ATTR_HEADER_LEN;
  return valueLen;
}

// Where the attribute after the one at `at` starts. RFC 5389 pads every value to a
// multiple of 4 bytes that its length does not count (a SOFTWARE text of 11 bytes);
// RFC 3489 values are multiples of 4 already, so the padding is the same rule for both.
int AfterAttr(int bodyLen, int at, int valueLen) {
  const int padded = (valueLen + 3) & ~3;
  const int next = at + ATTR_HEADER_LEN + padded;
  return next < bodyLen ? next : bodyLen;
}

// The attributes of a Binding Response; STUN_ATTR_OK or where it stopped.
int ParseBindingResponse(const uint8_t* body, int bodyLen, StunMessage* msg) {
  int at = 0;
  while (at < bodyLen) {
    uint16_t type = 0;
    const uint8_t* value = nullptr;
    const int valueLen = NextAttr(body, bodyLen, at, &type, &value);
    if (valueLen < 0) return STUN_ATTR_TOO_LONG;
    const AddressAttr* known = nullptr;
    for (const AddressAttr& a : kAddressAttrs)
      if (a.type == type) known = &a;
    if (known) {
      if (valueLen != ADDRESS_VALUE_LEN) {
        LogCat(STUN_LOG_CATEGORY, "\n Mapped address len != 8 , error code = %d \n", known->lenError);
        return known->lenError;
      }
      if (!ReadAddress(value, known->xored, &(msg->*(known->field)))) {
        LogCat(STUN_LOG_CATEGORY, "\n parse stun address error , error code = %d \n", known->badError);
        return known->badError;
      }
    } else if (type < STUN_ATTR_OPTIONAL) {
      LogCat(STUN_LOG_CATEGORY, "\n Mandatory attribute! BUG ~, attr_type = %d\n", type);
      return STUN_ATTR_MANDATORY;
    }
    // Optional attributes (SOFTWARE or SERVER-NAME, 0x8022, among them) are skipped.
    at = AfterAttr(bodyLen, at, valueLen);
  }
  return STUN_ATTR_OK;
}

// The attributes of a Binding Error Response; STUN_ATTR_OK or where it stopped.
int ParseBindingError(const uint8_t* body, int bodyLen, StunMessage* msg) {
  int at = 0;
  while (at < bodyLen) {
    uint16_t type = 0;
    const uint8_t* value = nullptr;
    const int valueLen = NextAttr(body, bodyLen, at, &type, &value);
    if (valueLen < 0) return STUN_ERRATTR_TOO_LONG;
    if (type == STUN_ATTR_ERROR_CODE) {
      if (valueLen < 8) {
        LogCat(STUN_LOG_CATEGORY, "\n attr len < 8 - parse binding error response body\n");
        return STUN_ERRATTR_CODE_LEN;
      }
      const int reasonLen = valueLen - 4;
      if (reasonLen % 4 != 0 || reasonLen > STUN_MAX_REASON) {
        LogCat(STUN_LOG_CATEGORY, "\nparse_stun_error:reason_len not modulo 4 or too long!!!!!!!\n");
        LogCat(STUN_LOG_CATEGORY, "\n error! parse stun error code \n");
        return STUN_ERRATTR_REASON;
      }
      msg->error.present = true;
      msg->error.errorClass = value[2] & 0x7;
      msg->error.number = value[3];
      msg->error.reasonLen = static_cast<uint16_t>(reasonLen);
      memcpy(msg->error.reason, value + 4, static_cast<size_t>(reasonLen));
      msg->error.reason[reasonLen] = 0;
    } else if (type == STUN_ATTR_UNKNOWN_ATTRIBUTES) {
      if (valueLen % 4 != 0) {
        LogCat(STUN_LOG_CATEGORY, "\n not 4 modulo , parse stun error code \n");
        return STUN_ERRATTR_UNKNOWN_MODULO;
      }
      if (valueLen < 4 || valueLen / 2 > STUN_MAX_UNKNOWN) {
        LogCat(STUN_LOG_CATEGORY, "\n error! parse stun error code \n");
        return STUN_ERRATTR_UNKNOWN_COUNT;
      }
      msg->unknownCount = valueLen / 2;
      for (int i = 0; i < msg->unknownCount; i++) msg->unknown[i] = Get16(value + 2 * i);
    } else if (type < STUN_ATTR_OPTIONAL) {
      LogCat(STUN_LOG_CATEGORY, "\n Mandatory attribute! BUG ~\n");
      return STUN_ERRATTR_MANDATORY;
    } else {
      return STUN_ERRATTR_OPTIONAL;
    }
    at = AfterAttr(bodyLen, at, valueLen);
  }
  return STUN_ATTR_OK;
}

int RefuseHeader(StunMessage* msg, int code) {
  msg->headerError = code;
  LogCat(STUN_LOG_CATEGORY, "\n parse stun msg header error! ret = %d\n", code);
  return STUN_REFUSED;
}

}  // namespace

const StunAddress* StunMappedAddress(const StunMessage& msg) {
  // MAPPED-ADDRESS wins when both are there. The request is the classic one, without
  // the magic cookie, so XOR-MAPPED-ADDRESS can be decoded only with the fixed cookie
  // of RFC 5389; a server of the drafts before it XORs with the request's first four
  // transaction-id bytes instead (stund does), which gives another address. The plain
  // MAPPED-ADDRESS means the same to every server.
  if (msg.mapped.present) return &msg.mapped;
  if (msg.xorMapped.present) return &msg.xorMapped;
  return nullptr;
}

void BuildStunBindingRequest(uint8_t* out, const uint8_t* tid) {
  out[0] = STUN_BINDING_REQUEST >> 8;
  out[1] = STUN_BINDING_REQUEST & 0xFF;
  out[2] = 0;  // no attributes
  out[3] = 0;
  memcpy(out + 4, tid, STUN_TID_LEN);
}

int parse_stun_msg(const uint8_t* buf, int len, StunMessage* msg) {
  memset(msg, 0, sizeof(*msg));
  if (len < STUN_HEADER_LEN) {
    LogCat(STUN_LOG_CATEGORY, "\n Error ~ STUN header less than 20 !!\n");
    return RefuseHeader(msg, STUN_HDR_SHORT);
  }
  const uint16_t type = Get16(buf);
  switch (type) {
    case STUN_BINDING_REQUEST:
    case STUN_BINDING_RESPONSE:
    case STUN_BINDING_ERROR_RESPONSE:
    case STUN_SHARED_SECRET_REQUEST:
    case STUN_SHARED_SECRET_RESPONSE:
    case STUN_SHARED_SECRET_ERROR_RESPONSE:
      break;
    default:
      return RefuseHeader(msg, STUN_HDR_BAD_TYPE);
  }
  msg->type = type;
  msg->length = Get16(buf + 2);
  memcpy(msg->tid, buf + 4, STUN_TID_LEN);
  if (len != msg->length + STUN_HEADER_LEN) return RefuseHeader(msg, STUN_HDR_BAD_LENGTH);

  const uint8_t* body = buf + STUN_HEADER_LEN;
  switch (type) {
    case STUN_BINDING_RESPONSE:
      msg->attrError = ParseBindingResponse(body, msg->length, msg);
      return STUN_ACCEPTED;
    case STUN_BINDING_ERROR_RESPONSE:
      msg->attrError = ParseBindingError(body, msg->length, msg);
      return STUN_ACCEPTED;
    case STUN_SHARED_SECRET_RESPONSE:
    case STUN_SHARED_SECRET_ERROR_RESPONSE:
      return STUN_ACCEPTED;
    default:
      // A request is nothing a client answers or acts on.
      msg->headerError = STUN_HDR_REQUEST;
      return STUN_REFUSED;
  }
}
