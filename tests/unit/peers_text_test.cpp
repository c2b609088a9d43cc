// The peers' shared log text (peers/shared/peer_text.h).
#include "../../peers/shared/peer_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../../peers/shared/camera_link.h"
#include "core/packet.h"

namespace {

// An output of size bytes has to hold two digits per byte and the terminator. When that does not
// fit, whole byte pairs are dropped to make room for two dots: 5 bytes into 10 leave 7 digits'
// room, so three pairs, "deadbe", and then "..".
TEST(PeerText, HexFitsOrIsCutWithDots) {
  const uint8_t bytes[] = {0xde, 0xad, 0xbe, 0xef, 0x01};
  struct Case {
    size_t n, size;
    const char* want;
  };
  const Case kCases[] = {
      {4, 9, "deadbeef"},  // exactly room for every digit: nothing is cut
      {5, 11, "deadbeef01"},
      {5, 10, "deadbe.."},
      {5, 5, "de.."},
      {5, 3, ".."},
      {0, 1, ""},
  };
  for (const Case& c : kCases) {
    char out[16];
    // The X fill makes a missing terminator show up; zeroed memory would hide it.
    memset(out, 'X', sizeof out);
    PeerFormatHex(bytes, c.n, out, c.size);
    EXPECT_STREQ(out, c.want) << c.n << " bytes into " << c.size;
  }
}

TEST(PeerText, OneOpTableForEveryPeer) {
  EXPECT_STREQ(PeerOpName(HELLO_OP), "HELLO_OP");
  EXPECT_STREQ(PeerOpName(WAN_INFO_REQ_OP), "WAN_INFO_REQ_OP");
  EXPECT_STREQ(PeerOpName(CAM_REGISTER_REQ_OP), "CAM_REGISTER_REQ_OP");
  EXPECT_STREQ(PeerOpName(LOCATE_CAM_REQ_OP + 1), "LOCATE_CAM_RESP_OP");
  EXPECT_EQ(PeerOpName(0xEE), nullptr);
  char text[16];
  // With no name in the table, the formatter falls back to the op's hex value.
  PeerFormatOp(0xEE, text, sizeof text);
  EXPECT_STREQ(text, "op=0xee");
}

}  // namespace
