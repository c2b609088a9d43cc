// A player that takes RTP inside its RTSP connection: the framing and the queue of what
// goes to it, the parser of what comes from it, the SETUP rewrites both ways, and which
// sender the proxy's UDP track sockets listen to.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/drops.h"
#include "core/globals.h"
#include "core/netif.h"
#include "core/states.h"
#include "core/tables.h"
#include "media/interleaved_frame.h"
#include "media/media_batch.h"
#include "media/player_input.h"
#include "media/player_queue.h"
#include "media/player_route.h"
#include "media/rtsp_context.h"
#include "media/rtsp_interleaved.h"
#include "media/rtsp_proxy.h"
#include "platform/net.h"
#include "platform/readset.h"
#include "support/bytes.h"
#include "support/loopback_peer.h"
#include "support/player_connection.h"
#include "support/sock_entry.h"

namespace {

using namespace support;
using namespace std::string_literals;

// What a player reads off its connection, taken apart again.
struct Message {
  bool frame;
  int channel;
  std::string bytes;
  bool operator==(const Message&) const = default;
};

// Splits a received stream into texts (up to each '$') and frames; a frame cut short
// at the end is an error.
std::vector<Message> Split(const std::string& s) {
  std::vector<Message> out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '$') {
      EXPECT_LE(i + 4, s.size()) << "a frame head cut short";
      if (i + 4 > s.size()) break;
      size_t len = (static_cast<uint8_t>(s[i + 2]) << 8) | static_cast<uint8_t>(s[i + 3]);
      EXPECT_LE(i + 4 + len, s.size()) << "a frame cut short";
      out.push_back({true, static_cast<uint8_t>(s[i + 1]), s.substr(i + 4, len)});
      i += 4 + len;
    } else {
      size_t end = s.find('$', i);
      if (end == std::string::npos) end = s.size();
      out.push_back({false, 0, s.substr(i, end - i)});
      i = end;
    }
  }
  return out;
}

// A packet numbered n of len bytes (no '$' in it, so Split reads texts right).
std::string Packet(int n, size_t len) {
  std::string p(len, 'a' + n % 26);
  p[0] = static_cast<char>('0' + n % 10);
  return p;
}

int QueueFrame(int channel, const std::string& p) {
  return PlayerQueueFrame(static_cast<uint8_t>(channel), reinterpret_cast<const uint8_t*>(p.data()),
                          static_cast<int>(p.size()));
}
int QueueText(const std::string& t) {
  return PlayerQueueText(reinterpret_cast<const uint8_t*>(t.data()), static_cast<int>(t.size()));
}

