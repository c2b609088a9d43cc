// Decoding of viewer requests, the camera identifier's two forms and the settings record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/viewer_messages.h"
#include "viewer/frame.h"
#include "viewer/settings_record.h"

namespace {

using namespace support;

// The request record followed by guard bytes, so a write past the record shows.
struct GuardedRequest {
  // The record comes first and the guard straight after it, so a store that runs off the record's
  // end changes guard bytes instead of unrelated stack memory.
  ViewerRequest req;
  // One variable carries at most 255 value bytes, so a single value written beyond the record
  // still lands inside these 512 bytes.
  uint8_t guard[512];
};
// The value differs from the 0xEE prefill and from the 0xAA that the long-value tests send, so
// neither can pass for an untouched guard.
constexpr uint8_t GUARD = 0x5C;

// Parses from a heap copy of exactly the datagram's size, so that a read past the
// datagram is caught by the address sanitizer.
int Parse(const Bytes& d, GuardedRequest* g) {
  // The guard is refilled on each call, which lets a test parse several datagrams into the same
  // GuardedRequest.
  memset(g->guard, GUARD, sizeof(g->guard));
  memset(&g->req, 0xEE, sizeof(g->req));  // the decoder must clear it
  std::unique_ptr<uint8_t[]> copy(new uint8_t[d.size() ? d.size() : 1]);
  // An empty vector may hand out a null pointer, which memcpy must not be given even for zero
  // bytes, so the copy is skipped.
  if (!d.empty()) memcpy(copy.get(), d.data(), d.size());
  return ParseRxInternalMsg(&g->req, copy.get(), static_cast<int>(d.size()));
}

// Holds only after Parse has filled the guard; one changed byte among the 512 is enough to return
// false.
bool GuardIntact(const GuardedRequest& g) {
  for (uint8_t b : g.guard)
    if (b != GUARD) return false;
  return true;
}

// ---------------------------------------------------------------------------------------
// Header checks and the end of the variable list.

struct HeaderCase {
  // The name also becomes the test's name in the generated suite, so it must be unique in its
  // table and made of letters and digits.
  const char* name;
  Bytes datagram;
  // In the table below, -1 goes with a datagram or length field that is too small, -2 with the
  // magic, -3 with the version and -5 with the list of variables.
  int rv;
  uint8_t type;  // stored type when rv is 0
};

// GoogleTest finds PrintTo through the namespace of its argument, so it has to stay beside the
// struct. With it a failure shows the case's name instead of a dump of the object's bytes.
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class HeaderCheck : public ::testing::TestWithParam<HeaderCase> {};

// Uses EXPECT throughout, so a wrong return code does not hide a damaged guard or a record that
// was left uncleared.
TEST_P(HeaderCheck, DecodesOrRefuses) {
  const HeaderCase& c = GetParam();
  GuardedRequest g;
  EXPECT_EQ(Parse(c.datagram, &g), c.rv) << Hex(c.datagram.data(), c.datagram.size());
  EXPECT_TRUE(GuardIntact(g));
  if (c.rv == 0) {
    // The type is compared on success only; the 0 in the refused rows is a filler.
    EXPECT_EQ(g.req.type, c.type);
  }
  // A header that is refused leaves the record cleared (bad variables may have stored some).
  if (c.rv != 0 && c.rv != -5) {
    // Parse filled the record with 0xEE beforehand, so finding zeros shows that the decoder
    // cleared it before it refused the header.
    ViewerRequest zero{};
    EXPECT_EQ(memcmp(&g.req, &zero, sizeof(zero)), 0) << "a refused request is left cleared";
  }
}

// Bytes 0 and 1 are the magic, 2 and 3 the length with its high byte first, 4 the version and 5
// the type. The length counts what follows byte 3: EmptyRequest has nine bytes and length 5.
// Taking off version and type gives the end of the variables, so length 7 puts it at 5. With
// length 5 and 0xFE at byte 6, types 0xF0 and 0xF3 pass without the magic or version being right;
// type 0x09 does not.
INSTANTIATE_TEST_SUITE_P(
    ViewerFrame, HeaderCheck,
    ::testing::Values(
        HeaderCase{"EmptyDatagram", {}, -1, 0},
        HeaderCase{"ThreeBytes", {0xA0, 0x0A, 0x00}, -1, 0},
        HeaderCase{"LengthFour", {0xA0, 0x0A, 0x00, 0x04, 0x01, 0x03, 0xFE, 0x01}, -1, 0},
        HeaderCase{"LengthZero", {0xA0, 0x0A, 0x00, 0x00, 0x01, 0x03, 0xFE, 0x01, 0x00}, -1, 0},
        HeaderCase{"BadMagic", {0xA0, 0x0B, 0x00, 0x05, 0x01, 0x03, 0xFE, 0x01, 0x00}, -2, 0},
        HeaderCase{"BadFirstMagicByte", {0xA1, 0x0A, 0x00, 0x05, 0x01, 0x03, 0xFE, 0x01, 0x00}, -2, 0},
        HeaderCase{"BadVersion", {0xA0, 0x0A, 0x00, 0x05, 0x02, 0x03, 0xFE, 0x01, 0x00}, -3, 0},
        HeaderCase{"VersionZero", {0xA0, 0x0A, 0x00, 0x05, 0x00, 0x03, 0xFE, 0x01, 0x00}, -3, 0},
        HeaderCase{"HeaderWithoutVariables", {0xA0, 0x0A, 0x00, 0x05, 0x01, 0x03}, -5, 0},
        HeaderCase{"ExitMessage", {0xA0, 0x0A, 0x00, 0x05, 0x01, 0xF0, 0xFE, 0x01, 0x00}, 0, 0xF0},
        HeaderCase{"ShortExitWithWrongMagicAndVersion", {0x12, 0x34, 0x00, 0x05, 0x07, 0xF0, 0xFE}, 0, 0xF0},
        HeaderCase{"ShortIgnoredWithWrongMagic", {0x00, 0x00, 0x00, 0x05, 0x00, 0xF3, 0xFE, 0x01, 0x00}, 0, 0xF3},
        HeaderCase{"ShortExitNeedsTheEndMarker", {0x12, 0x34, 0x00, 0x05, 0x01, 0xF0, 0x01, 0x01, 0x00}, -2, 0},
        HeaderCase{"OtherShortTypeNeedsTheMagic", {0x12, 0x34, 0x00, 0x05, 0x01, 0x09, 0xFE, 0x01, 0x00}, -2, 0},
        HeaderCase{"EmptyRequest", {0xA0, 0x0A, 0x00, 0x05, 0x01, 0x03, 0xFE, 0x01, 0x00}, 0, 0x03},
        // Length 6 leaves one byte after the variable: a lone end marker still ends the list.
        HeaderCase{"EndMarkerAloneWithoutItsValue", {0xA0, 0x0A, 0x00, 0x06, 0x01, 0x09, 0x01, 0x01, 0x02, 0xFE}, 0, 0x09},
        // Length 7: the variables end at 5; the second variable ends at 6 and no end
        // marker follows it.
        HeaderCase{"VariablesPastTheLength",
                   {0xA0, 0x0A, 0x00, 0x07, 0x01, 0x03, 0x01, 0x01, 0x02, 0x14, 0x01, 0x01, 0x15, 0x01, 0x01, 0xFE,
                    0x01, 0x00},
                   -5, 0},
        // Length 6: the variables end at 4; the first variable already ends at 5.
        HeaderCase{"VariableEndsBeyondTheLength",
                   {0xA0, 0x0A, 0x00, 0x06, 0x01, 0x03, 0x01, 0x03, 0x02, 0x00, 0x00, 0x14, 0x01, 0x01, 0xFE, 0x01, 0x00},
                   -5, 0},
        HeaderCase{"LengthLargerThanTheDatagram", {0xA0, 0x0A, 0x00, 0x40, 0x01, 0x03, 0x01, 0x01, 0x02}, -5, 0},
        HeaderCase{"ValueRunsPastTheDatagram", {0xA0, 0x0A, 0x00, 0x20, 0x01, 0x03, 0x03, 0x14, 'a', 'b'}, -5, 0},
        HeaderCase{"VariableHeaderCutByTheDatagram", {0xA0, 0x0A, 0x00, 0x20, 0x01, 0x03, 0x01, 0x01, 0x02, 0x03}, -5, 0}),
    [](const ::testing::TestParamInfo<HeaderCase>& i) { return std::string(i.param.name); });

TEST(ViewerFrame, AVariableWithoutEndMarkerThatEndsOnTheLengthSucceeds) {
  // The last argument leaves out the end marker. Two variables of three bytes each finish at 6,
  // which is where the length says the list ends, so decoding succeeds without a marker. The
  // VariablesPastTheLength row above is the counterpart that overshoots and gets -5.
  Bytes d = Frame(0x03, Cat({Var(1, {0x01}), Var(20, {0x01})}), false);
  GuardedRequest g;
  ASSERT_EQ(Parse(d, &g), 0);
  EXPECT_EQ(g.req.windowNo, 1);
  EXPECT_EQ(g.req.byte20, 1);
}

TEST(ViewerFrame, AnEndMarkerRightAfterAVariableEndsDecodingEvenBeforeTheLength) {
  // The length says more follows, but the end marker stops decoding first.
  Bytes d = Frame(0x03, Cat({Var(1, {0x01}), {0xFE, 0x01, 0x00}, Var(20, {0x01})}));
  // The marker placed by hand sits between the two variables, so variable 20 is well formed and
  // within the length. Only the early stop can keep byte20 at 0.
  GuardedRequest g;
  ASSERT_EQ(Parse(d, &g), 0);
  EXPECT_EQ(g.req.windowNo, 1);
  EXPECT_EQ(g.req.byte20, 0) << "nothing after the end marker is stored";
}

TEST(ViewerFrame, FetchVariableNeverReadsPastTheBytesItIsGiven) {
  // A variable header cut after its identifier, and one whose value is cut, in exactly
  // sized buffers: both are refused without a read beyond them.
  std::unique_ptr<uint8_t[]> one(new uint8_t[1]{0x03});
  ViewerRequest req{};
  // The last argument is the buffer's real size, while the 20 before it is larger than either
  // buffer. The refusal therefore has to come from the real size.
  EXPECT_EQ(FetchVariable(0x03, &req, one.get(), 20, 1), -1);
  // The header announces 0x10, that is 16 value bytes, but only two follow.
  std::unique_ptr<uint8_t[]> cut(new uint8_t[4]{0x03, 0x10, 'a', 'b'});
  EXPECT_EQ(FetchVariable(0x03, &req, cut.get(), 20, 4), -1);
  // Two characters were available, yet none may be stored: the value's length is checked before
  // anything is copied.
  EXPECT_EQ(req.ipc_passwd[0], 0) << "a cut variable is not stored";
}

// ---------------------------------------------------------------------------------------
// Each variable lands in its own field and nowhere else.

struct FieldCase {
  const char* name;
  uint8_t type;
  // Holds only the encoded variables; the test wraps them with Frame, which adds the header and
  // the end marker.
  Bytes vars;
  std::function<void(ViewerRequest&)> expect;  // applied to a cleared record
};

void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.name; }

