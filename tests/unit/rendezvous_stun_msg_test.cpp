// The STUN answer parser: real coturn and stund answers and RFC 5769's response
// vector byte by byte, then one table of good and bad messages, each fault once, with
// the code where the parsing stopped, and one of where the mapped address comes from.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rendezvous/stun_msg.h"
#include "support/bytes.h"

namespace {

using support::Bytes;
using support::Cat;

// What coturn 4.6 (turnserver --stun-only, listening on 127.0.0.2 and 127.0.0.3)
// sent from 127.0.0.2:3478 to a Binding Request from 127.0.0.1:40000.
const Bytes kCoturnAnswer = {
    0x01, 0x01, 0x00, 0x40,                          // Binding Response, 64 body bytes
    0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // transaction id, echoed
    0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10,  //
    0x00, 0x01, 0x00, 0x08,                          // MAPPED-ADDRESS, 8 bytes
    0x00, 0x01, 0x9C, 0x40, 0x7F, 0x00, 0x00, 0x01,  //   IPv4 127.0.0.1:40000
    0x00, 0x04, 0x00, 0x08,                          // SOURCE-ADDRESS
    0x00, 0x01, 0x0D, 0x96, 0x7F, 0x00, 0x00, 0x02,  //   127.0.0.2:3478
    0x00, 0x05, 0x00, 0x08,                          // CHANGED-ADDRESS
    0x00, 0x01, 0x0D, 0x97, 0x7F, 0x00, 0x00, 0x03,  //   127.0.0.3:3479
    0x80, 0x22, 0x00, 0x18,                          // SOFTWARE, 24 bytes: skipped
    'C',  'o',  't',  'u',  'r',  'n',  '-',  '4',  '.',  '6',  '.',  '1',
    ' ',  '\'', 'G',  'o',  'r',  's',  't',  '\'', 0x00, 0x00, 0x00, 0x00,
};

TEST(StunMessage, ReadsCoturnsAnswer) {
  // The size is the 20-byte header plus the 64 body bytes that its length field, 0x0040,
  // announces. The body is three address attributes of 4 + 8 bytes and SOFTWARE with 4 + 24, so 36
  // + 28 = 64. Editing the array means keeping this sum.
  ASSERT_EQ(kCoturnAnswer.size(), 84u);
  StunMessage m;
  ASSERT_EQ(parse_stun_msg(kCoturnAnswer.data(), static_cast<int>(kCoturnAnswer.size()), &m), STUN_ACCEPTED);
  EXPECT_EQ(m.type, STUN_BINDING_RESPONSE);
  EXPECT_EQ(m.attrError, STUN_ATTR_OK);
  // The transaction id starts at offset 4, behind the 2-byte type and the 2-byte length. Both
  // sides go through Hex so that a mismatch prints the bytes.
  EXPECT_EQ(support::Hex(m.tid, 16), support::Hex(kCoturnAnswer.data() + 4, 16));
  EXPECT_TRUE(m.mapped.present);
  // Ports and addresses come out as plain numbers: the wire bytes 9C 40 are 0x9C40 = 40000, and 7F
  // 00 00 01 are 0x7F000001.
  EXPECT_EQ(m.mapped.port, 40000);
  EXPECT_EQ(m.mapped.ip, 0x7F000001u);
  EXPECT_EQ(m.source.port, 3478);
  EXPECT_EQ(m.source.ip, 0x7F000002u);
  EXPECT_EQ(m.changed.port, 3479);
  EXPECT_EQ(m.changed.ip, 0x7F000003u);
  EXPECT_FALSE(m.reflected.present);
}

// What stund 0.97 (stund -h 127.0.0.2 -a 127.0.0.3) sent from 127.0.0.2:3478 to a
// Binding Request from 127.0.0.1:40000 with transaction id 01 02 .. 10: its
// XOR-MAPPED-ADDRESS is XORed with the id's first four bytes, not the magic cookie.
const Bytes kStundAnswer = {
    0x01, 0x01, 0x00, 0x44,                          // Binding Response, 68 body bytes
    0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // transaction id, echoed
    0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10,  //
    0x00, 0x01, 0x00, 0x08,                          // MAPPED-ADDRESS
    0x00, 0x01, 0x9C, 0x40, 0x7F, 0x00, 0x00, 0x01,  //   127.0.0.1:40000
    0x00, 0x04, 0x00, 0x08,                          // SOURCE-ADDRESS
    0x00, 0x01, 0x0D, 0x96, 0x7F, 0x00, 0x00, 0x02,  //   127.0.0.2:3478
    0x00, 0x05, 0x00, 0x08,                          // CHANGED-ADDRESS
    0x00, 0x01, 0x0D, 0x97, 0x7F, 0x00, 0x00, 0x03,  //   127.0.0.3:3479
    0x00, 0x20, 0x00, 0x08,                          // XOR-MAPPED-ADDRESS
    0x00, 0x01, 0x9D, 0x42, 0x7E, 0x02, 0x03, 0x05,  //   XORed with 01 02 03 04
    0x80, 0x22, 0x00, 0x10,                          // SERVER-NAME: skipped
    'V',  'o',  'v',  'i',  'd',  'a',  '.',  'o',  'r',  'g',  ' ',  '0',  '.',  '9',  '7',  0x00,
};

TEST(StunMessage, ReadsStundsAnswerAndKeepsItsMappedAddress) {
  testing::internal::CaptureStderr();
  StunMessage m;
  ASSERT_EQ(parse_stun_msg(kStundAnswer.data(), static_cast<int>(kStundAnswer.size()), &m), STUN_ACCEPTED);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(m.attrError, STUN_ATTR_OK);
  EXPECT_TRUE(m.xorMapped.present);
  const StunAddress* a = StunMappedAddress(m);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->port, 40000);
  EXPECT_EQ(a->ip, 0x7F000001u);
  EXPECT_EQ(m.changed.ip, 0x7F000003u);
}