// The player's RTSP connection, accepted as the main loop accepts it, and window 0
// streaming from a camera socket.
class InterleavedProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearTables();
    ResetRtspContext();
    ReadSetZero(&g_readSet);
    strcpy(bindingIPText, "127.0.0.1");
    camera = UdpOn();
    static const uint8_t kNoId[4] = {};
    channel = NetworkEntry("test channel", STATE_STREAMING, SOCK_TYPE_P2P, CH_MEDIA, kNoId, UdpOn(), AddrOf(camera));
    windowInfo[0].viewerSockfd = 99;
    windowInfo[0].mediaSockInfo = channel;

    // Small buffers on both ends, so that a player that does not read fills them soon.
    player = ConnectPlayer(4096);
    ASSERT_GT(rtsp_client.fd, 0);
    SockSetOpt(rtsp_client.fd, SOL_SOCKET, SO_SNDBUF, 4096);
  }

  void TearDown() override {
    for (SockInfo& e : sockInfo)
      if (e.inUse) FreeSockInfo(&e);
    ResetRtspContext();
    ClearTables();
    for (SOCKET s : {camera, player}) if (s > 0) SockClose(s);
    bindingIPText[0] = 0;
  }

  // Everything the player can read now, the proxy's queue written on as room appears.
  std::string PlayerReadsAll() {
    std::string got;
    char buf[4096];
    for (;;) {
      PlayerQueueFlush();
      bool more = PlayerQueuePending() > 0;
      if (!Readable(player, more ? 1000 : 0)) break;
      int n = SockRecv(player, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(PlayerQueuePending(), 0);
    return got;
  }

  // The player writes text; the proxy serves its connection once.
  void PlayerSends(const std::string& text) {
    ASSERT_EQ(SockSend(player, text.data(), static_cast<int>(text.size())), static_cast<int>(text.size()));
    Serve(rtsp_client.fd);
  }
  // The proxy serves socket s once it is readable, as after the main loop's wait.
  static void Serve(SOCKET s) {
    ASSERT_TRUE(Readable(s));
    ReadSet set;
    ReadSetZero(&set);
    ReadSetAdd(&set, s);
    SockSelect(0, &set, 0);
    HandleRtspProxySockets(&set);
  }
  int CameraSends(Bytes pkt) { return HandleRtspRelayPacket(pkt.data(), static_cast<int>(pkt.size()), channel); }

  SOCKET camera = 0;
  SOCKET player = 0;
  SockInfo* channel = nullptr;
};

// The queue towards the player.

TEST_F(InterleavedProxy, FramesAndTextsReachAPlayerThatReadsLateWholeAndInOrder) {
  std::vector<Message> sent;
  // More than the two socket buffers take: the rest waits in the queue, partly written.
  for (int i = 0; i < 40; i++) {
    std::string p = Packet(i, 700 + static_cast<size_t>(i));
    ASSERT_EQ(QueueFrame(i % 2, p), PLAYER_QUEUED);
    sent.push_back({true, i % 2, p});
    if (i % 10 == 5) {
      std::string t = "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(i) + "\r\n\r\n";
      ASSERT_EQ(QueueText(t), PLAYER_QUEUED);
      sent.push_back({false, 0, t});
    }
  }
  ASSERT_GT(PlayerQueuePending(), 0) << "the sockets are full: the test needs a packet split across writes";

  ReadSet set;
  ReadSetZero(&set);
  PlayerQueueWantWrite(&set);
  EXPECT_EQ(set.write_fd, rtsp_client.fd) << "the main loop waits for room while bytes wait";

  EXPECT_EQ(Split(PlayerReadsAll()), sent);
  ReadSetZero(&set);
  PlayerQueueWantWrite(&set);
  EXPECT_EQ(set.write_fd, 0) << "and not once everything is written";
}

// Inside a media batch (one drained read of a streaming channel) frames wait for the
// batch's end and go out in one write, after anything queued before them.
TEST_F(InterleavedProxy, FramesOfABatchAreWrittenOnceAtItsEndInOrder) {
  std::vector<Message> sent;
  const std::string before = "RTSP/1.0 200 OK\r\nCSeq: 4\r\n\r\n";
  ASSERT_EQ(QueueText(before), PLAYER_QUEUED);
  sent.push_back({false, 0, before});
  EXPECT_EQ(PlayerQueuePending(), 0) << "a text outside a batch is written at once";
  MediaBatchBegin();
  int held = 0;
  for (int i = 0; i < 3; i++) {
    std::string p = Packet(i, 200);
    ASSERT_EQ(QueueFrame(i % 2, p), PLAYER_QUEUED);
    sent.push_back({true, i % 2, p});
    held += INTERLEAVED_HEADER_LEN + static_cast<int>(p.size());
  }
  EXPECT_EQ(PlayerQueuePending(), held) << "nothing of the batch is written yet";
  MediaBatchFlush();
  EXPECT_EQ(PlayerQueuePending(), 0) << "the batch's end writes it";
  EXPECT_EQ(Split(PlayerReadsAll()), sent);
}

TEST_F(InterleavedProxy, AFullQueueDropsWholePacketsAndCountsThem) {
  for (bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "frames held in a media batch" : "frames written as they come");
    uint64_t drops = DropCount(DROP_MEDIA);
    std::vector<Message> kept;
    int dropped = 0;
    const int total = PLAYER_QUEUE_SIZE / 1000 + 40;
    if (batch) MediaBatchBegin();
    for (int i = 0; i < total; i++) {
      std::string p = Packet(i, 996);
      int rv = QueueFrame(0, p);
      if (rv == PLAYER_QUEUED) {
        ASSERT_EQ(dropped, 0) << "while the player does not read, a full queue stays full";
        kept.push_back({true, 0, p});
      } else {
        EXPECT_EQ(rv, PLAYER_QUEUE_FULL);
        dropped++;
      }
    }
    EXPECT_GT(dropped, 0);
    EXPECT_EQ(DropCount(DROP_MEDIA), drops + static_cast<uint64_t>(dropped));
    EXPECT_LE(PlayerQueuePending(), PLAYER_QUEUE_SIZE);
    // The socket buffers took their share before the queue was called full.
    EXPECT_GT(static_cast<int>(kept.size()) * 1000, PLAYER_QUEUE_SIZE);
    if (batch) MediaBatchFlush();
    // Once the player reads again, what was kept comes whole, and what comes next follows.
    std::string got = PlayerReadsAll();
    const std::string after = "RTSP/1.0 200 OK\r\nCSeq: 9\r\n\r\n";
    ASSERT_EQ(QueueText(after), PLAYER_QUEUED);
    got += PlayerReadsAll();
    kept.push_back({false, 0, after});
    EXPECT_EQ(Split(got), kept);
  }
}