class FieldCheck : public ::testing::TestWithParam<FieldCase> {};

// Builds the complete record that should result and compares it byte by byte with the decoded one.
// A value stored in a wrong field fails here even if the right field is correct as well.
TEST_P(FieldCheck, StoresOnlyTheVariablesField) {
  const FieldCase& c = GetParam();
  Bytes d = Frame(c.type, c.vars);
  GuardedRequest g;
  // This is an ASSERT because a refused request leaves nothing worth comparing.
  ASSERT_EQ(Parse(d, &g), 0) << Hex(d.data(), d.size());
  ViewerRequest want{};
  // The type comes from the header, not from a variable, so it is set here for all cases and the
  // lambdas leave it alone.
  want.type = c.type;
  c.expect(want);
  // A loop instead of one memcmp, so that the failure message gives the offset of the first
  // differing byte.
  for (size_t i = 0; i < sizeof(want); i++) {
    ASSERT_EQ(reinterpret_cast<uint8_t*>(&g.req)[i], reinterpret_cast<uint8_t*>(&want)[i])
        << "record byte " << i << " differs";
  }
  EXPECT_TRUE(GuardIntact(g));
}

// Thirteen characters, one more than the twelve that are kept of a camera identifier.
const std::string k13 = "0010020030045";
// Sixty characters exceed the largest capacity checked with it, which is 40.
const std::string k60(60, 'x');