// RFC 5769 section 2.2: a Binding Response with XOR-MAPPED-ADDRESS 192.0.2.1:32853, a
// SOFTWARE text of 11 bytes padded to 12, MESSAGE-INTEGRITY and FINGERPRINT.
const Bytes kRfc5769Response = {
    0x01, 0x01, 0x00, 0x3C, 0x21, 0x12, 0xA4, 0x42, 0xB7, 0xE7, 0xA7, 0x01, 0xBC, 0x34, 0xD6, 0x86,
    0xFA, 0x87, 0xDF, 0xAE, 0x80, 0x22, 0x00, 0x0B, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6F, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xA1, 0x47, 0xE1, 0x12, 0xA6, 0x43,
    0x00, 0x08, 0x00, 0x14, 0x2B, 0x91, 0xF5, 0x99, 0xFD, 0x9E, 0x90, 0xC3, 0x8C, 0x74, 0x89, 0xF9,
    0x2A, 0xF9, 0xBA, 0x53, 0xF0, 0x6B, 0xE7, 0xD7, 0x80, 0x28, 0x00, 0x04, 0xC0, 0x7D, 0x4C, 0x96,
};

TEST(StunMessage, ReadsRfc5769sIpv4Response) {
  StunMessage m;
  ASSERT_EQ(parse_stun_msg(kRfc5769Response.data(), static_cast<int>(kRfc5769Response.size()), &m),
            STUN_ACCEPTED);
  EXPECT_FALSE(m.mapped.present);
  const StunAddress* a = StunMappedAddress(m);
  ASSERT_NE(a, nullptr) << "XOR-MAPPED-ADDRESS follows the padded SOFTWARE text";
  EXPECT_EQ(a->port, 32853);
  EXPECT_EQ(a->ip, 0xC0000201u);
}

TEST(StunMessage, BindingRequestIsTheRfc3489Header) {
  uint8_t tid[16];
  // Sixteen different bytes, A0 to AF, so a swapped, shifted or missing id byte changes the string
  // compared below.
  for (int i = 0; i < 16; i++) tid[i] = static_cast<uint8_t>(0xA0 + i);
  uint8_t out[20];
  BuildStunBindingRequest(out, tid);
  EXPECT_EQ(support::Hex(out, 20), "00 01 00 00 A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF");
}