// The SETUP rewrites.

const char kSetupHead[] = "SETUP rtsp://127.0.0.1:554/live/trackID=1 RTSP/1.0\r\nCSeq: 3\r\n";

struct RequestCase {
  const char* name;
  std::string transport;  // the Transport line, as the player writes it
  int rv;                 // > 0: rewritten
  std::string want;       // the Transport line going to the camera
  int rtp, rtcp;
};

TEST(InterleavedSetup, ThePlayersRequestAsksTheCameraForUdp) {
  const RequestCase cases[] = {
      {"ffmpeg's and GStreamer's request over TCP", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1", 1,
       "Transport: RTP/AVP;unicast;client_port=30000-30001", 0, 1},
      {"the second track on channels 2-3, with a mode", "Transport: RTP/AVP/TCP;unicast;interleaved=2-3;mode=play", 1,
       "Transport: RTP/AVP;unicast;client_port=30002-30003", 2, 3},
      {"one channel names the pair", "Transport: RTP/AVP/TCP;unicast;interleaved=4", 1,
       "Transport: RTP/AVP;unicast;client_port=30004-30005", 4, 5},
      {"the header's name in any case", "transport:RTP/AVP/TCP;interleaved=6-7", 1,
       "transport:RTP/AVP;unicast;client_port=30006-30007", 6, 7},
      {"TCP as the second choice after multicast", "Transport: RTP/AVP;multicast, RTP/AVP/TCP;unicast;interleaved=0-1",
       1, "Transport: RTP/AVP;unicast;client_port=30000-30001", 0, 1},
      {"a UDP player is left as it is", "Transport: RTP/AVP;unicast;client_port=5000-5001", INTERLEAVED_NOT_ASKED, "",
       0, 0},
      {"UDP offered beside TCP is taken", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1, RTP/AVP;unicast;client_port=5000-5001",
       INTERLEAVED_NOT_ASKED, "", 0, 0},
      {"TCP without channels", "Transport: RTP/AVP/TCP;unicast", INTERLEAVED_NOT_ASKED, "", 0, 0},
      {"a channel above 255", "Transport: RTP/AVP/TCP;unicast;interleaved=300-301", INTERLEAVED_BAD_CHANNEL, "", 0, 0},
      {"a channel that is no number", "Transport: RTP/AVP/TCP;unicast;interleaved=a-b", INTERLEAVED_BAD_CHANNEL, "", 0, 0},
      {"interleaved= in another header only", "X-Note: RTP/AVP/TCP;interleaved=0-1", INTERLEAVED_NOT_ASKED, "", 0, 0},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = std::string(kSetupHead) + c.transport + "\r\nUser-Agent: player\r\n\r\n";
    char out[RTSP_DATA_SIZE];
    memset(out, 0, sizeof out);
    uint8_t a = 99, b = 99;
    int rv = InterleavedSetupRequest(text, out, sizeof out, &a, &b);
    if (c.rv <= 0) {
      EXPECT_EQ(rv, c.rv);
      EXPECT_EQ(out[0], 0) << "nothing written";
      continue;
    }
    std::string want = std::string(kSetupHead) + c.want + "\r\nUser-Agent: player\r\n\r\n";
    ASSERT_GT(rv, 0);
    EXPECT_EQ(std::string(out, static_cast<size_t>(rv)), want);
    EXPECT_EQ(a, c.rtp);
    EXPECT_EQ(b, c.rtcp);
  }
}