// Each lambda changes only what its variables should change, starting from zeros.
// Value5OfLengthOneTakesTheNextByte encodes 05 01 12 and is followed by the marker FE, so the two
// bytes read are 12 FE and value5 becomes 0x12FE. The marker is still recognised afterwards,
// because the position advances by the stated length of one.
INSTANTIATE_TEST_SUITE_P(
    ViewerFrame, FieldCheck,
    ::testing::Values(
        FieldCase{"Window", 3, Var(1, {0x01}), [](ViewerRequest& r) { r.windowNo = 1; }},
        FieldCase{"CameraIdText", 3, TextVar(2, "001002003"),
                  [](ViewerRequest& r) { memcpy(r.ipc_id, "001002003", 9); }},
        FieldCase{"CameraIdCutToTwelve", 3, TextVar(2, k13),
                  [](ViewerRequest& r) { memcpy(r.ipc_id, k13.data(), 12); }},
        FieldCase{"CameraIdNotStoredForType19", 19, TextVar(2, "001002003"), [](ViewerRequest&) {}},
        FieldCase{"TextStopsAtAZeroByte", 3, Var(3, {'a', 'b', 0, 'c', 'd'}),
                  [](ViewerRequest& r) { memcpy(r.ipc_passwd, "ab", 2); }},
        FieldCase{"PasswordCutToTwenty", 3, TextVar(3, k60),
                  [](ViewerRequest& r) { memcpy(r.ipc_passwd, k60.data(), 20); }},
        FieldCase{"Value4MostSignificantFirst", 51, Var(4, {0x12, 0x34}), [](ViewerRequest& r) { r.value4 = 0x1234; }},
        FieldCase{"Value5MostSignificantFirst", 51, Var(5, {0xAB, 0xCD}), [](ViewerRequest& r) { r.value5 = 0xABCD; }},
        // A 16-bit variable takes two bytes whatever its length says: here the end marker.
        FieldCase{"Value5OfLengthOneTakesTheNextByte", 51, Var(5, {0x12}), [](ViewerRequest& r) { r.value5 = 0x12FE; }},
        FieldCase{"Value4OfLengthThreeTakesTheFirstTwo", 51, Var(4, {0x01, 0x02, 0x03}),
                  [](ViewerRequest& r) { r.value4 = 0x0102; }},
        FieldCase{"Value6And7", 51, Cat({Var(6, {0x02}), Var(7, {0x09})}),
                  [](ViewerRequest& r) { r.value6 = 2; r.value7 = 9; }},
        FieldCase{"Raw8AtTheStart", 3, Var(8, {1, 2, 3}), [](ViewerRequest& r) { r.raw[0] = 1; r.raw[1] = 2; r.raw[2] = 3; }},
        FieldCase{"Raw13FromTheThirdByte", 1, Var(13, {0x17, 0x96}),
                  [](ViewerRequest& r) { r.raw[2] = 0x17; r.raw[3] = 0x96; }},
        FieldCase{"Raw11FromTheFifthByte", 3, Var(11, {7, 8}), [](ViewerRequest& r) { r.raw[4] = 7; r.raw[5] = 8; }},
        FieldCase{"Raw13RunsOnIntoText14", 3, Var(13, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}),
                  [](ViewerRequest& r) {
                    // Variable 13 starts at raw[2], so its first ten bytes fill raw[2] to raw[11],
                    // the end of that array.
                    for (int k = 0; k < 10; k++) r.raw[2 + k] = static_cast<uint8_t>(k + 1);
                    // The remaining bytes 11, 12 and 13 spill into text14. This relies on text14
                    // directly following raw in the struct, so moving either field or putting one
                    // between them changes the result.
                    r.text14[0] = 11; r.text14[1] = 12; r.text14[2] = 13;
                  }},
        FieldCase{"Texts14And15", 51, Cat({TextVar(14, "fourteen"), TextVar(15, "fifteen")}),
                  [](ViewerRequest& r) { memcpy(r.text14, "fourteen", 8); memcpy(r.text15, "fifteen", 7); }},
        FieldCase{"Bytes18To20", 51, Cat({Var(18, {0x18}), Var(19, {0x19}), Var(20, {0x01})}),
                  [](ViewerRequest& r) { r.byte18 = 0x18; r.byte19 = 0x19; r.byte20 = 1; }},
        FieldCase{"Bytes22To25", 3, Cat({Var(22, {22}), Var(23, {23}), Var(24, {24}), Var(25, {25})}),
                  [](ViewerRequest& r) { r.byte22 = 22; r.byte23 = 23; r.byte24 = 24; r.byte25 = 25; }},
        FieldCase{"Texts26To29CutToTheirCapacities", 3,
                  Cat({TextVar(26, k60), TextVar(27, k60), TextVar(28, k60), TextVar(29, k60)}),
                  [](ViewerRequest& r) {
                    // All four variables carry the same 60 characters, and the amounts kept are
                    // 40, 20, 20 and 40. A capacity swapped between two neighbours would show as a
                    // difference.
                    memcpy(r.text26, k60.data(), 40);
                    memcpy(r.text27, k60.data(), 20);
                    memcpy(r.text28, k60.data(), 20);
                    memcpy(r.text29, k60.data(), 40);
                  }},
        FieldCase{"Bytes35To37And41To44", 32,
                  Cat({Var(35, {35}), Var(36, {36}), Var(37, {37}), Var(41, {41}), Var(42, {42}), Var(43, {43}),
                       Var(44, {44})}),
                  [](ViewerRequest& r) {
                    r.byte35 = 35; r.byte36 = 36; r.byte37 = 37;
                    r.byte41 = 41; r.byte42 = 42; r.byte43 = 43; r.byte44 = 44;
                  }},
        FieldCase{"Bytes50And65", 32, Cat({Var(50, {0x50}), Var(57, {0x57}), Var(65, {0x65})}),
                  [](ViewerRequest& r) { r.bytes50to65[0] = 0x50; r.bytes50to65[7] = 0x57; r.bytes50to65[15] = 0x65; }},
        FieldCase{"Byte69", 51, Var(69, {0x69}), [](ViewerRequest& r) { r.byte69 = 0x69; }},
        FieldCase{"AuthValueCutToSixteen", 0xC0, TextVar(0xC0, "0123456789abcdefXYZ"),
                  [](ViewerRequest& r) { memcpy(r.authValue, "0123456789abcdef", 16); }},
        FieldCase{"TextsC1ToC3", 0xC0, Cat({TextVar(0xC1, "c1"), TextVar(0xC2, "c2"), TextVar(0xC3, "c3")}),
                  [](ViewerRequest& r) {
                    memcpy(r.textC1, "c1", 2); memcpy(r.textC2, "c2", 2); memcpy(r.textC3, "c3", 2);
                  }},
        FieldCase{"UnknownVariableBetweenTwoKnownIsSkipped", 3,
                  Cat({Var(1, {0x01}), Var(0x80, {9, 9, 9, 9}), Var(20, {0x01})}),
                  [](ViewerRequest& r) { r.windowNo = 1; r.byte20 = 1; }},
        FieldCase{"UnlistedNumbersInsideTheRangesAreSkipped", 3,
                  Cat({Var(21, {1}), Var(38, {1}), Var(45, {1}), Var(66, {1}), Var(70, {1}), Var(0xC4, {1})}),
                  [](ViewerRequest&) {}},
        FieldCase{"ALaterVariableOverwritesAnEarlierOne", 3, Cat({Var(1, {0x00}), Var(1, {0x01})}),
                  [](ViewerRequest& r) { r.windowNo = 1; }},
        FieldCase{"PlayRequest", 3,
                  Cat({Var(1, {0x00}), TextVar(2, "001002003"), TextVar(3, "secret"), Var(20, {0x01})}),
                  [](ViewerRequest& r) {
                    // Variable 1 carries 0 here, which equals the cleared value, so windowNo needs
                    // no line of its own.
                    memcpy(r.ipc_id, "001002003", 9);
                    memcpy(r.ipc_passwd, "secret", 6);
                    r.byte20 = 1;
                  }}),
    [](const ::testing::TestParamInfo<FieldCase>& i) { return std::string(i.param.name); });