// A message: type, then the body; the length field says the body's length unless
// lengthDelta moves it.
Bytes Msg(uint16_t type, const Bytes& body, int lengthDelta = 0) {
  const int len = static_cast<int>(body.size()) + lengthDelta;
  Bytes m = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), static_cast<uint8_t>(len >> 8),
             static_cast<uint8_t>(len)};
  for (int i = 0; i < 16; i++) m.push_back(static_cast<uint8_t>(i + 1));
  return Cat({m, body});
}
Bytes Attr(uint16_t type, const Bytes& value, int lengthDelta = 0) {
  const int len = static_cast<int>(value.size()) + lengthDelta;
  return Cat({{static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), static_cast<uint8_t>(len >> 8),
               static_cast<uint8_t>(len)},
              value});
}
const Bytes kAddr = {0x00, 0x01, 0x0D, 0x96, 0xC6, 0x33, 0x64, 0x07};   // 198.51.100.7:3478
const Bytes kAddrV6 = {0x00, 0x02, 0x0D, 0x96, 0xC6, 0x33, 0x64, 0x07};  // family 2
const Bytes kShortAddr = {0x00, 0x01, 0x0D, 0x96};
// 198.51.100.9:4000 XORed with the magic cookie.
const Bytes kXorAddr = {0x00, 0x01, 0x0F ^ 0x21, 0xA0 ^ 0x12, 0xC6 ^ 0x21, 0x33 ^ 0x12, 0x64 ^ 0xA4, 0x09 ^ 0x42};
Bytes Mapped() { return Attr(STUN_ATTR_MAPPED_ADDRESS, kAddr); }
Bytes ErrorCode(int reasonLen) {
  Bytes v = {0x00, 0x00, 0x04, 0x20};  // 420 Unknown Attribute
  for (int i = 0; i < reasonLen; i++) v.push_back('r');
  return Attr(STUN_ATTR_ERROR_CODE, v);
}

struct Case {
  const char* name;
  Bytes bytes;
  // A refused message is one whose header failed, and headerError then says why. A faulty
  // attribute still gives STUN_ACCEPTED, with the fault only in attrError, so a caller that looks
  // at the result alone does not notice it.
  int result;
  int headerError;
  int attrError;
  // An address read before a fault stays: with SOURCE-ADDRESS of 4 bytes behind a good
  // MAPPED-ADDRESS this is true although attrError is set. With the unknown mandatory attribute in
  // front it is false, because parsing stops there.
  bool mapped;  // MAPPED-ADDRESS read
};