TEST(InterleavedSetup, ARewriteThatDoesNotFitWritesNothing) {
  std::string text = std::string(kSetupHead) + "Transport: RTP/AVP/TCP;interleaved=0-1\r\n\r\n";
  char out[RTSP_DATA_SIZE];
  uint8_t a = 0, b = 0;
  EXPECT_EQ(InterleavedSetupRequest(text, out, static_cast<int>(text.size()), &a, &b), INTERLEAVED_NO_ROOM)
      << "the UDP transport is longer";
}

TEST(InterleavedSetup, TheCamerasAnswerTellsThePlayerItsChannels) {
  struct Case {
    const char* name;
    std::string transport;
    std::string want;
  };
  const Case cases[] = {
      {"ports dropped, ssrc kept", "Transport: RTP/AVP;unicast;client_port=30000-30001;server_port=6970-6971;ssrc=1A2B3C4D",
       "Transport: RTP/AVP/TCP;unicast;interleaved=0-1;ssrc=1A2B3C4D"},
      {"addresses dropped, mode kept",
       "Transport: RTP/AVP/UDP;unicast;destination=127.0.0.1;source=10.0.0.5;client_port=30000-30001;mode=\"PLAY\"",
       "Transport: RTP/AVP/TCP;unicast;interleaved=0-1;mode=\"PLAY\""},
      {"only the first of several", "Transport: RTP/AVP;unicast;client_port=30000-30001, RTP/AVP;ssrc=99",
       "Transport: RTP/AVP/TCP;unicast;interleaved=0-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = [](const std::string& t) {
      return "RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: 12345678;timeout=60\r\n" + t + "\r\n\r\n";
    };
    std::string text = answer(c.transport);
    char out[RTSP_DATA_SIZE];
    int n = InterleavedSetupAnswer(text, 0, 1, out, sizeof out);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(out, static_cast<size_t>(n)), answer(c.want));
  }
  char out[RTSP_DATA_SIZE];
  EXPECT_EQ(InterleavedSetupAnswer("RTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\n", 0, 1, out, sizeof out), INTERLEAVED_NOT_ASKED);
}

// The player's stream taken apart.

struct Taken {
  std::vector<std::string> texts;
  std::vector<Message> frames;
  int tooLong = 0;
};