TEST(ViewerFrame, TheViewerPortOfAHelloIsMostSignificantByteFirst) {
  GuardedRequest g;
  ASSERT_EQ(Parse(Frame(1, Var(13, {0x17, 0x96})), &g), 0);
  // The bytes 0x17 and 0x96 give 0x17 * 256 + 0x96 = 5888 + 150 = 6038.
  EXPECT_EQ(ViewerPortOf(&g.req), 6038);
  // Parse overwrites the record with 0xEE first, so the port of 0 comes from the decoder's
  // clearing and not from a record that happened to be empty.
  ASSERT_EQ(Parse(Frame(1, {}), &g), 0);
  EXPECT_EQ(ViewerPortOf(&g.req), 0) << "absent";
  EXPECT_EQ(ViewerPortOf(nullptr), 0);
}

// Every identifier with the longest value a variable can carry: texts stop at their
// capacity, raw values stop at the end of the record, nothing is written past it.
TEST(ViewerFrame, LongestValueOfEveryIdentifierStaysInsideTheRecord) {
  for (int id = 0; id < 256; id++) {
    // 0xFE is the end marker and not a variable, so it cannot carry a long value.
    if (id == 0xFE) continue;
    GuardedRequest g;
    // 255 is the largest value the single length byte can state. Identifiers the decoder does not
    // know take part too and must be skipped without an error.
    Bytes d = Frame(3, Var(static_cast<uint8_t>(id), Bytes(255, 0xAA)));
    ASSERT_EQ(Parse(d, &g), 0) << "identifier " << id;
    EXPECT_TRUE(GuardIntact(g)) << "identifier " << id;
    // Past the last text field and past variable 11 (raw area's fifth byte, 255 bytes).
    const size_t reach = std::max(offsetof(ViewerRequest, textC3) + 20, offsetof(ViewerRequest, raw) + 4 + 255);
    const uint8_t* rec = reinterpret_cast<const uint8_t*>(&g.req);
    // Variables 8 and 13 start at raw[0] and raw[2], so variable 11, starting at raw[4], reaches
    // furthest among the raw ones. Whatever lies beyond that point must still be zero.
    for (size_t k = reach; k < sizeof(ViewerRequest); k++)
      ASSERT_EQ(rec[k], 0) << "identifier " << id << " wrote record byte " << k;
  }
}

