// The relay set-up record: its bytes, a round trip, and what a short answer reads as.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "transport/relay_record.h"

namespace {

// HTTP_TUNNEL_REP_OP from a rendezvous server naming relay 10.0.0.7:8443.
const uint8_t kAnswer[RELAY_RECORD_LEN] = {0x31, 40,   5,   HTTP_TUNNEL_REP_OP, 1, P2PD_MAGIC_ID, 0x12, 0xC1, 0xC2,
                                           0xC3, 0xA1, 0xA2, 0xA3, 0xA4, 10,    0,  0,             7,    0x20, 0xFB};

TEST(RelayRecord, ReadsTheLayoutAndWritesItBack) {
  RelayRecord r;
  ASSERT_TRUE(ReadRelayRecord(kAnswer, sizeof kAnswer, &r));
  EXPECT_EQ(r.h.op, HTTP_TUNNEL_REP_OP);
  EXPECT_EQ(r.h.magic, P2PD_MAGIC_ID);
  EXPECT_EQ(r.version, 0x12);
  EXPECT_EQ(std::vector<uint8_t>(r.camId, r.camId + 3), (std::vector<uint8_t>{0xC1, 0xC2, 0xC3}));
  EXPECT_EQ(std::vector<uint8_t>(r.vtlId, r.vtlId + 4), (std::vector<uint8_t>{0xA1, 0xA2, 0xA3, 0xA4}));
  EXPECT_EQ(ntohl(r.addrNet), 0x0A000007u);
  EXPECT_EQ(ntohs(r.portNet), 8443);

  uint8_t out[HTTP_TUNNEL_REQ_LEN];
  memset(out, 0xEE, sizeof out);
  ByteWriter w(out, sizeof out);
  ASSERT_TRUE(WriteRelayRecord(w, r));
  EXPECT_EQ(w.Offset(), sizeof out) << "zeros to the writer's end";
  EXPECT_EQ(std::vector<uint8_t>(out, out + RELAY_RECORD_LEN), std::vector<uint8_t>(kAnswer, kAnswer + sizeof kAnswer));
  EXPECT_EQ(std::vector<uint8_t>(out + RELAY_RECORD_LEN, out + sizeof out),
            std::vector<uint8_t>(sizeof out - RELAY_RECORD_LEN, 0));
}

TEST(RelayRecord, ShortAnswerLacksWhatItCannotHold) {
  struct Case {
    const char* name;
    int len;
    bool cam, vtl, addr, port;  // which fields are there whole: a cut one reads as zero
  };
  const Case cases[] = {
      {"nothing", 0, false, false, false, false},
      {"negative length", -4, false, false, false, false},
      {"header only", 6, false, false, false, false},
      {"identity cut", 12, true, false, false, false},
      {"up to the identity", 14, true, true, false, false},
      {"address cut", 16, true, true, false, false},
      {"no port", 18, true, true, true, false},
      {"port cut", 19, true, true, true, false},
  };
  for (const Case& c : cases) {
    RelayRecord r;
    memset(&r, 0x5A, sizeof r);
    EXPECT_FALSE(ReadRelayRecord(kAnswer, c.len, &r)) << c.name;
    const uint8_t noId[4] = {};
    EXPECT_EQ(memcmp(r.camId, c.cam ? kAnswer + 7 : noId, 3), 0) << c.name;
    EXPECT_EQ(memcmp(r.vtlId, c.vtl ? kAnswer + 10 : noId, 4), 0) << c.name;
    EXPECT_EQ(r.addrNet != 0, c.addr) << c.name;
    EXPECT_EQ(r.portNet != 0, c.port) << c.name << ": a cut port reads as none";
  }
}

TEST(RelayRecord, WriteThatDoesNotFitWritesNothing) {
  RelayRecord r = {};
  uint8_t out[RELAY_RECORD_LEN] = {};
  ByteWriter w(out, sizeof out - 1);
  EXPECT_FALSE(WriteRelayRecord(w, r));
  EXPECT_EQ(w.Offset(), 0u);
}

}  // namespace
