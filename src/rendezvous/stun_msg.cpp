// RFC 3489 message parsing and writing. Every field is read through a ByteReader over
// the datagram; the header's length must match the datagram before any attribute is
// trusted, and each attribute's value is a cursor of its own.
#include "rendezvous/stun_msg.h"

#include <cstring>

#include "core/log.h"

namespace {

// An address value of 8 bytes; false for a family other than IPv4. An XORed value
// (XOR-MAPPED-ADDRESS) has its port XORed with the cookie's high 16 bits and its
// address with the whole cookie.
bool ReadAddress(ByteReader value, bool xored, StunAddress* out) {
  value.Skip(1);
  const uint8_t family = value.U8();
  const uint16_t port = value.U16be();
  const uint32_t ip = value.U32be();
  if (family != 1) {
    LogCat(STUN_LOG_CATEGORY, "\n Error! We don't support address faily = %d\n", family);
    return false;
  }
  out->present = true;
  out->family = family;
  out->port = port;
  out->ip = ip;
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

constexpr int ADDRESS_VALUE_LEN = 8;
constexpr int ERROR_CODE_HEAD_LEN = 4;  // zero, class, number

// One attribute: its type and a cursor over its value.
struct Attr {
  uint16_t type;
  ByteReader value;
  int Len() const { return static_cast<int>(value.Remaining()); }
};

// The next attribute of body, whose cursor moves past it and its padding; false (logged)
// when its header or value runs past the body. RFC 5389 pads every value to a multiple
// of 4 bytes that its length does not count (a SOFTWARE text of 11 bytes); RFC 3489
// values are multiples of 4 already, so the padding is the same rule for both. Padding
// cut by the body's end is no fault.
bool NextAttr(ByteReader& body, Attr* a) {
  a->type = body.U16be();
  const uint16_t valueLen = body.U16be();
  a->value = body.Sub(valueLen);
  if (!body.Ok()) {
    LogCat(STUN_LOG_CATEGORY, "\n parse binding response body error ! body_len < attr_len!\n");
    return false;
  }
  const size_t pad = (4 - valueLen % 4) % 4;
  body.Skip(pad < body.Remaining() ? pad : body.Remaining());
  return true;
}

// The attributes of a Binding Response; STUN_ATTR_OK or where it stopped.
int ParseBindingResponse(ByteReader body, StunMessage* msg) {
  Attr a{0, ByteReader(nullptr, 0)};
  while (body.Remaining() > 0) {
    if (!NextAttr(body, &a)) return STUN_ATTR_TOO_LONG;
    const AddressAttr* known = nullptr;
    for (const AddressAttr& k : kAddressAttrs)
      if (k.type == a.type) known = &k;
    if (known) {
      if (a.Len() != ADDRESS_VALUE_LEN) {
        LogCat(STUN_LOG_CATEGORY, "\n Mapped address len != 8 , error code = %d \n", known->lenError);
        return known->lenError;
      }
      if (!ReadAddress(a.value, known->xored, &(msg->*(known->field)))) {
        LogCat(STUN_LOG_CATEGORY, "\n parse stun address error , error code = %d \n", known->badError);
        return known->badError;
      }
    } else if (a.type < STUN_ATTR_OPTIONAL) {
      LogCat(STUN_LOG_CATEGORY, "\n Mandatory attribute! BUG ~, attr_type = %d\n", a.type);
      return STUN_ATTR_MANDATORY;
    }
    // Optional attributes (SOFTWARE or SERVER-NAME, 0x8022, among them) are skipped.
  }
  return STUN_ATTR_OK;
}

int ReadErrorCode(ByteReader value, StunMessage* msg) {
  const int valueLen = static_cast<int>(value.Remaining());
  if (valueLen < 8) {
    LogCat(STUN_LOG_CATEGORY, "\n attr len < 8 - parse binding error response body\n");
    return STUN_ERRATTR_CODE_LEN;
  }
  const int reasonLen = valueLen - ERROR_CODE_HEAD_LEN;
  if (reasonLen % 4 != 0 || reasonLen > STUN_MAX_REASON) {
    LogCat(STUN_LOG_CATEGORY, "\nparse_stun_error:reason_len not modulo 4 or too long!!!!!!!\n");
    LogCat(STUN_LOG_CATEGORY, "\n error! parse stun error code \n");
    return STUN_ERRATTR_REASON;
  }
  value.Skip(2);
  msg->error.present = true;
  msg->error.errorClass = value.U8() & 0x7;
  msg->error.number = value.U8();
  msg->error.reasonLen = static_cast<uint16_t>(reasonLen);
  value.Bytes(msg->error.reason, static_cast<size_t>(reasonLen));
  msg->error.reason[reasonLen] = 0;
  return STUN_ATTR_OK;
}

int ReadUnknownAttributes(ByteReader value, StunMessage* msg) {
  const int valueLen = static_cast<int>(value.Remaining());
  if (valueLen % 4 != 0) {
    LogCat(STUN_LOG_CATEGORY, "\n not 4 modulo , parse stun error code \n");
    return STUN_ERRATTR_UNKNOWN_MODULO;
  }
  if (valueLen < 4 || valueLen / 2 > STUN_MAX_UNKNOWN) {
    LogCat(STUN_LOG_CATEGORY, "\n error! parse stun error code \n");
    return STUN_ERRATTR_UNKNOWN_COUNT;
  }
  msg->unknownCount = valueLen / 2;
  for (int i = 0; i < msg->unknownCount; i++) msg->unknown[i] = value.U16be();
  return STUN_ATTR_OK;
}

// The attributes of a Binding Error Response; STUN_ATTR_OK or where it stopped.
int ParseBindingError(ByteReader body, StunMessage* msg) {
  Attr a{0, ByteReader(nullptr, 0)};
  while (body.Remaining() > 0) {
    if (!NextAttr(body, &a)) return STUN_ERRATTR_TOO_LONG;
    int rv;
    if (a.type == STUN_ATTR_ERROR_CODE) {
      rv = ReadErrorCode(a.value, msg);
    } else if (a.type == STUN_ATTR_UNKNOWN_ATTRIBUTES) {
      rv = ReadUnknownAttributes(a.value, msg);
    } else if (a.type < STUN_ATTR_OPTIONAL) {
      LogCat(STUN_LOG_CATEGORY, "\n Mandatory attribute! BUG ~\n");
      return STUN_ERRATTR_MANDATORY;
    } else {
      return STUN_ERRATTR_OPTIONAL;
    }
    if (rv != STUN_ATTR_OK) return rv;
  }
  return STUN_ATTR_OK;
}

// One attribute header, then value, then the padding to a multiple of 4.
void WriteAttrHeader(ByteWriter& w, uint16_t type, int valueLen) {
  w.U16be(type);
  w.U16be(static_cast<uint16_t>(valueLen));
}

void WriteAddress(ByteWriter& w, uint16_t type, const StunAddress& a, bool xored) {
  if (!a.present) return;
  WriteAttrHeader(w, type, ADDRESS_VALUE_LEN);
  w.U8(0);
  w.U8(a.family);
  w.U16be(xored ? static_cast<uint16_t>(a.port ^ (STUN_MAGIC_COOKIE >> 16)) : a.port);
  w.U32be(xored ? a.ip ^ STUN_MAGIC_COOKIE : a.ip);
}

void WriteAttributes(ByteWriter& w, const StunMessage& msg) {
  for (const AddressAttr& k : kAddressAttrs)
    if (k.type != STUN_ATTR_XOR_MAPPED_OLD) WriteAddress(w, k.type, msg.*(k.field), k.xored);
  if (msg.error.present) {
    const int reasonLen = msg.error.reasonLen;
    WriteAttrHeader(w, STUN_ATTR_ERROR_CODE, ERROR_CODE_HEAD_LEN + reasonLen);
    w.U16be(0);
    w.U8(msg.error.errorClass);
    w.U8(msg.error.number);
    w.Bytes(msg.error.reason, static_cast<size_t>(reasonLen));
    w.Zeros(static_cast<size_t>((4 - reasonLen % 4) % 4));
  }
  if (msg.unknownCount > 0) {
    // RFC 3489 fills an odd count up to a multiple of 4 bytes with one of the types again.
    const int n = msg.unknownCount + msg.unknownCount % 2;
    WriteAttrHeader(w, STUN_ATTR_UNKNOWN_ATTRIBUTES, 2 * n);
    for (int i = 0; i < n; i++) w.U16be(msg.unknown[i < msg.unknownCount ? i : 0]);
  }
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
  StunMessage msg{};
  msg.type = STUN_BINDING_REQUEST;
  memcpy(msg.tid, tid, STUN_TID_LEN);
  ByteWriter w(out, STUN_HEADER_LEN);
  WriteStunMessage(w, msg);
}

bool WriteStunMessage(ByteWriter& w, const StunMessage& msg) {
  // The attributes first, after room for the header, to learn the length.
  const size_t at = w.Offset();
  ByteWriter header = w;
  w.Skip(STUN_HEADER_LEN);
  WriteAttributes(w, msg);
  if (!w.Ok()) return false;
  header.U16be(msg.type);
  header.U16be(static_cast<uint16_t>(w.Offset() - at - STUN_HEADER_LEN));
  header.Bytes(msg.tid, STUN_TID_LEN);
  return header.Ok();
}

int parse_stun_msg(const uint8_t* buf, int len, StunMessage* msg) {
  return ReadStunMessage(ByteReader(buf, len > 0 ? static_cast<size_t>(len) : 0), msg);
}

int ReadStunMessage(ByteReader r, StunMessage* msg) {
  memset(msg, 0, sizeof(*msg));
  const size_t len = r.Remaining();
  const uint16_t type = r.U16be();
  msg->length = r.U16be();
  r.Bytes(msg->tid, STUN_TID_LEN);
  if (!r.Ok()) {
    memset(msg, 0, sizeof(*msg));
    LogCat(STUN_LOG_CATEGORY, "\n Error ~ STUN header less than 20 !!\n");
    return RefuseHeader(msg, STUN_HDR_SHORT);
  }
  switch (type) {
    case STUN_BINDING_REQUEST:
    case STUN_BINDING_RESPONSE:
    case STUN_BINDING_ERROR_RESPONSE:
    case STUN_SHARED_SECRET_REQUEST:
    case STUN_SHARED_SECRET_RESPONSE:
    case STUN_SHARED_SECRET_ERROR_RESPONSE:
      break;
    default:
      msg->length = 0;
      memset(msg->tid, 0, STUN_TID_LEN);
      return RefuseHeader(msg, STUN_HDR_BAD_TYPE);
  }
  msg->type = type;
  if (len != size_t{msg->length} + STUN_HEADER_LEN) return RefuseHeader(msg, STUN_HDR_BAD_LENGTH);

  switch (type) {
    case STUN_BINDING_RESPONSE:
      msg->attrError = ParseBindingResponse(r, msg);
      return STUN_ACCEPTED;
    case STUN_BINDING_ERROR_RESPONSE:
      msg->attrError = ParseBindingError(r, msg);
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