TEST(ViewerFrame, RawValuesRunOnUpToButNotPastTheRecord) {
  GuardedRequest g;
  ASSERT_EQ(Parse(Frame(3, Var(11, Bytes(255, 0xAA))), &g), 0);
  const uint8_t* rec = reinterpret_cast<const uint8_t*>(&g.req);
  const size_t start = offsetof(ViewerRequest, raw) + 4;
  // All 255 bytes are expected, although raw itself ends long before that: the value runs on over
  // the fields behind it.
  for (size_t k = 0; k < 255; k++) ASSERT_EQ(rec[start + k], 0xAA) << "record byte " << start + k;
  // A zero here, where the guard would read 0x5C, also shows that the record is longer than the
  // longest raw value.
  EXPECT_EQ(rec[start + 255], 0);
}

// ---------------------------------------------------------------------------------------
// The camera identifier.

struct TextToBytesCase {
  const char* name;
  const char* text;  // read as 12 bytes, zero-padded, like the request field
  // Each expected byte is the number in a group of three characters minus one, reduced to eight
  // bits.
  uint8_t id[3];
};

void PrintTo(const TextToBytesCase& c, std::ostream* os) { *os << c.name; }

class TextToBytes : public ::testing::TestWithParam<TextToBytesCase> {};

TEST_P(TextToBytes, ConvertsToThreeBytes) {
  const TextToBytesCase& c = GetParam();
  // Twelve bytes with no room for a terminator, so a text of full length reaches the conversion
  // unterminated.
  char field[12] = {};
  memcpy(field, c.text, std::min(strlen(c.text), sizeof(field)));
  // The fourth byte is a sentinel behind the three that the conversion may write.
  uint8_t out[4] = {0, 0, 0, 0x77};
  // The last argument picks the direction: 1 turns text into bytes, 0 turns bytes into text.
  EXPECT_EQ(ConvertIPCID(field, out, 1), 0);
  EXPECT_EQ(Hex(out, 3), Hex(c.id, 3));
  EXPECT_EQ(out[3], 0x77) << "only three bytes are written";
}

