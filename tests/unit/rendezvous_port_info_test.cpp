// The port-information body: a written request reads back field for field, and every
// cut short of the identity and trailer is refused.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "rendezvous/port_info.h"
#include "support/bytes.h"

namespace {

using support::Bytes;
using support::Hex;

PortInfo Marked() {
  PortInfo p{};
  p.h = {0x31, PORT_INFO_REQ_LEN, 7, PORT_INFO_REQ_OP, 1, P2PC_MAGIC_ID};
  p.camId[0] = 1, p.camId[1] = 2, p.camId[2] = 3;
  p.lanIp = htonl(0xC0A80005);
  p.lanPort = htons(40000);
  p.wanIp = htonl(0xC6336407);
  p.wanPort = htons(40001);
  p.natOrder = NAT_ORDER_ADJUSTABLE;
  p.portStep[0] = 0, p.portStep[1] = 1;
  for (int i = 0; i < 4; i++) p.vtlId[i] = static_cast<uint8_t>(0xA0 + i);
  p.functionVersion = P2PC_FUNCTION_VERSION;
  return p;
}

Bytes Written(const PortInfo& p) {
  Bytes b(PORT_INFO_REQ_LEN, 0xEE);
  ByteWriter w(b.data(), b.size());
  EXPECT_TRUE(WritePortInfo(w, p));
  EXPECT_EQ(w.Offset(), b.size());
  return b;
}

TEST(PortInfoRecord, WrittenRequestReadsBackAtItsOffsets) {
  const PortInfo want = Marked();
  const Bytes b = Written(want);
  EXPECT_EQ(Hex(&b[PI_CAM_ID], 3), "01 02 03");
  EXPECT_EQ(Hex(&b[PI_LAN_IP], 6), "C0 A8 00 05 9C 40");
  EXPECT_EQ(Hex(&b[PI_WAN_IP], 6), "C6 33 64 07 9C 41");
  EXPECT_EQ(b[PI_NAT_ORDER], NAT_ORDER_ADJUSTABLE);
  EXPECT_EQ(Hex(&b[PI_PORT_STEP], 2), "00 01");
  EXPECT_EQ(Hex(&b[PI_VTL_ID], 4), "A0 A1 A2 A3");
  EXPECT_EQ(b[PI_FUNCTION_VERSION], P2PC_FUNCTION_VERSION);
  for (int i : {21, 26, 34, 37, 39, 42, 43}) EXPECT_EQ(b[i], 0) << i;

  PortInfo got;
  ASSERT_TRUE(ReadPortInfo(b.data(), static_cast<int>(b.size()), &got));
  EXPECT_EQ(memcmp(&got.h, &want.h, sizeof(want.h)), 0);
  EXPECT_EQ(Hex(got.camId, 3), "01 02 03");
  EXPECT_EQ(got.lanIp, want.lanIp);
  EXPECT_EQ(got.lanPort, want.lanPort);
  EXPECT_EQ(got.wanIp, want.wanIp);
  EXPECT_EQ(got.wanPort, want.wanPort);
  EXPECT_EQ(got.natOrder, want.natOrder);
  EXPECT_EQ(Hex(got.portStep, 2), "00 01");
  EXPECT_EQ(Hex(got.vtlId, 4), "A0 A1 A2 A3");
  EXPECT_EQ(got.functionVersion, want.functionVersion);

  uint8_t small[PORT_INFO_REQ_LEN - 1];
  ByteWriter w(small, sizeof(small));
  EXPECT_FALSE(WritePortInfo(w, want));
}

TEST(PortInfoRecord, TruncationsOfAnAnswer) {
  const Bytes full = Written(Marked());
  const struct {
    int keep;
    bool ok;
    uint8_t functionVersion;
  } cases[] = {
      {0, false, 0},
      {PI_VTL_ID, false, 0},                       // no identity
      {PI_VTL_ID + 4, false, 0},                   // the identity, no trailer
      {PORT_INFO_RESP_MIN_LEN - 1, false, 0},      // half the trailer
      {PORT_INFO_RESP_MIN_LEN, true, 0},           // an answer: no function version
      {PI_FUNCTION_VERSION + 1, true, P2PC_FUNCTION_VERSION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keep);
    PortInfo p;
    memset(&p, 0xEE, sizeof(p));
    EXPECT_EQ(ReadPortInfo(full.data(), c.keep, &p), c.ok);
    EXPECT_EQ(p.functionVersion, c.functionVersion);
    EXPECT_EQ(p.vtlId[0], c.ok ? 0xA0 : 0) << "a refused body reads as zero";
  }
}

// A request filled in steps: each write puts its fields where the whole request has them
// and leaves every other byte as it was.
TEST(PortInfoRecord, FieldsWrittenInPlaceTouchNothingElse) {
  const Bytes whole = Written(Marked());
  const struct {
    const char* what;
    unsigned fields;
    int from, to;  // the bytes they cover
  } cases[] = {
      {"camera id", PI_FIELD_CAM_ID, PI_CAM_ID, PI_LAN_IP},
      {"LAN address and port", PI_FIELD_LAN, PI_LAN_IP, PI_WAN_IP},
      {"WAN address", PI_FIELD_WAN_IP, PI_WAN_IP, PI_WAN_PORT},
      {"WAN port", PI_FIELD_WAN_PORT, PI_WAN_PORT, PI_WAN_PORT + 2},
      {"NAT order", PI_FIELD_NAT_ORDER, PI_NAT_ORDER, PI_PORT_STEP},
      {"port step", PI_FIELD_PORT_STEP, PI_PORT_STEP, PI_VTL_ID},
      {"identity", PI_FIELD_VTL_ID, PI_VTL_ID, PI_VTL_ID + 4},
      {"function version", PI_FIELD_FUNCTION_VERSION, PI_FUNCTION_VERSION, PI_FUNCTION_VERSION + 1},
  };
  unsigned all = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes b(PORT_INFO_REQ_LEN, 0xEE);
    WritePortInfoFields(b.data(), Marked(), c.fields);
    for (int i = 0; i < PORT_INFO_REQ_LEN; i++)
      EXPECT_EQ(b[i], i >= c.from && i < c.to ? whole[i] : 0xEE) << i;
    all |= c.fields;
  }
  Bytes b = whole;
  std::fill(b.begin() + PI_CAM_ID, b.end(), 0);
  WritePortInfoFields(b.data(), Marked(), all);
  EXPECT_EQ(b, whole) << "every field in place on a cleared body is the whole request";
}

}  // namespace