const Case kCases[] = {
    // Header.
    {"19 bytes are shorter than a header", Bytes(19, 0), STUN_REFUSED, STUN_HDR_SHORT, 0, false},
    {"an unknown message type", Msg(0x0103, {}), STUN_REFUSED, STUN_HDR_BAD_TYPE, 0, false},
    {"a length field beyond the datagram", Msg(STUN_BINDING_RESPONSE, Mapped(), 4), STUN_REFUSED,
     STUN_HDR_BAD_LENGTH, 0, false},
    {"a length field short of the datagram", Msg(STUN_BINDING_RESPONSE, Mapped(), -4), STUN_REFUSED,
     STUN_HDR_BAD_LENGTH, 0, false},
    {"a Binding Request", Msg(STUN_BINDING_REQUEST, {}), STUN_REFUSED, STUN_HDR_REQUEST, 0, false},
    {"a Shared Secret Request", Msg(STUN_SHARED_SECRET_REQUEST, {}), STUN_REFUSED, STUN_HDR_REQUEST, 0, false},
    {"a Shared Secret Response, not read", Msg(STUN_SHARED_SECRET_RESPONSE, Mapped()), STUN_ACCEPTED, 0, 0,
     false},
    {"a Shared Secret Error Response", Msg(STUN_SHARED_SECRET_ERROR_RESPONSE, {}), STUN_ACCEPTED, 0, 0, false},
    // Binding Response attributes.
    {"a Binding Response without attributes", Msg(STUN_BINDING_RESPONSE, {}), STUN_ACCEPTED, 0, 0, false},
    {"MAPPED-ADDRESS after an optional attribute padded to 8", Msg(STUN_BINDING_RESPONSE, Cat({Attr(0x8022,
     Bytes(5, 'x')), Bytes(3, 0), Mapped()})), STUN_ACCEPTED, 0, 0, true},
    {"a value longer than the rest of the body", Msg(STUN_BINDING_RESPONSE, Attr(0x8022, Bytes(4, 0), 1)),
     STUN_ACCEPTED, 0, STUN_ATTR_TOO_LONG, false},
    {"two bytes left after the last attribute", Msg(STUN_BINDING_RESPONSE, Cat({Mapped(), {0, 0}})),
     STUN_ACCEPTED, 0, STUN_ATTR_TOO_LONG, true},
    {"MAPPED-ADDRESS of 4 bytes", Msg(STUN_BINDING_RESPONSE, Attr(STUN_ATTR_MAPPED_ADDRESS, kShortAddr)),
     STUN_ACCEPTED, 0, STUN_ATTR_MAPPED_LEN, false},
    {"MAPPED-ADDRESS of family 2", Msg(STUN_BINDING_RESPONSE, Attr(STUN_ATTR_MAPPED_ADDRESS, kAddrV6)),
     STUN_ACCEPTED, 0, STUN_ATTR_MAPPED_BAD, false},
    {"SOURCE-ADDRESS of 4 bytes", Msg(STUN_BINDING_RESPONSE, Cat({Mapped(), Attr(STUN_ATTR_SOURCE_ADDRESS,
     kShortAddr)})), STUN_ACCEPTED, 0, STUN_ATTR_SOURCE_LEN, true},
    {"SOURCE-ADDRESS of family 2", Msg(STUN_BINDING_RESPONSE, Attr(STUN_ATTR_SOURCE_ADDRESS, kAddrV6)),
     STUN_ACCEPTED, 0, STUN_ATTR_SOURCE_BAD, false},
    {"CHANGED-ADDRESS of 4 bytes", Msg(STUN_BINDING_RESPONSE, Attr(STUN_ATTR_CHANGED_ADDRESS, kShortAddr)),
     STUN_ACCEPTED, 0, STUN_ATTR_CHANGED_LEN, false},
    {"CHANGED-ADDRESS of family 2", Msg(STUN_BINDING_RESPONSE, Attr(STUN_ATTR_CHANGED_ADDRESS, kAddrV6)),
     STUN_ACCEPTED, 0, STUN_ATTR_CHANGED_BAD, false},
    {"REFLECTED-FROM of 4 bytes", Msg(STUN_BINDING_RESPONSE, Attr(STUN_ATTR_REFLECTED_FROM, kShortAddr)),
     STUN_ACCEPTED, 0, STUN_ATTR_REFLECTED_LEN, false},
    {"REFLECTED-FROM of family 2", Msg(STUN_BINDING_RESPONSE, Attr(STUN_ATTR_REFLECTED_FROM, kAddrV6)),
     STUN_ACCEPTED, 0, STUN_ATTR_REFLECTED_BAD, false},
    {"attribute 8 of 4 bytes", Msg(STUN_BINDING_RESPONSE, Attr(STUN_ATTR_8, kShortAddr)), STUN_ACCEPTED, 0,
     STUN_ATTR_8_LEN, false},
    {"attribute 8 of family 2", Msg(STUN_BINDING_RESPONSE, Attr(STUN_ATTR_8, kAddrV6)), STUN_ACCEPTED, 0,
     STUN_ATTR_8_BAD, false},
    {"XOR-MAPPED-ADDRESS of 4 bytes", Msg(STUN_BINDING_RESPONSE, Cat({Attr(STUN_ATTR_XOR_MAPPED_ADDRESS,
     kShortAddr), Mapped()})), STUN_ACCEPTED, 0, STUN_ATTR_XOR_MAPPED_LEN, false},
    {"XOR-MAPPED-ADDRESS of family 2", Msg(STUN_BINDING_RESPONSE, Attr(STUN_ATTR_XOR_MAPPED_ADDRESS, kAddrV6)),
     STUN_ACCEPTED, 0, STUN_ATTR_XOR_MAPPED_BAD, false},
    {"XOR-MAPPED-ADDRESS cut by the end of the body", Msg(STUN_BINDING_RESPONSE, Cat({Mapped(),
     Attr(STUN_ATTR_XOR_MAPPED_ADDRESS, kShortAddr, 4)})), STUN_ACCEPTED, 0, STUN_ATTR_TOO_LONG, true},
    {"a mandatory attribute the client does not know", Msg(STUN_BINDING_RESPONSE, Cat({Attr(0x0006,
     Bytes(4, 0)), Mapped()})), STUN_ACCEPTED, 0, STUN_ATTR_MANDATORY, false},
    // Binding Error Response attributes.
    {"an error response with a 4-byte reason", Msg(STUN_BINDING_ERROR_RESPONSE, ErrorCode(4)), STUN_ACCEPTED, 0,
     0, false},
    {"an error value longer than the body", Msg(STUN_BINDING_ERROR_RESPONSE, Attr(STUN_ATTR_ERROR_CODE,
     Bytes(8, 0), 4)), STUN_ACCEPTED, 0, STUN_ERRATTR_TOO_LONG, false},
    {"ERROR-CODE of 4 bytes", Msg(STUN_BINDING_ERROR_RESPONSE, ErrorCode(0)), STUN_ACCEPTED, 0,
     STUN_ERRATTR_CODE_LEN, false},
    {"a reason of 5 bytes", Msg(STUN_BINDING_ERROR_RESPONSE, ErrorCode(5)), STUN_ACCEPTED, 0,
     STUN_ERRATTR_REASON, false},
    {"a reason of 256 bytes", Msg(STUN_BINDING_ERROR_RESPONSE, ErrorCode(256)), STUN_ACCEPTED, 0,
     STUN_ERRATTR_REASON, false},
    {"UNKNOWN-ATTRIBUTES of 6 bytes", Msg(STUN_BINDING_ERROR_RESPONSE, Attr(STUN_ATTR_UNKNOWN_ATTRIBUTES,
     Bytes(6, 0))), STUN_ACCEPTED, 0, STUN_ERRATTR_UNKNOWN_MODULO, false},
    {"UNKNOWN-ATTRIBUTES listing 22 types", Msg(STUN_BINDING_ERROR_RESPONSE, Attr(STUN_ATTR_UNKNOWN_ATTRIBUTES,
     Bytes(44, 0))), STUN_ACCEPTED, 0, STUN_ERRATTR_UNKNOWN_COUNT, false},
    {"UNKNOWN-ATTRIBUTES listing 20 types", Msg(STUN_BINDING_ERROR_RESPONSE, Attr(STUN_ATTR_UNKNOWN_ATTRIBUTES,
     Bytes(40, 0))), STUN_ACCEPTED, 0, 0, false},
    {"a mandatory attribute in an error response", Msg(STUN_BINDING_ERROR_RESPONSE, Attr(0x0001, kAddr)),
     STUN_ACCEPTED, 0, STUN_ERRATTR_MANDATORY, false},
    {"an optional attribute ends an error response", Msg(STUN_BINDING_ERROR_RESPONSE, Cat({Attr(0x8022,
     Bytes(4, 0)), ErrorCode(4)})), STUN_ACCEPTED, 0, STUN_ERRATTR_OPTIONAL, false},
};