// "001002256" gives 1-1, 2-1 and 256-1, so 00 01 FF. A group of 000 becomes -1 and wraps to FF,
// and 257 becomes 256 and wraps to 00. "0011" splits into "001", "1" and an empty group, which
// count as 1, 1 and 0 and give 00 00 FF.
INSTANTIATE_TEST_SUITE_P(
    ViewerCameraId, TextToBytes,
    ::testing::Values(TextToBytesCase{"Plain", "001002003", {0x00, 0x01, 0x02}},
                      TextToBytesCase{"Top", "001002256", {0x00, 0x01, 0xFF}},
                      TextToBytesCase{"ZeroGroupWrapsToFF", "000000000", {0xFF, 0xFF, 0xFF}},
                      TextToBytesCase{"TwoFiftySevenWrapsToZero", "257100256", {0x00, 0x63, 0xFF}},
                      TextToBytesCase{"OnlyNineCharactersAreRead", "001002003999", {0x00, 0x01, 0x02}},
                      TextToBytesCase{"LeadingDigitsOnly", "1x2003004", {0x00, 0x02, 0x03}},
                      TextToBytesCase{"NoDigitsIsZero", "abc003004", {0xFF, 0x02, 0x03}},
                      TextToBytesCase{"ShortTextEndsAtItsTerminator", "0011", {0x00, 0x00, 0xFF}},
                      TextToBytesCase{"EmptyText", "", {0xFF, 0xFF, 0xFF}}),
    [](const ::testing::TestParamInfo<TextToBytesCase>& i) { return std::string(i.param.name); });

TEST(ViewerCameraId, BytesBecomeNineDigitsAndATerminator) {
  const uint8_t id[3] = {0x00, 0x01, 0xFF};
  char out[12];
  // The filler is not zero, so both a missing terminator and a write beyond the tenth byte become
  // visible.
  memset(out, 'Z', sizeof(out));
  EXPECT_EQ(ConvertIPCID(id, out, 0), 0);
  // Each byte is raised by one and printed with three digits: 0x00 gives 001, 0x01 gives 002 and
  // 0xFF gives 256.
  EXPECT_EQ(std::string(out), "001002256");
  EXPECT_EQ(out[10], 'Z') << "exactly ten bytes are written";
}

TEST(ViewerCameraId, EveryByteValueSurvivesTheRoundTrip) {
  for (int v = 0; v < 256; v++) {
    // Over the loop each of the three expressions takes all 256 values, so every position in the
    // identifier is tested with every byte. For v = 0 the bytes are 0, 255 and 90, and the text is
    // "001256091".
    const uint8_t id[3] = {static_cast<uint8_t>(v), static_cast<uint8_t>(255 - v), static_cast<uint8_t>(v ^ 0x5A)};
    // Exactly nine digits and the terminator, so the text form has no spare room here.
    char text[10];
    uint8_t back[3] = {};
    ConvertIPCID(id, text, 0);
    ConvertIPCID(text, back, 1);
    ASSERT_EQ(Hex(back, 3), Hex(id, 3)) << "via " << text;
  }
}

TEST(ViewerCameraId, ThePlayRequestsTextGivesTheCameraBytes) {
  GuardedRequest g;
  // Joins the two steps the other tests check separately: the decoder's ipc_id field goes straight
  // into the conversion, with no terminator added in between.
  ASSERT_EQ(Parse(Frame(3, Cat({Var(1, {0}), TextVar(2, "001002003")})), &g), 0);
  uint8_t cam[3];
  ConvertIPCID(g.req.ipc_id, cam, 1);
  EXPECT_EQ(Hex(cam, 3), "00 01 02");
}

// ---------------------------------------------------------------------------------------
// The settings record of a settings write.

TEST(ViewerSettingsRecord, IsFilledFromTheDecodedWriteRequest) {
  // The variables arrive in the order 7, 6, 4, 5, which is not the order of the record. The
  // position in the record must therefore follow from the identifier and not from the sequence.
  Bytes vars = Cat({Var(7, {0x03}), Var(6, {0x02}), Var(4, {0x01, 0x40}), Var(5, {0x00, 0xF0}),
                    TextVar(14, "name"), TextVar(15, "0123456789ABCDEFGHIJKL"), Var(18, {0x12}),
                    Var(19, {0x13}), Var(69, {0x45})});
  GuardedRequest g;
  ASSERT_EQ(Parse(Frame(51, vars), &g), 0);
  uint8_t rec[SETTINGS_RECORD_SIZE + 8] = {};
  // Eight guard bytes behind the record catch a fill that runs over its end.
  memset(rec + SETTINGS_RECORD_SIZE, 0x5C, 8);
  FillSettingsRecord(rec, &g.req);

  uint8_t want[SETTINGS_RECORD_SIZE] = {};
  // Byte 0 is a fixed 1; no variable of the request supplies it.
  want[0] = 1;
  want[1] = 0x03;
  // The rate is looked up, not copied: variable 6 holds index 2, which stands for 128. The bytes
  // 01 40 of variable 4 were decoded to 0x0140 and are stored here in the machine's own byte
  // order, hence the memcpy of whole integers.
  uint16_t rate = 128, v4 = 0x0140, v5 = 0x00F0;  // 16-bit values in host order
  memcpy(want + 2, &rate, 2);
  memcpy(want + 4, &v4, 2);
  memcpy(want + 6, &v5, 2);
  memcpy(want + 8, "name", 4);
  // The request carries 22 characters, but the field at 28 takes 20, so K and L are dropped.
  memcpy(want + 28, "0123456789ABCDEFGHIJ", 20);
  want[68] = 0x12;
  want[69] = 0x13;
  want[84] = 0x45;
  EXPECT_EQ(Hex(rec, SETTINGS_RECORD_SIZE), Hex(want, SETTINGS_RECORD_SIZE));
  for (int k = 0; k < 8; k++) EXPECT_EQ(rec[SETTINGS_RECORD_SIZE + k], 0x5C) << "written past the record";
}

