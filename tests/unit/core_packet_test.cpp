// The P2P packet: scrambling and checksum, request building, function versions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/log.h"
#include "core/packet.h"
#include "core/tables.h"
#include "support/bytes.h"

namespace {

using namespace support;

// Content bytes that differ from one position and key to the next.
Bytes Pattern(uint8_t key, int len) {
  Bytes b(static_cast<size_t>(len));
  uint32_t x = 0x9E3779B9u ^ (key * 0x01000193u) ^ static_cast<uint32_t>(len);
  for (uint8_t& v : b) {
    x = x * 1664525u + 1013904223u;
    v = static_cast<uint8_t>(x >> 24);
  }
  b[PKT_KEY] = key;
  return b;
}

// Logging goes to the console with every category on; restored afterwards.
class P2pLogCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    logSinks = LOG_SINK_CONSOLE;
    logCategories = 0xFFFFFFFFu;
  }
  void TearDown() override {
    logSinks = 0;
    logCategories = 0;
  }
};

// ---------------------------------------------------------------------------
// Known answers, worked out by hand from the algorithm.

struct ScrambleCase {
  const char* name;
  Bytes plain;      // last two bytes are overwritten by EncryptPkt
  Bytes scrambled;
};

const ScrambleCase kScrambleCases[] = {
    // Key 0x00 shifts by 1 (not 0): 0xA5 >> 1 = 0x52 in byte 1, its low bit 1 moves to
    // the top of byte 2 (0x80); xor with 0 keeps them; checksum 0x52 + 0x80 = 0xd2.
    {"key 0x00, 4 bytes", {0x00, 0xA5, 0x11, 0x22}, {0x00, 0x52, 0x80, 0xD2}},
    // Key 0x08 also shifts by 1; then every byte after the key is xored with 0x08:
    // 0x52^0x08 = 0x5a, 0x80^0x08 = 0x88; checksum 0x08 + 0x5a + 0x88 = 0xea.
    {"key 0x08, 4 bytes", {0x08, 0xA5, 0xFF, 0xFF}, {0x08, 0x5A, 0x88, 0xEA}},
    // Key 0xFF shifts by 7: content 81 7e and pad 00 become 01 02 fc, xor 0xff gives
    // fe fd 03; checksum 0xff + 0xfe + 0xfd + 0x03 = 0x2fd -> 0xfd.
    {"key 0xFF, 5 bytes", {0xFF, 0x81, 0x7E, 0x00, 0x00}, {0xFF, 0xFE, 0xFD, 0x03, 0xFD}},
    // A public-address query: key 0x5d (shift 5), length 20, seqno 0x42, op 6,
    // version 1, magic 0x88, no body.
    {"WAN_INFO_REQ_OP, key 0x5D",
     {0x5D, 20, 0x42, 6, 1, 0x88, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
     {0x5D, 0x5D, 0xFF, 0x4D, 0x6D, 0x51, 0x1D, 0x5D, 0x5D, 0x5D,
      0x5D, 0x5D, 0x5D, 0x5D, 0x5D, 0x5D, 0x5D, 0x5D, 0x5D, 0x3D}},
};

TEST(P2pScramble, KnownAnswersMatchByteForByte) {
  for (const ScrambleCase& c : kScrambleCases) {
    Bytes b = c.plain;
    ASSERT_EQ(EncryptPkt(b.data(), static_cast<uint16_t>(b.size())), 0) << c.name;
    EXPECT_EQ(Hex(b), Hex(c.scrambled)) << c.name;

    Bytes back = c.scrambled;
    ASSERT_EQ(DecryptPkt(back.data(), static_cast<uint16_t>(back.size())), 0) << c.name;
    const size_t n = back.size();
    EXPECT_EQ(Bytes(back.begin(), back.begin() + static_cast<long>(n - 2)),
              Bytes(c.plain.begin(), c.plain.begin() + static_cast<long>(n - 2)))
        << c.name << ": key and bytes 1..n-3 come back";
    EXPECT_EQ(back[n - 2], 0) << c.name << ": the pad is cleared";
  }
}

TEST(P2pScramble, RoundTripRestoresContentForEveryKeyAndLength) {
  for (int key = 0; key <= 255; key++) {
    for (int len = 4; len <= 200; len++) {
      const Bytes plain = Pattern(static_cast<uint8_t>(key), len);  // last two bytes non-zero junk
      Bytes b = plain;
      ASSERT_EQ(EncryptPkt(b.data(), static_cast<uint16_t>(len)), 0);
      ASSERT_EQ(b[PKT_KEY], plain[PKT_KEY]) << "the key travels in clear";
      ASSERT_EQ(DecryptPkt(b.data(), static_cast<uint16_t>(len)), 0) << "key " << key << " len " << len;
      ASSERT_TRUE(std::equal(b.begin(), b.begin() + len - 2, plain.begin()))
          << "key " << key << " len " << len << "\n got  " << Hex(b) << "\n want " << Hex(plain);
      ASSERT_EQ(b[static_cast<size_t>(len - 2)], 0) << "key " << key << " len " << len;
    }
  }
}

TEST(P2pScramble, EveryKeyShiftsByItsLowThreeBitsZeroCountingAsOne) {
  // Every key shifts by its low three bits, 0 counting as 1: an all-ones byte 1 loses
  // exactly its top k bits (the round trip alone would accept a wrong shift that the
  // unscrambling mirrors).
  for (int key = 0; key <= 255; key++) {
    Bytes b(20, 0);
    b[PKT_KEY] = static_cast<uint8_t>(key);
    b[PKT_LENGTH] = 0xFF;  // all ones: a shift by k clears the top k bits
    ASSERT_EQ(EncryptPkt(b.data(), 20), 0);
    const int k = (key & 7) == 0 ? 1 : (key & 7);
    EXPECT_EQ(b[PKT_LENGTH] ^ key, 0xFF >> k) << "key " << key;
  }
}

// Every single changed byte is caught: the checksum is the plain sum of bytes 0..n-2,
// so changing one of them by d (1..255) moves the sum by d, which is never 0 modulo
// 256; changing the checksum byte itself breaks the comparison directly.
TEST(P2pScramble, AnySingleChangedByteFailsAndLeavesTheBufferAlone) {
  for (int len : {4, 5, 20, 36, 44}) {
    for (int key = 0; key <= 255; key++) {
      Bytes good = Pattern(static_cast<uint8_t>(key), len);
      ASSERT_EQ(EncryptPkt(good.data(), static_cast<uint16_t>(len)), 0);
      for (int pos = 0; pos < len; pos++) {
        for (int delta = 1; delta <= 255; delta++) {
          Bytes bad = good;
          bad[static_cast<size_t>(pos)] = static_cast<uint8_t>(bad[static_cast<size_t>(pos)] + delta);
          const Bytes sent = bad;
          ASSERT_EQ(DecryptPkt(bad.data(), static_cast<uint16_t>(len)), -1)
              << "len " << len << " key " << key << " byte " << pos << " +" << delta;
          ASSERT_EQ(bad, sent) << "a failed unscrambling changes nothing";
        }
      }
    }
  }
}

TEST(P2pScramble, TooShortBuffersAreRefusedUntouched) {
  for (int len = 0; len <= 3; len++) {
    uint8_t b[4] = {0x13, 0x37, 0x42, 0x99};
    const uint8_t before[4] = {0x13, 0x37, 0x42, 0x99};
    EXPECT_EQ(EncryptPkt(b, static_cast<uint16_t>(len)), -1) << len;
    EXPECT_EQ(memcmp(b, before, 4), 0) << len;
    EXPECT_EQ(DecryptPkt(b, static_cast<uint16_t>(len)), -1) << len;
    EXPECT_EQ(memcmp(b, before, 4), 0) << len;
  }
}

TEST(P2pScramble, VerifyChecksumComparesTheLastByteWithTheSumOfTheOthers) {
  uint8_t b[5] = {0x80, 0x90, 0x7F, 0x01, 0x90};  // 0x80+0x90+0x7f+0x01 = 0x190 -> 0x90
  EXPECT_EQ(VerifyChecksum(b, 5), 0);
  b[4] = 0x91;
  EXPECT_EQ(VerifyChecksum(b, 5), -1);
}

using P2pScrambleLog = P2pLogCapture;

TEST_F(P2pScrambleLog, ThreeByteDatagramIsRejectedWithoutALogLine) {
  uint8_t b[3] = {0x01, 0x02, 0x03};  // 0x01 + 0x02 = 0x03: a "good" checksum
  testing::internal::CaptureStdout();
  EXPECT_EQ(DecryptPkt(b, 3), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(P2pScrambleLog, BadChecksumLogsBothValuesThenTheDecryptLine) {
  uint8_t b[4] = {0x00, 0x52, 0x80, 0xD3};  // checksum should be 0xd2
  testing::internal::CaptureStdout();
  EXPECT_EQ(DecryptPkt(b, 4), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\n Err - calculated checksum = 0xd2, checksum in the data = 0xd3"
            "\n Err - DecryptPkt - VerifyChecksum failed!!!\n");
}

TEST_F(P2pScrambleLog, BadChecksumIsSilentWithoutCategory4) {
  logCategories = ~0x4u;
  uint8_t b[4] = {0x00, 0x52, 0x80, 0xD3};
  testing::internal::CaptureStdout();
  EXPECT_EQ(DecryptPkt(b, 4), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// ---------------------------------------------------------------------------
// MakeP2PRequest

class P2pRequest : public P2pLogCapture {
 protected:
  void SetUp() override {
    P2pLogCapture::SetUp();
    logCategories = 0;  // the keep-alive test turns 0x10 on itself
    memset(&entry, 0, sizeof entry);
    memset(entry.txMsg, 0xEE, sizeof entry.txMsg);  // stale bytes from an earlier request
    const uint8_t vtl[4] = {0xA1, 0xB2, 0xC3, 0xD4};
    memcpy(entry.vtl_id, vtl, 4);
    entry.seqno = 41;
  }
  static Bytes Expected(uint8_t key, uint8_t len, uint8_t seq, uint8_t op, const uint8_t* media) {
    Bytes b(len, 0);
    b[0] = key;
    b[1] = len;
    b[2] = seq;
    b[3] = op;
    b[4] = 1;
    b[5] = 0x88;
    b[6] = 0x01;  // cam_id
    b[7] = 0x02;
    b[8] = 0x03;
    b[9] = 0xA1;  // vtl_id
    b[10] = 0xB2;
    b[11] = 0xC3;
    b[12] = 0xD4;
    if (media) memcpy(&b[13], media, 4);
    return b;
  }
  Bytes Tx(size_t n) const { return Bytes(entry.txMsg, entry.txMsg + n); }

  SockInfo entry;
  const uint8_t camId[3] = {0x01, 0x02, 0x03};
  const uint8_t mediaId[4] = {0x5A, 0x6B, 0x7C, 0x8D};
};

struct FormCase {
  uint8_t op;
  bool longForm;
};
const FormCase kFormCases[] = {
    {USE_OP, false},        {LOGIN_OP, false}, {DIGEST_OP, false},  {TRY_OP, false},
    {119, false},           {STOP_OP, true},   {CLOSE_OP, true},    {CAM_CONTROL_OP, true},
};

TEST_F(P2pRequest, ShortBelowOp120AndLongFromIt) {
  for (const FormCase& c : kFormCases) {
    SetUp();
    const int64_t before = NowMs();
    MakeP2PRequest(&entry, c.op, camId, mediaId);
    const int64_t after = NowMs();

    const uint8_t len = c.longForm ? 44 : 32;
    const uint8_t key = entry.txMsg[PKT_KEY];  // drawn: checked for freshness below
    EXPECT_EQ(entry.txMsg_len, len) << "op " << int(c.op);
    EXPECT_EQ(Hex(Tx(len)), Hex(Expected(key, len, 42, c.op, c.longForm ? mediaId : nullptr)))
        << "op " << int(c.op) << ": header, ids, zero body, not scrambled";
    EXPECT_EQ(entry.seqno, 42) << "op " << int(c.op);
    EXPECT_EQ(entry.reTx_cnt, 3) << "op " << int(c.op);
    EXPECT_GE(static_cast<int64_t>(entry.nextTx), before + 1000) << "op " << int(c.op);
    EXPECT_LE(static_cast<int64_t>(entry.nextTx), after + 1000) << "op " << int(c.op);
    EXPECT_EQ(entry.keepAliveMsg_len, 0) << "op " << int(c.op) << ": only the keep-alive is copied";
  }
}

TEST_F(P2pRequest, ConsecutiveRequestsCountOnAndWrapFrom255To0WithFreshKeys) {
  entry.seqno = 254;
  MakeP2PRequest(&entry, LOGIN_OP, camId, nullptr);
  EXPECT_EQ(entry.txMsg[PKT_SEQNO], 255);
  MakeP2PRequest(&entry, DIGEST_OP, camId, nullptr);
  EXPECT_EQ(entry.txMsg[PKT_SEQNO], 0);
  EXPECT_EQ(entry.seqno, 0);
  MakeP2PRequest(&entry, TRY_OP, camId, nullptr);
  EXPECT_EQ(entry.txMsg[PKT_SEQNO], 1);

  // The keys come from the kernel, not from a generator a seed (or srand of another
  // thread) replays: sixteen requests never all share one key.
  srand(77);
  MakeP2PRequest(&entry, TRY_OP, camId, nullptr);
  const uint8_t first = entry.txMsg[PKT_KEY];
  bool varied = false;
  for (int i = 0; i < 15; i++) {
    srand(77);
    MakeP2PRequest(&entry, TRY_OP, camId, nullptr);
    varied = varied || entry.txMsg[PKT_KEY] != first;
  }
  EXPECT_TRUE(varied);
}

// A key of 0x99 would make the packet start like a control message over the media
// channel; every other value is drawn (all 255 of them show up).
TEST_F(P2pRequest, KeysAreNever0x99) {
  bool seen[256] = {};
  for (int i = 0; i < 20000; i++) {
    MakeP2PRequest(&entry, TRY_OP, camId, nullptr);
    seen[entry.txMsg[PKT_KEY]] = true;
    seen[DrawPacketKey()] = true;
  }
  EXPECT_FALSE(seen[0x99]);
  int values = 0;
  for (bool b : seen) values += b;
  EXPECT_EQ(values, 255);
}

TEST_F(P2pRequest, KeepAliveKeepsAScrambledCopyAndLogsTheIds) {
  logCategories = 0x10;
  testing::internal::CaptureStdout();
  MakeP2PRequest(&entry, KEEP_ALIVE_REQ_OP, camId, mediaId);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\n media_id = 0x5a 0x6b 0x7c 0x8d, control = 0xa1 0xb2 0xc3 0xd4\n");

  const Bytes plain = Tx(44);
  EXPECT_EQ(plain[PKT_MAGIC], 0x88) << "the main buffer stays plain";
  EXPECT_EQ(entry.txMsg_len, 44);
  ASSERT_EQ(entry.keepAliveMsg_len, 44);
  Bytes want = plain;
  ASSERT_EQ(EncryptPkt(want.data(), 44), 0);
  EXPECT_EQ(Hex(Bytes(entry.keepAliveMsg, entry.keepAliveMsg + 44)), Hex(want))
      << "the copy is the same packet scrambled with its own key";
}

TEST_F(P2pRequest, KeepAliveLogIsOffWithoutCategory10) {
  logCategories = ~0x10u;
  testing::internal::CaptureStdout();
  MakeP2PRequest(&entry, KEEP_ALIVE_REQ_OP, camId, mediaId);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(entry.keepAliveMsg_len, 44);
}

// ---------------------------------------------------------------------------

TEST(P2pFunctionVersion, ValidOnlyWithEqualNibblesAndFastFrom0x22) {
  const struct {
    uint8_t version;
    int want;
  } cases[] = {
      {0x00, 0},  {0x11, 0},                          // basic peers
      {0x22, 1},  {0x33, 1},  {0xEE, 1}, {0xFF, 1},  // fast connect
      {0x12, -1}, {0x21, -1}, {0x01, -1}, {0x10, -1}, {0xF0, -1}, {0x0F, -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CheckFunctionVersion(c.version), c.want) << "version 0x" << std::hex << int(c.version);
}

}  // namespace

namespace {

// A long camera packet with every field marked.
P2PPacket MarkedPacket() {
  P2PPacket p{};
  p.h = {0x5A, LONG_REQ_LEN, 9, KEEP_ALIVE_REQ_OP, 1, P2PC_MAGIC_ID};
  for (int i = 0; i < 3; i++) p.camId[i] = static_cast<uint8_t>(0x10 + i);
  for (int i = 0; i < 4; i++) p.vtlId[i] = static_cast<uint8_t>(0x20 + i);
  for (int i = 0; i < P2P_BODY_LEN; i++) p.body[i] = static_cast<uint8_t>(0x30 + i);
  return p;
}

Bytes WrittenPacket(const P2PPacket& p) {
  Bytes b(p.h.length, 0xEE);
  ByteWriter w(b.data(), b.size());
  EXPECT_TRUE(WriteP2PPacket(w, p));
  EXPECT_EQ(w.Offset(), b.size());
  return b;
}

TEST(P2PPacketRecord, WrittenPacketsReadBack) {
  const P2PPacket want = MarkedPacket();
  const Bytes b = WrittenPacket(want);
  EXPECT_EQ(Hex(b.data(), 13), "5A 2C 09 7C 01 88 10 11 12 20 21 22 23");
  EXPECT_EQ(b[29], 0) << "zero after the body";
  EXPECT_EQ(b[43], 0);
  P2PPacket got;
  ASSERT_TRUE(ReadP2PPacket(b.data(), static_cast<int>(b.size()), &got));
  EXPECT_EQ(memcmp(&got.h, &want.h, sizeof(want.h)), 0);
  EXPECT_EQ(Hex(got.camId, 3), Hex(want.camId, 3));
  EXPECT_EQ(Hex(got.vtlId, 4), Hex(want.vtlId, 4));
  EXPECT_EQ(Hex(got.body, 16), Hex(want.body, 16));
  EXPECT_EQ(got.closeReason, 0x36) << "byte 19";
  EXPECT_TRUE(got.idsComplete);
  EXPECT_EQ(got.bodyLen, P2P_BODY_LEN);

  // HTTP_TUNNEL_REP_OP has a version byte at 6: its identity is read from byte 10.
  Bytes rep = b;
  rep[PKT_OP] = HTTP_TUNNEL_REP_OP;
  ASSERT_TRUE(ReadP2PPacket(rep.data(), static_cast<int>(rep.size()), &got));
  EXPECT_EQ(Hex(got.vtlId, 4), "21 22 23 30");

  // A length shorter than the fields, or a buffer shorter than the length, is refused.
  P2PPacket tiny = want;
  tiny.h.length = 20;
  uint8_t out[64];
  ByteWriter w(out, sizeof(out));
  EXPECT_FALSE(WriteP2PPacket(w, tiny));
  ByteWriter small(out, SHORT_REQ_LEN);
  EXPECT_FALSE(WriteP2PPacket(small, want));
}

// What a cut packet reads as: the fields it holds, what is cut keeps its bytes, the rest
// zero; only a whole header counts as read.
TEST(P2PPacketRecord, TruncationsReadAsZero) {
  const Bytes full = WrittenPacket(MarkedPacket());
  const struct {
    int keep;
    bool header, ids;
    int bodyLen;
    const char* vtlId;
    uint8_t closeReason;
  } cases[] = {
      {0, false, false, 0, "00 00 00 00", 0},
      {5, false, false, 0, "00 00 00 00", 0},   // no magic
      {6, true, false, 0, "00 00 00 00", 0},
      {11, true, false, 0, "20 21 00 00", 0},   // the identity cut after two bytes
      {13, true, true, 0, "20 21 22 23", 0},
      {19, true, true, 6, "20 21 22 23", 0},    // the camera's clock, no close reason
      {20, true, true, 7, "20 21 22 23", 0x36},
      {28, true, true, 15, "20 21 22 23", 0x36},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keep);
    P2PPacket p;
    memset(&p, 0xEE, sizeof(p));
    EXPECT_EQ(ReadP2PPacket(full.data(), c.keep, &p), c.header);
    EXPECT_EQ(p.h.magic, c.keep > 5 ? P2PC_MAGIC_ID : 0);
    EXPECT_EQ(p.idsComplete, c.ids);
    EXPECT_EQ(p.bodyLen, c.bodyLen);
    EXPECT_EQ(Hex(p.vtlId, 4), c.vtlId);
    EXPECT_EQ(p.closeReason, c.closeReason);
    for (int i = c.bodyLen; i < P2P_BODY_LEN; i++) EXPECT_EQ(p.body[i], 0) << i;
  }
  P2PPacket none;
  EXPECT_FALSE(ReadP2PPacket(nullptr, 10, &none));
  EXPECT_EQ(none.h.op, 0);
}

// Fields rewritten in place land where the record writes them and touch nothing else.
TEST(P2PPacketRecord, FieldsRewrittenInPlaceTouchOnlyTheirBytes) {
  const P2PPacket m = MarkedPacket();
  const Bytes whole = WrittenPacket(m);
  const struct {
    const char* what;
    void (*set)(uint8_t* pkt, const P2PPacket& m);
    int from, to;  // the bytes it covers
  } cases[] = {
      {"key", [](uint8_t* b, const P2PPacket& m) { SetP2PKey(b, m.h.key); }, PKT_KEY, PKT_LENGTH},
      {"length", [](uint8_t* b, const P2PPacket& m) { SetP2PLength(b, m.h.length); }, PKT_LENGTH, PKT_SEQNO},
      {"seqno", [](uint8_t* b, const P2PPacket& m) { SetP2PSeqno(b, m.h.seqno); }, PKT_SEQNO, PKT_OP},
      {"op", [](uint8_t* b, const P2PPacket& m) { SetP2POp(b, m.h.op); }, PKT_OP, PKT_VERSION},
      {"magic", [](uint8_t* b, const P2PPacket& m) { SetP2PMagic(b, m.h.magic); }, PKT_MAGIC, PKT_BODY},
      {"ids", [](uint8_t* b, const P2PPacket& m) { SetP2PIds(b, m.camId, m.vtlId); }, 6, 13},
      {"vtl_id", [](uint8_t* b, const P2PPacket& m) { SetP2PVtlId(b, m.vtlId); }, 9, 13},
      {"media_id", [](uint8_t* b, const P2PPacket& m) { SetP2PBody(b, m.body, 4); }, 13, 17},
      {"a body past its length is cut", [](uint8_t* b, const P2PPacket& m) { SetP2PBody(b, m.body, 40); }, 13, 29},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes b(whole.size(), 0xEE);
    c.set(b.data(), m);
    for (int i = 0; i < static_cast<int>(b.size()); i++) EXPECT_EQ(b[i], i >= c.from && i < c.to ? whole[i] : 0xEE) << i;
  }
}

}  // namespace