TEST(StunMessage, TableOfGoodAndBadMessages) {
  // Faults are logged under their category; with logging off nothing is written.
  testing::internal::CaptureStderr();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Exactly as long as the message, so a read past its end is caught by the sanitizers.
    std::vector<uint8_t> exact(c.bytes);
    StunMessage m;
    EXPECT_EQ(parse_stun_msg(exact.data(), static_cast<int>(exact.size()), &m), c.result);
    EXPECT_EQ(m.headerError, c.headerError);
    EXPECT_EQ(m.attrError, c.attrError);
    EXPECT_EQ(m.mapped.present, c.mapped);
    if (c.mapped) {
      EXPECT_EQ(m.mapped.port, 3478);
      EXPECT_EQ(m.mapped.ip, 0xC6336407u);
    }
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Where the mapped address comes from, whatever the order of the attributes.
struct MappedCase {
  const char* name;
  Bytes body;
  uint32_t ip;  // 0: none
  uint16_t port;
};
const MappedCase kMappedCases[] = {
    {"MAPPED-ADDRESS alone", Mapped(), 0xC6336407u, 3478},
    {"XOR-MAPPED-ADDRESS alone", Attr(STUN_ATTR_XOR_MAPPED_ADDRESS, kXorAddr), 0xC6336409u, 4000},
    {"the older XOR-MAPPED-ADDRESS type", Attr(STUN_ATTR_XOR_MAPPED_OLD, kXorAddr), 0xC6336409u, 4000},
    {"MAPPED-ADDRESS, then another XOR address", Cat({Mapped(), Attr(STUN_ATTR_XOR_MAPPED_ADDRESS, kXorAddr)}),
     0xC6336407u, 3478},
    {"another XOR address, then MAPPED-ADDRESS", Cat({Attr(STUN_ATTR_XOR_MAPPED_ADDRESS, kXorAddr), Mapped()}),
     0xC6336407u, 3478},
    {"an unknown optional attribute, then XOR-MAPPED-ADDRESS", Cat({Attr(0x8055, Bytes(6, 'x')),
     Bytes(2, 0), Attr(STUN_ATTR_XOR_MAPPED_ADDRESS, kXorAddr)}), 0xC6336409u, 4000},
    {"neither", Attr(STUN_ATTR_SOURCE_ADDRESS, kAddr), 0, 0},
};

TEST(StunMessage, MappedAddressIsTheSameInEitherOrder) {
  for (const MappedCase& c : kMappedCases) {
    SCOPED_TRACE(c.name);
    const Bytes b = Msg(STUN_BINDING_RESPONSE, c.body);
    StunMessage m;
    ASSERT_EQ(parse_stun_msg(b.data(), static_cast<int>(b.size()), &m), STUN_ACCEPTED);
    EXPECT_EQ(m.attrError, STUN_ATTR_OK);
    const StunAddress* a = StunMappedAddress(m);
    if (c.ip == 0) {
      EXPECT_EQ(a, nullptr);
      continue;
    }
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->ip, c.ip);
    EXPECT_EQ(a->port, c.port);
  }
}