// Indexes 0 to 4 select 32, 64, 128, 192 and 256. Index 5, the first one beyond them, and the
// largest byte value 255 are both tested and must give 0, not a value read from behind the table.
TEST(ViewerSettingsRecord, BitRateIndexOutsideTheFiveRatesGivesZero) {
  const struct {
    uint8_t index;
    uint16_t rate;
  } cases[] = {{0, 32}, {1, 64}, {2, 128}, {3, 192}, {4, 256}, {5, 0}, {11, 0}, {12, 0}, {255, 0}};
  for (const auto& c : cases) {
    ViewerRequest req{};
    // Sets the decoded field directly, so this test does not depend on the decoder.
    req.value6 = c.index;
    uint8_t rec[SETTINGS_RECORD_SIZE] = {};
    FillSettingsRecord(rec, &req);
    uint16_t got;
    // Copied instead of read through a cast, because a byte array guarantees no alignment for a
    // 16-bit value.
    memcpy(&got, rec + 2, 2);
    EXPECT_EQ(got, c.rate) << "index " << int(c.index);
  }
}

}  // namespace

namespace {

// A play request as the service's frame writer writes it.
Bytes WrittenPlay() {
  ViewerFrameWriter f(VTL_PLAY);
  f.Byte(VAR_WINDOW, 3);
  f.Text(VAR_CAM_ID, "001002003");
  f.Text(VAR_PASSWORD, "pw");
  f.U16(4, 0x3412);  // low byte first: reads back most significant first as 0x1234
  f.Byte(VAR_CONTROL_FLAG, 1);
  const int n = f.Finish();
  return Bytes(f.buf, f.buf + n);
}

TEST(ViewerFrameWriter, WrittenFramesReadBack) {
  const Bytes d = WrittenPlay();
  ASSERT_EQ(d.size(), 6u + 3 + 11 + 4 + 4 + 3 + 3);
  EXPECT_EQ((d[2] << 8) | d[3], static_cast<int>(d.size()) - 4);
  EXPECT_EQ(Hex(d.data() + d.size() - 3, 3), "FE 01 00");
  GuardedRequest g;
  ASSERT_EQ(Parse(d, &g), 0);
  EXPECT_EQ(g.req.type, VTL_PLAY);
  EXPECT_EQ(g.req.windowNo, 3);
  EXPECT_STREQ(g.req.ipc_id, "001002003");
  EXPECT_STREQ(g.req.ipc_passwd, "pw");
  EXPECT_EQ(g.req.value4, 0x1234);
  EXPECT_EQ(g.req.byte20, 1);

  // Variables that do not fit are left out; the frame stays whole and a smaller one
  // after them still goes in.
  ViewerFrameWriter full(VTL_PLAY);
  const std::string text(255, 't');
  for (int k = 0; k < 3; k++) full.Text(VAR_PASSWORD, text.c_str());
  full.Byte(VAR_WINDOW, 7);
  const int n = full.Finish();
  EXPECT_EQ(n, 6 + 257 + 3 + 3);  // one text of 512 bytes' room, the window, the end
  ASSERT_EQ(Parse(Bytes(full.buf, full.buf + n), &g), 0);
  EXPECT_EQ(g.req.windowNo, 7);
}

// Every cut of a written frame: refused as short, or with its variables running past
// the datagram, until the end marker's first byte is there.
TEST(ViewerFrameWriter, TruncationsOfAWrittenFrame) {
  const Bytes full = WrittenPlay();
  const size_t n = full.size();
  const struct {
    size_t keep;
    int result;
  } cases[] = {
      {0, -1}, {3, -1}, {4, -1}, {5, -1},  // no whole header
      {6, -5}, {8, -5}, {10, -5},          // the first variables, cut
      {n - 3, -5},                         // every variable, no end marker: short of the length
      {n - 2, 0}, {n, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keep);
    GuardedRequest g;
    EXPECT_EQ(Parse(Bytes(full.begin(), full.begin() + static_cast<long>(c.keep)), &g), c.result);
    EXPECT_TRUE(GuardIntact(g));
  }
}

}  // namespace