void Collect(void* ctx, PlayerInputKind kind, uint8_t channel, const uint8_t* data, int len) {
  Taken* t = static_cast<Taken*>(ctx);
  std::string bytes(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
  if (kind == PLAYER_IN_TEXT) t->texts.push_back(bytes);
  if (kind == PLAYER_IN_FRAME) t->frames.push_back({true, channel, bytes});
  if (kind == PLAYER_IN_FRAME_LONG) t->tooLong++;
}

std::string Frame(int channel, const std::string& p) {
  std::string f = {'$', static_cast<char>(channel), static_cast<char>(p.size() >> 8), static_cast<char>(p.size() & 0xFF)};
  return f + p;
}

TEST(PlayerInput, FramesComeOutOfTheStreamWhereverTheReadsEnd) {
  const std::string setup = "SETUP rtsp://127.0.0.1:554/live/trackID=1 RTSP/1.0\r\nCSeq: 3\r\n"
                            "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n";
  // A body that holds a '$', which is text, not a frame.
  const std::string setParam = "SET_PARAMETER rtsp://127.0.0.1:554/live RTSP/1.0\r\nCSeq: 6\r\n"
                               "content-length: 6\r\n\r\na=$5\r\n";
  const std::string rr = "\x81\xC9\x00\x07"s + std::string(28, 'r');
  const std::string stream = setup + Frame(1, rr) + Frame(0, "") + setParam + Frame(1, rr) + "\r\n" + setup;
  const std::vector<Message> frames = {{true, 1, rr}, {true, 0, ""}, {true, 1, rr}};

  // Every way of cutting the stream in two reads, and one byte a read.
  for (size_t cut = 0; cut <= stream.size() + 1; cut++) {
    SCOPED_TRACE(cut);
    PlayerInput in;
    PlayerInputReset(&in);
    Taken t;
    auto feed = [&](size_t from, size_t n) {
      PlayerInputFeed(&in, reinterpret_cast<const uint8_t*>(stream.data()) + from, static_cast<int>(n), Collect, &t);
    };
    if (cut <= stream.size()) {
      feed(0, cut);
      feed(cut, stream.size() - cut);
    } else {
      for (size_t i = 0; i < stream.size(); i++) feed(i, 1);
    }
    EXPECT_EQ(t.frames, frames);
    std::string text;
    for (const std::string& piece : t.texts) {
      text += piece;
      // A request's head goes whole: a piece never ends inside one.
      for (size_t at = piece.find("SETUP"); at != std::string::npos; at = piece.find("SETUP", at + 1)) {
        EXPECT_EQ(piece.substr(at, setup.size()), setup);
      }
    }
    EXPECT_EQ(text, setup + setParam + "\r\n" + setup);
  }
}

// However the reads cut the stream, each request head starts a piece of text of its
// own: a SETUP behind another request or behind blank lines in the same read is seen
// (and rewritten) as a SETUP.
TEST(PlayerInput, EachRequestStartsItsOwnPieceOfText) {
  const std::string setup = "SETUP rtsp://127.0.0.1:554/live/trackID=1 RTSP/1.0\r\nCSeq: 3\r\n"
                            "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n";
  const std::string options = "OPTIONS rtsp://127.0.0.1:554/live RTSP/1.0\r\nCSeq: 2\r\n\r\n";
  const std::string setParam = "SET_PARAMETER rtsp://127.0.0.1:554/live RTSP/1.0\r\nCSeq: 6\r\n"
                               "Content-Length: 4\r\n\r\nab\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> messages;  // each starts a piece; blank lines end the one before
  } cases[] = {
      {"behind another request", {options, setup}},
      {"behind blank lines", {"\r\n\r\n", setup}},
      {"behind a request with a body and a blank line", {setParam + "\r\n", setup, options}},
  };
  for (const Case& c : cases) {
    std::string stream;
    for (const std::string& m : c.messages) stream += m;
    for (size_t cut = 0; cut <= stream.size(); cut++) {
      SCOPED_TRACE(std::string(c.name) + ", cut at " + std::to_string(cut));
      PlayerInput in;
      PlayerInputReset(&in);
      Taken t;
      const auto* bytes = reinterpret_cast<const uint8_t*>(stream.data());
      PlayerInputFeed(&in, bytes, static_cast<int>(cut), Collect, &t);
      PlayerInputFeed(&in, bytes + cut, static_cast<int>(stream.size() - cut), Collect, &t);
      // Pieces of one message may be cut by the read; no piece holds two messages'
      // text, and a piece that holds a head starts with it.
      std::vector<std::string> joined;
      for (const std::string& piece : t.texts) {
        const bool startsMessage = !joined.empty() && (joined.size() > c.messages.size() ||
                                                       joined.back().size() >= c.messages[joined.size() - 1].size());
        if (joined.empty() || startsMessage)
          joined.push_back(piece);
        else
          joined.back() += piece;
      }
      EXPECT_EQ(joined, c.messages);
    }
  }
}