TEST(StunMessage, ErrorResponseKeepsCodeAndReason) {
  // Both attributes are known ones, because an optional attribute ends the parsing of an error
  // response. The body is 4 + 8 + 4 for ERROR-CODE and 4 + 4 for UNKNOWN-ATTRIBUTES, 24 bytes.
  const Bytes b = Msg(STUN_BINDING_ERROR_RESPONSE, Cat({ErrorCode(8), Attr(STUN_ATTR_UNKNOWN_ATTRIBUTES,
                                                                             {0x00, 0x06, 0x00, 0x07})}));
  StunMessage m;
  ASSERT_EQ(parse_stun_msg(b.data(), static_cast<int>(b.size()), &m), STUN_ACCEPTED);
  EXPECT_TRUE(m.error.present);
  EXPECT_EQ(m.error.errorClass, 4);
  EXPECT_EQ(m.error.number, 0x20);
  // The reason travels without a terminating zero, so its end comes from the attribute length: 12
  // bytes less the 4 of the code leave 8 characters, with nothing of the next attribute behind
  // them.
  EXPECT_EQ(std::string(m.error.reason), "rrrrrrrr");
  // Two bytes a type, so the 4-byte value lists two. This is an ASSERT because the lines below
  // index the list.
  ASSERT_EQ(m.unknownCount, 2);
  EXPECT_EQ(m.unknown[0], 6);
  EXPECT_EQ(m.unknown[1], 7);
}

}  // namespace