namespace {

SettingsRecord MarkedSettings() {
  SettingsRecord r{};
  r.kind = 1;
  r.value7 = 0x07;
  r.bitRate = 192;
  r.value4 = 0x0160;
  r.value5 = 0x0120;
  memcpy(r.text14, "name", 4);
  memcpy(r.text15, "0123456789ABCDEFGHIJ", 20);  // full: no terminator
  r.byte18 = 0x18;
  r.byte19 = 0x19;
  r.byte69 = 0x69;
  return r;
}

void ExpectSameValues(const SettingsPacket& p, const SettingsRecord& r) {
  EXPECT_EQ(p.value7, r.value7);
  EXPECT_EQ(p.bitRate, r.bitRate);
  EXPECT_EQ(p.value4, r.value4);
  EXPECT_EQ(p.value5, r.value5);
  EXPECT_EQ(p.byte18, r.byte18);
  EXPECT_EQ(p.byte19, r.byte19);
  EXPECT_EQ(p.byte69, r.byte69);
}

TEST(ViewerSettingsRecord, RecordAndPacketReadBackWhatWasWritten) {
  const SettingsRecord want = MarkedSettings();
  uint8_t rec[SETTINGS_RECORD_SIZE];
  ByteWriter w(rec, sizeof(rec));
  ASSERT_TRUE(WriteSettingsRecord(w, want));
  EXPECT_EQ(Hex(rec, 8), "01 07 C0 00 60 01 20 01");
  EXPECT_EQ(rec[68], 0x18);
  EXPECT_EQ(rec[84], 0x69);
  SettingsRecord got;
  ASSERT_TRUE(ReadSettingsRecord(rec, sizeof(rec), &got));
  EXPECT_EQ(memcmp(got.text15, want.text15, SETTINGS_TEXT_LEN), 0);
  EXPECT_EQ(got.byte69, 0x69);
  EXPECT_FALSE(ReadSettingsRecord(rec, SETTINGS_RECORD_SIZE - 1, &got));
  EXPECT_EQ(got.kind, 0) << "a short record reads as cleared";

  SettingsPacket p{};
  p.h = {0x5A, SETTINGS_PACKET_LEN, 4, GET_3GPP_SETTINGS_OK_OP, 1, IPC_MAGIC_ID};
  memcpy(p.vtlId, "\x11\x22\x33\x44", 4);
  memcpy(p.text14, want.text14, SETTINGS_TEXT_LEN);
  p.value7 = want.value7, p.bitRate = want.bitRate, p.value4 = want.value4, p.value5 = want.value5;
  p.byte18 = want.byte18, p.byte19 = want.byte19, p.byte69 = want.byte69;
  uint8_t pkt[SETTINGS_PACKET_LEN];
  ByteWriter pw(pkt, sizeof(pkt));
  ASSERT_TRUE(WriteSettingsPacket(pw, p, true));
  EXPECT_EQ(pw.Offset(), sizeof(pkt));
  EXPECT_EQ(Hex(pkt + 63, 10), "07 C0 00 60 01 20 01 18 19 69");
  SettingsPacket q;
  ASSERT_TRUE(ReadSettingsPacket(pkt, sizeof(pkt), &q));
  EXPECT_TRUE(q.hasValues);
  EXPECT_EQ(q.h.op, GET_3GPP_SETTINGS_OK_OP);
  EXPECT_EQ(Hex(q.vtlId, 4), "11 22 33 44");
  EXPECT_STREQ(std::string(q.text14, 4).c_str(), "name");
  ExpectSameValues(q, want);

  ByteWriter without(pkt, sizeof(pkt));
  ASSERT_TRUE(WriteSettingsPacket(without, p, false));
  for (int i = 63; i < SETTINGS_PACKET_LEN; i++) EXPECT_EQ(pkt[i], 0) << "a read carries no value at " << i;
  ByteWriter small(pkt, SETTINGS_PACKET_LEN - 1);
  EXPECT_FALSE(WriteSettingsPacket(small, p, true));
}

// An answer cut short: refused before the identity ends, without values before byte 72
// ends, and whole from there.
TEST(ViewerSettingsRecord, TruncationsOfAnAnswer) {
  SettingsPacket p{};
  p.h = {0, SETTINGS_PACKET_LEN, 4, GET_3GPP_SETTINGS_OK_OP, 1, IPC_MAGIC_ID};
  memcpy(p.vtlId, "\x11\x22\x33\x44", 4);
  p.value7 = 7, p.byte69 = 0x69;
  uint8_t pkt[SETTINGS_PACKET_LEN];
  ByteWriter w(pkt, sizeof(pkt));
  ASSERT_TRUE(WriteSettingsPacket(w, p, true));
  const struct {
    int keep;
    bool ok, values;
  } cases[] = {{0, false, false}, {6, false, false}, {12, false, false}, {13, true, false},
               {63, true, false}, {72, true, false}, {73, true, true},   {SETTINGS_PACKET_LEN, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keep);
    SettingsPacket q;
    EXPECT_EQ(ReadSettingsPacket(pkt, c.keep, &q), c.ok);
    EXPECT_EQ(q.hasValues, c.values);
    EXPECT_EQ(q.byte69, c.values ? 0x69 : 0);
    EXPECT_EQ(q.value7, c.values ? 7 : 0);
  }
  // Whatever its opcode says (36 moves a relay answer's identity), the identity is at 9.
  pkt[PKT_OP] = HTTP_TUNNEL_REP_OP;
  SettingsPacket q;
  EXPECT_TRUE(ReadSettingsPacket(pkt, 13, &q));
  EXPECT_EQ(Hex(q.vtlId, 4), "11 22 33 44");
}

}  // namespace