TEST(PlayerInput, AFrameTooLongToRelayIsSkippedAndTheStreamGoesOn) {
  const std::string options = "OPTIONS rtsp://127.0.0.1:554/live RTSP/1.0\r\nCSeq: 2\r\n\r\n";
  const std::string stream = Frame(1, std::string(PLAYER_FRAME_MAX + 1, 'x')) + options;
  PlayerInput in;
  PlayerInputReset(&in);
  Taken t;
  PlayerInputFeed(&in, reinterpret_cast<const uint8_t*>(stream.data()), static_cast<int>(stream.size()), Collect, &t);
  EXPECT_EQ(t.tooLong, 1);
  EXPECT_TRUE(t.frames.empty());
  ASSERT_EQ(t.texts.size(), 1u);
  EXPECT_EQ(t.texts[0], options);
}

// Through the proxy.

TEST_F(InterleavedProxy, ATcpPlayerIsSetUpOverUdpAndGetsTheCamerasMediaOnItsConnection) {
  const std::string setup = "SETUP rtsp://127.0.0.1:554/live/trackID=1 RTSP/1.0\r\nCSeq: 3\r\n"
                            "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n";
  // The request comes in two reads: one relay packet, rewritten, once its head is whole.
  PlayerSends(setup.substr(0, 40));
  EXPECT_TRUE(RecvDatagram(camera, 50).empty()) << "half a head waits";
  PlayerSends(setup.substr(40));
  Bytes req = RecvDatagram(camera);
  ASSERT_GT(req.size(), 4u);
  std::string forwarded(req.begin() + 4, req.end());
  EXPECT_NE(forwarded.find("Transport: RTP/AVP;unicast;client_port=30000-30001\r\n"), std::string::npos) << forwarded;
  EXPECT_EQ(forwarded.find("interleaved"), std::string::npos);

  const std::string answer = "RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: 1234\r\nTransport: RTP/AVP;unicast;"
                             "client_port=30000-30001;server_port=28980-28981;ssrc=0BADCAFE\r\n\r\n";
  EXPECT_EQ(CameraSends(Cat({{1, 2, 9, 0}, Text(answer.c_str())})), 0);
  ASSERT_GT(rtsp_client.rtpV_srv_fd, 0) << "the camera's side is set up as for any player";
  const Bytes rtp = {0x80, 0x60, 0x00, 0x01, 1, 2, 3, 4};
  const Bytes rtcp = {0x80, 0xC8, 0x00, 0x06};
  CameraSends(Cat({{2, 2, 10, 0}, rtp}));
  CameraSends(Cat({{3, 2, 11, 0}, rtcp}));
  const std::vector<Message> want = {
      {false, 0,
       "RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: 1234\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1;ssrc=0BADCAFE\r\n\r\n"},
      {true, 0, std::string(rtp.begin(), rtp.end())},
      {true, 1, std::string(rtcp.begin(), rtcp.end())},
  };
  EXPECT_EQ(Split(PlayerReadsAll()), want);

  // The player's receiver report on channel 1, cut across two reads, goes as video RTCP.
  while (!RecvDatagram(camera, 0).empty()) {}  // the acknowledgement
  const std::string report = Frame(1, "\x81\xC9\x00\x01rrrr"s);
  PlayerSends(report.substr(0, 3));
  EXPECT_TRUE(RecvDatagram(camera, 50).empty());
  PlayerSends(report.substr(3));
  Bytes got = RecvDatagram(camera);
  ASSERT_EQ(got.size(), 4u + 8u);
  EXPECT_EQ(got[0], RELAY_VIDEO_RTCP);
  EXPECT_EQ(std::string(got.begin() + 4, got.end()), "\x81\xC9\x00\x01rrrr"s);

  // Its track socket takes nothing, even from the ports named for the camera.
  uint64_t drops = DropCount(DROP_MEDIA);
  SOCKET stranger = UdpOn(30001);
  sockaddr_in to = AddrOf(rtsp_client.rtcpV_srv_fd);
  SockSendTo(stranger, rtcp.data(), static_cast<int>(rtcp.size()), &to);
  Serve(rtsp_client.rtcpV_srv_fd);
  EXPECT_TRUE(RecvDatagram(camera, 50).empty());
  EXPECT_EQ(DropCount(DROP_MEDIA), drops + 1);
  SockClose(stranger);
}