namespace {

// A Binding Response and a Binding Error Response as WriteStunMessage writes them.
StunMessage WrittenResponse() {
  StunMessage m{};
  m.type = STUN_BINDING_RESPONSE;
  for (int i = 0; i < STUN_TID_LEN; i++) m.tid[i] = static_cast<uint8_t>(0x30 + i);
  m.mapped = {true, 1, 40000, 0x7F000001};
  m.changed = {true, 1, 3479, 0x7F000003};
  m.xorMapped = {true, 1, 4000, 0xC6336409};
  return m;
}

StunMessage WrittenError() {
  StunMessage m{};
  m.type = STUN_BINDING_ERROR_RESPONSE;
  m.error.present = true;
  m.error.errorClass = 4;
  m.error.number = 0x20;
  m.error.reasonLen = 8;
  memcpy(m.error.reason, "Unauthd!", 8);
  m.unknownCount = 2;
  m.unknown[0] = 0x0006;
  m.unknown[1] = 0x0007;
  return m;
}

Bytes Written(const StunMessage& m) {
  Bytes b(STUN_RX_BUF);
  ByteWriter w(b.data(), b.size());
  EXPECT_TRUE(WriteStunMessage(w, m));
  b.resize(w.Offset());
  return b;
}

TEST(StunMessage, WrittenMessagesReadBackTheSame) {
  const StunMessage response = WrittenResponse();
  const Bytes r = Written(response);
  EXPECT_EQ(r.size(), 20u + 3 * 12);
  StunMessage m;
  ASSERT_EQ(parse_stun_msg(r.data(), static_cast<int>(r.size()), &m), STUN_ACCEPTED);
  EXPECT_EQ(m.attrError, STUN_ATTR_OK);
  EXPECT_EQ(memcmp(m.tid, response.tid, STUN_TID_LEN), 0);
  for (auto field : {&StunMessage::mapped, &StunMessage::changed, &StunMessage::xorMapped, &StunMessage::source}) {
    EXPECT_EQ((m.*field).present, (response.*field).present);
    EXPECT_EQ((m.*field).port, (response.*field).port);
    EXPECT_EQ((m.*field).ip, (response.*field).ip);
  }

  const Bytes e = Written(WrittenError());
  ASSERT_EQ(parse_stun_msg(e.data(), static_cast<int>(e.size()), &m), STUN_ACCEPTED);
  EXPECT_EQ(m.attrError, STUN_ATTR_OK);
  EXPECT_EQ(m.error.errorClass, 4);
  EXPECT_EQ(m.error.number, 0x20);
  EXPECT_EQ(std::string(m.error.reason), "Unauthd!");
  ASSERT_EQ(m.unknownCount, 2);
  EXPECT_EQ(m.unknown[1], 7);

  uint8_t small[STUN_HEADER_LEN + 11];  // the header and less than one address
  ByteWriter w(small, sizeof(small));
  EXPECT_FALSE(WriteStunMessage(w, response));
}

// Cut short: below the header, against the header's own length, and with the length
// made to match the cut, where the attribute it cuts is refused.
TEST(StunMessage, TruncationsOfAWrittenResponse) {
  const Bytes full = Written(WrittenResponse());
  struct Case {
    size_t keep;
    bool fixLength;  // the header's length says what was kept
    int result, headerError, attrError;
  } cases[] = {
      {0, false, STUN_REFUSED, STUN_HDR_SHORT, 0},
      {3, false, STUN_REFUSED, STUN_HDR_SHORT, 0},
      {19, false, STUN_REFUSED, STUN_HDR_SHORT, 0},
      {20, false, STUN_REFUSED, STUN_HDR_BAD_LENGTH, 0},
      {full.size() - 1, false, STUN_REFUSED, STUN_HDR_BAD_LENGTH, 0},
      {20, true, STUN_ACCEPTED, STUN_HDR_OK, STUN_ATTR_OK},
      {22, true, STUN_ACCEPTED, STUN_HDR_OK, STUN_ATTR_TOO_LONG},  // half an attribute header
      {24, true, STUN_ACCEPTED, STUN_HDR_OK, STUN_ATTR_TOO_LONG},  // header, no value
      {31, true, STUN_ACCEPTED, STUN_HDR_OK, STUN_ATTR_TOO_LONG},  // the value cut by one
      {32, true, STUN_ACCEPTED, STUN_HDR_OK, STUN_ATTR_OK},        // one whole attribute
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keep);
    Bytes b(full.begin(), full.begin() + static_cast<long>(c.keep));
    if (c.fixLength) b[3] = static_cast<uint8_t>(c.keep - 20);
    StunMessage m;
    EXPECT_EQ(parse_stun_msg(b.data(), static_cast<int>(b.size()), &m), c.result);
    EXPECT_EQ(m.headerError, c.headerError);
    EXPECT_EQ(m.attrError, c.attrError);
    if (c.keep == 32) {
      EXPECT_TRUE(m.mapped.present);
      EXPECT_FALSE(m.changed.present);
    }
  }
}

}  // namespace