TEST_F(InterleavedProxy, ASetupBehindAnotherRequestInOneReadIsRewritten) {
  const std::string options = "OPTIONS rtsp://127.0.0.1:554/live RTSP/1.0\r\nCSeq: 2\r\n\r\n";
  PlayerSends(options + "\r\nSETUP rtsp://127.0.0.1:554/live/trackID=1 RTSP/1.0\r\nCSeq: 3\r\n"
                        "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
  Bytes first = RecvDatagram(camera);
  ASSERT_GT(first.size(), 4u);
  EXPECT_EQ(std::string(first.begin() + 4, first.end()), options + "\r\n");
  Bytes second = RecvDatagram(camera);
  ASSERT_GT(second.size(), 4u);
  std::string setup(second.begin() + 4, second.end());
  EXPECT_NE(setup.find("Transport: RTP/AVP;unicast;client_port=30000-30001\r\n"), std::string::npos) << setup;
}

// The answer is told interleaved only when it carries the CSeq the proxy noted for the
// SETUP, read as the proxy reads every CSeq (at most five digits).
TEST_F(InterleavedProxy, OnlyTheAnswerWithTheSetupsCSeqIsRewritten) {
  struct Case {
    const char* name;
    std::string answerCSeq;
    bool rewritten;
  } cases[] = {
      {"a longer CSeq that starts with it", "123456", false},
      {"the SETUP's CSeq", "12345", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh player stream whose video track is still free.
    ResetPlayerStream();
    rtsp_client.videoSetup = RTSP_SETUP_NONE;
    rtsp_client.rtpV_player = rtsp_client.rtcpV_player = sockaddr_in{};
    PlayerSends("SETUP rtsp://127.0.0.1:554/live/trackID=1 RTSP/1.0\r\nCSeq: 12345\r\n"
                "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
    ASSERT_FALSE(RecvDatagram(camera).empty());
    const std::string answer = "RTSP/1.0 200 OK\r\nCSeq: " + c.answerCSeq +
                               "\r\nTransport: RTP/AVP;unicast;client_port=30000-30001;server_port=28980-28981\r\n\r\n";
    ASSERT_TRUE(RtspTextToPlayer(answer.data(), static_cast<int>(answer.size())));
    const std::string got = PlayerReadsAll();
    EXPECT_EQ(got.find("interleaved=0-1") != std::string::npos, c.rewritten) << got;
  }
}

// A relayed player that takes the track inside its connection gets it from the main
// loop's queue: no straight route for the tunnel thread, which a UDP player would get.
TEST_F(InterleavedProxy, ATrackInsideTheConnectionGetsNoStraightRoute) {
  PlayerSends("SETUP rtsp://127.0.0.1:554/live/trackID=1 RTSP/1.0\r\nCSeq: 3\r\n"
              "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
  ASSERT_FALSE(RecvDatagram(camera).empty());
  CameraSends(Cat({{1, 2, 9, 0}, Text("RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: 1234\r\nTransport: RTP/AVP;unicast;"
                                      "client_port=30000-30001;server_port=28980-28981\r\n\r\n")}));
  ASSERT_GT(rtsp_client.rtpV_srv_fd, 0);
  channel->sockfd_type = SOCK_TYPE_HTTP_TUNNEL;  // as a relayed window's streaming channel
  channel->state = STATE_HT_FW_VIDEO;
  channel->tunnelID = 7;
  SyncPlayerRoute();
  EXPECT_EQ(PlayerRouteTunnel(), 0u);
  ResetPlayerStream();  // the same ports, the track no longer inside the connection
  SyncPlayerRoute();
  EXPECT_EQ(PlayerRouteTunnel(), 7u);
  ClearPlayerRoute();
  channel->sockfd_type = SOCK_TYPE_P2P;
}

TEST_F(InterleavedProxy, UdpTrackSocketsHearOnlyThePortsTheSetupNamed) {
  Peer rtpPort, rtcpPort, elsewhere, otherAddress("127.0.0.2", 0);
  rtsp_client.rtpV_srv_fd = UdpOn();
  rtsp_client.rtcpV_srv_fd = UdpOn();
  rtsp_client.rtpV_player = rtpPort.addr();
  rtsp_client.rtcpV_player = rtcpPort.addr();
  // The same port number on another address than the player's.
  SOCKET samePortElsewhere = UdpOn("127.0.0.2", rtcpPort.port());

  struct Case {
    const char* name;
    SOCKET from;
    SOCKET RtspClient::*to;
    bool relayed;
  };
  const Case cases[] = {
      {"the player's RTP port to the RTP socket", rtpPort.fd(), &RtspClient::rtpV_srv_fd, true},
      {"the player's RTCP port to the RTCP socket", rtcpPort.fd(), &RtspClient::rtcpV_srv_fd, true},
      {"the player's RTP port to the RTCP socket", rtpPort.fd(), &RtspClient::rtcpV_srv_fd, false},
      {"another port of the player's address", elsewhere.fd(), &RtspClient::rtpV_srv_fd, false},
      {"another address", otherAddress.fd(), &RtspClient::rtpV_srv_fd, false},
      {"the RTCP port's number from another address", samePortElsewhere, &RtspClient::rtcpV_srv_fd, false},
  };
  const Bytes rtcp = {0x81, 0xC9, 0x00, 0x01};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t drops = DropCount(DROP_MEDIA);
    sockaddr_in to = AddrOf(rtsp_client.*c.to);
    SockSendTo(c.from, rtcp.data(), static_cast<int>(rtcp.size()), &to);
    Serve(rtsp_client.*c.to);
    EXPECT_EQ(RecvDatagram(camera, c.relayed ? 1000 : 50).empty(), !c.relayed);
    EXPECT_EQ(DropCount(DROP_MEDIA), drops + (c.relayed ? 0 : 1));
  }
  SockClose(samePortElsewhere);
}

TEST(InterleavedFrameHead, WritesTheHeadAndReadsItBack) {
  uint8_t b[INTERLEAVED_HEADER_LEN + 1] = {};
  b[INTERLEAVED_HEADER_LEN] = 0x5A;
  ByteWriter w(b, sizeof b);
  ASSERT_TRUE(WriteInterleavedFrameHead(w, {3, 0x1234}));
  EXPECT_EQ(Bytes(b, b + sizeof b), (Bytes{'$', 3, 0x12, 0x34, 0x5A}));

  ByteReader r(b, sizeof b);
  InterleavedFrameHead h;
  ASSERT_EQ(ReadInterleavedFrameHead(r, &h), INTERLEAVED_OK);
  EXPECT_EQ(h.channel, 3);
  EXPECT_EQ(h.length, 0x1234);
  EXPECT_EQ(r.Remaining(), 1u) << "the packet follows the head";
}

TEST(InterleavedFrameHead, AShortOrForeignHeadIsRefused) {
  struct Case {
    const char* what;
    Bytes in;
    int result;
  };
  const Case cases[] = {
      {"nothing", {}, INTERLEAVED_SHORT},
      {"the '$' alone", {'$'}, INTERLEAVED_SHORT},
      {"half the length", {'$', 0, 0x01}, INTERLEAVED_SHORT},
      {"the whole head", {'$', 1, 0x00, 0x00}, INTERLEAVED_OK},
      {"RTSP text", {'R', 'T', 'S', 'P'}, INTERLEAVED_NOT_FRAME},
  };
  for (const Case& c : cases) {
    ByteReader r(c.in.data(), c.in.size());
    InterleavedFrameHead h = {9, 9};
    EXPECT_EQ(ReadInterleavedFrameHead(r, &h), c.result) << c.what;
    if (c.result == INTERLEAVED_SHORT) {
      EXPECT_EQ(h.channel | h.length, 0) << c.what << ": nothing half-read is left";
    }
  }
  uint8_t b[INTERLEAVED_HEADER_LEN] = {};
  ByteWriter w(b, INTERLEAVED_HEADER_LEN - 1);
  EXPECT_FALSE(WriteInterleavedFrameHead(w, {1, 2}));
  EXPECT_EQ(Bytes(b, b + sizeof b), Bytes(sizeof b, 0)) << "a head that does not fit writes nothing";
}

}  // namespace
