// Tunnel frames: the incremental reader over a real stream socket, and the writer's
// pending rest over a scripted send.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "platform/net.h"
#include "transport/tunnel.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Frame(uint8_t code, const Bytes& payload) {
  Bytes f = {code, static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())};
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A tunnel whose input connection is one end of a stream pair; the test is the relay.
class TunnelReader : public ::testing::Test {
 protected:
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    tunnel_ = tunnel_new_client("127.0.0.1", 80, nullptr, 0, TUNNEL_CONTENT_LENGTH);
    ASSERT_NE(tunnel_, nullptr);
    io_ = TunnelIo(tunnel_);
    io_->in_fd = sv[0];
    relay_ = sv[1];
    SockSetNonBlocking(io_->in_fd, true);
  }
  void TearDown() override {
    tunnel_destroy(tunnel_);
    if (relay_ >= 0) close(relay_);
  }
  void Relay(const Bytes& b) { ASSERT_EQ(write(relay_, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
  Bytes Payload() const { return Bytes(io_->buf, io_->buf + io_->total); }

  Tunnel* tunnel_ = nullptr;
  TunnelTransport* io_ = nullptr;
  int relay_ = -1;
};

TEST_F(TunnelReader, AFrameSplitAnywhereIsAssembledWhole) {
  const Bytes frame = Frame(REQ_MEDIA_DATA, {'a', 'b', 'c', 'd', 'e'});
  // Cut points into the 8 bytes: after the code, inside the length, inside the payload.
  const std::vector<std::vector<size_t>> cuts = {{1}, {2}, {3}, {5}, {1, 2}, {2, 6}, {1, 2, 3, 4, 5, 6, 7}};
  for (const auto& cut : cuts) {
    size_t from = 0;
    int last = 0;
    for (size_t c : cut) {
      Relay(Bytes(frame.begin() + from, frame.begin() + c));
      from = c;
      EXPECT_EQ(tunnel_read(tunnel_), 0) << "cut at " << c;
    }
    Relay(Bytes(frame.begin() + from, frame.end()));
    last = tunnel_read(tunnel_);
    ASSERT_EQ(last, 5) << "last cut at " << from;
    EXPECT_EQ(io_->req, REQ_MEDIA_DATA);
    EXPECT_EQ(Payload(), Bytes({'a', 'b', 'c', 'd', 'e'}));
  }
}

TEST_F(TunnelReader, APayloadOf2048IsAcceptedAnd2049Refused) {
  Relay(Frame(REQ_CONTROL_DATA, Bytes(2048, 0x5A)));
  EXPECT_EQ(tunnel_read(tunnel_), 2048);
  EXPECT_EQ(io_->req, REQ_CONTROL_DATA);
  Relay(Frame(REQ_CONTROL_DATA, Bytes(2049, 0x5A)));
  EXPECT_EQ(tunnel_read(tunnel_), -1);
}

TEST_F(TunnelReader, FillerBetweenDataFramesIsSkippedInsideOneRead) {
  Relay(Cat({Frame(REQ_MEDIA_DATA, {1}), {REQ_FILL_BYTE}, Frame(REQ_FILL, {0, 0, 0}), Frame(REQ_IGNORED, {9}),
             {REQ_FILL_BYTE}, Frame(REQ_CONNECT_DATA, {2, 3})}));
  ASSERT_EQ(tunnel_read(tunnel_), 1);
  EXPECT_EQ(Payload(), Bytes({1}));
  ASSERT_EQ(tunnel_read(tunnel_), 2);
  EXPECT_EQ(io_->req, REQ_CONNECT_DATA);
  EXPECT_EQ(Payload(), Bytes({2, 3}));
  EXPECT_EQ(tunnel_read(tunnel_), 0);  // nothing more yet
}

TEST_F(TunnelReader, AnEmptyDataFrameIsNoClose) {
  Relay(Cat({Frame(REQ_MEDIA_DATA, {}), Frame(REQ_MEDIA_DATA, {7})}));
  EXPECT_EQ(tunnel_read(tunnel_), 0);
  EXPECT_EQ(tunnel_read(tunnel_), 1);
  EXPECT_EQ(Payload(), Bytes({7}));
}

TEST_F(TunnelReader, AFloodOfFillerYieldsAndLeavesTheRestReadable) {
  Relay(Cat({Bytes(TUNNEL_SKIP_MAX + 10, REQ_FILL_BYTE), Frame(REQ_MEDIA_DATA, {4})}));
  EXPECT_EQ(tunnel_read(tunnel_), 0);
  EXPECT_EQ(tunnel_read(tunnel_), 1);
}

struct Ending {
  const char* what;
  Bytes stream;
};

TEST_F(TunnelReader, FramesThatEndTheTunnel) {
  const Ending endings[] = {
      {"close request", {REQ_CLOSE}},
      {"end request", {REQ_END}},
      {"error frame after its payload", Frame(REQ_ERROR, {'x'})},
      {"unknown code with payload", Frame(0x05, {'x'})},
      {"unknown code without payload", {0x41}},
  };
  for (const Ending& e : endings) {
    Relay(Cat({Frame(REQ_MEDIA_DATA, {1}), e.stream}));
    EXPECT_EQ(tunnel_read(tunnel_), 1) << e.what;
    EXPECT_EQ(tunnel_read(tunnel_), -1) << e.what;
  }
}

TEST_F(TunnelReader, TheRelayClosingMidFrameEndsTheTunnel) {
  Relay({REQ_MEDIA_DATA, 0x00, 0x04, 'a'});
  EXPECT_EQ(tunnel_read(tunnel_), 0);
  shutdown(relay_, SHUT_WR);
  EXPECT_EQ(tunnel_read(tunnel_), -1);
}

// A chunk of the GET's answer as a proxy passes it on: hex size, CRLF, data, CRLF.
Bytes Chunk(const Bytes& data, const std::string& sizeLine = "") {
  char size[16];
  snprintf(size, sizeof size, "%zx", data.size());
  const std::string line = (sizeLine.empty() ? std::string(size) : sizeLine) + "\r\n";
  return Cat({Bytes(line.begin(), line.end()), data, {'\r', '\n'}});
}
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes Part(const Bytes& b, size_t from, size_t to) { return Bytes(b.begin() + from, b.begin() + to); }

struct ChunkedCase {
  const char* what;
  std::vector<Bytes> pieces;  // each written, then read until the reader wants more
  bool hangUp;                // the proxy closes after the pieces
  std::vector<Bytes> payloads;  // the data frames read, in order
  bool ends;                  // the tunnel ended
};

TEST_F(TunnelReader, AChunkedAnswerIsReadThroughItsChunking) {
  const Bytes abc = Frame(REQ_MEDIA_DATA, Text("abc"));
  const Bytes big = Frame(REQ_CONTROL_DATA, Bytes(300, 0x33));  // 303 bytes: chunk size 12f
  const Bytes full = Frame(REQ_MEDIA_DATA, Bytes(2048, 0x44));
  const Bytes three = Cat({full, full, full});
  const Bytes bigChunk = Chunk(big);
  const ChunkedCase cases[] = {
      {"one frame in one chunk", {Chunk(abc)}, false, {Text("abc")}, false},
      {"a chunk size split across reads", {Text("1"), Text("2"), Text("f\r"), Part(bigChunk, 4, 10),
                                           Part(bigChunk, 10, bigChunk.size())},
       false, {Bytes(300, 0x33)}, false},
      {"a frame split over three chunks", {Cat({Chunk(Part(abc, 0, 1)), Chunk(Part(abc, 1, 4)), Chunk(Part(abc, 4, 6))})},
       false, {Text("abc")}, false},
      {"the CRLF behind the data in a read of its own", {Part(Chunk(abc), 0, 9), Text("\r"), Text("\n")}, false,
       {Text("abc")}, false},
      {"two frames and filler in one chunk", {Chunk(Cat({abc, {REQ_FILL_BYTE}, Frame(REQ_CONNECT_DATA, Text("z"))}))},
       false, {Text("abc"), Text("z")}, false},
      {"chunk extensions and blanks", {Cat({Chunk(abc, "6;name=value"), Chunk(abc, "6 ;x=\"q\""), Chunk(abc, "6\t")})},
       false, {Text("abc"), Text("abc"), Text("abc")}, false},
      {"upper-case hex with leading zeros", {Chunk(big, "0000012F")}, false, {Bytes(300, 0x33)}, false},
      {"a chunk larger than a frame", {Chunk(three)}, false,
       {Bytes(2048, 0x44), Bytes(2048, 0x44), Bytes(2048, 0x44)}, false},
      {"the last chunk ends the tunnel like a close", {Cat({Chunk(abc), Text("0\r\n\r\n")})}, false, {Text("abc")},
       true},
      {"the last chunk with an extension", {Cat({Chunk(abc), Text("0;end\r\n")})}, false, {Text("abc")}, true},
      {"a hang-up between chunks", {Chunk(abc)}, true, {Text("abc")}, true},
      {"a hang-up inside a chunk", {Part(Chunk(abc), 0, 5)}, true, {}, true},
      {"bad hex", {Text("zz\r\n")}, false, {}, true},
      {"no size at all", {Text("\r\n")}, false, {}, true},
      {"a hex digit after a blank", {Text("6 6\r\n")}, false, {}, true},
      {"an absurd chunk size", {Text("FFFFFFFFF\r\n")}, false, {}, true},
      {"a size just above the largest taken", {Text("1000001\r\n")}, false, {}, true},
      {"data not followed by CRLF", {Cat({Part(Chunk(abc), 0, 9), Text("XY")})}, false, {Text("abc")}, true},
      {"a size line that never ends", {Cat({Text("6;"), Bytes(300, 'x')})}, false, {}, true},
      {"a bare LF ending the size line", {Text("6\n")}, false, {}, true},
  };
  for (const ChunkedCase& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    tunnel_body_start(&io_->body, BODY_CHUNKED, -1);
    std::vector<Bytes> got;
    int last = 0;
    for (const Bytes& piece : c.pieces) {
      Relay(piece);
      while ((last = tunnel_read(tunnel_)) > 0) got.push_back(Payload());
      if (last < 0) break;
    }
    if (last == 0 && c.hangUp) {
      shutdown(relay_, SHUT_WR);
      while ((last = tunnel_read(tunnel_)) > 0) got.push_back(Payload());
    }
    EXPECT_EQ(got, c.payloads);
    EXPECT_EQ(last, c.ends ? -1 : 0);
  }
}

TEST(ChunkFraming, TellsADataStartFromTheEndAndFromGarbage) {
  const struct {
    const char* bytes;
    int last;
    uint32_t left;
  } cases[] = {
      {"5\r\n", 1, 5},
      {"a;x\r\n", 1, 10},
      {"0\r\n", BODY_CLOSED, 0},
      {"g", BODY_MALFORMED, 0},
      {"5\r5", BODY_MALFORMED, 0},
  };
  for (const auto& c : cases) {
    ChunkReader r{};
    int last = BODY_MORE;
    for (const char* p = c.bytes; *p && last == BODY_MORE; p++) last = chunk_feed(&r, static_cast<uint8_t>(*p));
    EXPECT_EQ(last, c.last) << c.bytes;
    if (last == 1) {
      EXPECT_EQ(r.left, c.left) << c.bytes;
    }
    EXPECT_EQ(chunk_feed(&r, '0'), last == 1 ? BODY_MALFORMED : last) << "a byte after it: " << c.bytes;
  }
}

TEST_F(TunnelReader, AnAnswerWithALengthEndsWhenItIsUsedUp) {
  const Bytes abc = Frame(REQ_MEDIA_DATA, Text("abc"));
  tunnel_body_start(&io_->body, BODY_LENGTH, static_cast<int64_t>(abc.size() + 3));
  Relay(Cat({abc, abc}));  // the second frame runs past the declared length
  EXPECT_EQ(tunnel_read(tunnel_), 3);
  EXPECT_EQ(tunnel_read(tunnel_), -1);
}

TEST_F(TunnelReader, AnAnswerThatStopsAtItsLengthIsOverWithoutAnotherByte) {
  const Bytes abc = Frame(REQ_MEDIA_DATA, Text("abc"));
  tunnel_body_start(&io_->body, BODY_LENGTH, static_cast<int64_t>(abc.size()));
  Relay(abc);  // and the proxy keeps the connection open, silent
  EXPECT_EQ(tunnel_read(tunnel_), 3);
  EXPECT_TRUE(io_->body.ended) << "the tunnel thread would wait for ever for a byte that never comes";
  EXPECT_EQ(tunnel_read(tunnel_), -1);
}

// A relay stream and what the reader must make of it, in order.
struct Stream {
  Bytes bytes;
  std::vector<Bytes> payloads;
};

// Media, filler, control, an empty frame and a frame of the largest payload.
Stream MixedFrames() {
  const Bytes big(TUNNEL_BUF_SIZE, 0x6B);
  return {Cat({Frame(REQ_MEDIA_DATA, Text("first")), {REQ_FILL_BYTE}, Frame(REQ_FILL, {0, 0}),
               Frame(REQ_CONTROL_DATA, Text("ctl")), Frame(REQ_MEDIA_DATA, {}), Frame(REQ_MEDIA_DATA, big),
               Frame(REQ_CONNECT_DATA, Text("z"))}),
          {Text("first"), Text("ctl"), big, Text("z")}};
}

// The stream as a proxy's chunked answer, in chunks of at most size bytes.
Bytes Chunked(const Bytes& b, size_t size) {
  Bytes out;
  for (size_t at = 0; at < b.size(); at += size) out = Cat({out, Chunk(Part(b, at, std::min(b.size(), at + size)))});
  return out;
}

// Reads until the reader wants more (or the tunnel ends), as the tunnel thread does: one
// receive, then what the buffer holds.
int ReadAll(Tunnel* t, std::vector<Bytes>* got) {
  TunnelTransport* io = TunnelIo(t);
  for (int n = tunnel_read(t);; n = tunnel_read_buffered(t)) {
    if (n < 0) return -1;
    if (n > 0) got->push_back(Bytes(io->buf, io->buf + io->total));
    if (!tunnel_frame_buffered(t)) return 0;
  }
}

TEST_F(TunnelReader, AStreamCutAtEveryByteGivesTheSameFramesInOrder) {
  const Stream plain = MixedFrames();
  for (bool chunked : {false, true}) {
    const Bytes wire = chunked ? Chunked(plain.bytes, 700) : plain.bytes;
    for (size_t cut = 1; cut < wire.size(); cut++) {
      SCOPED_TRACE(std::string(chunked ? "chunked" : "plain") + ", cut at " + std::to_string(cut));
      TearDown();
      SetUp();
      if (chunked) tunnel_body_start(&io_->body, BODY_CHUNKED, -1);
      std::vector<Bytes> got;
      Relay(Part(wire, 0, cut));
      ASSERT_EQ(ReadAll(tunnel_, &got), 0);
      Relay(Part(wire, cut, wire.size()));
      ASSERT_EQ(ReadAll(tunnel_, &got), 0);
      ASSERT_EQ(got, plain.payloads);
    }
  }
}

TEST_F(TunnelReader, AStreamInSmallPiecesIsReadWhole) {
  // Each piece read before the next is written: frames and chunk lines cut everywhere.
  const Stream plain = MixedFrames();
  for (size_t piece : {1, 2, 3, 5, 1000}) {
    for (bool chunked : {false, true}) {
      SCOPED_TRACE(std::to_string(piece) + (chunked ? " chunked" : " plain"));
      TearDown();
      SetUp();
      if (chunked) tunnel_body_start(&io_->body, BODY_CHUNKED, -1);
      const Bytes wire = chunked ? Chunked(plain.bytes, 9) : plain.bytes;
      std::vector<Bytes> got;
      for (size_t at = 0; at < wire.size(); at += piece) {
        Relay(Part(wire, at, std::min(wire.size(), at + piece)));
        ASSERT_EQ(ReadAll(tunnel_, &got), 0);
      }
      EXPECT_EQ(got, plain.payloads);
    }
  }
}

TEST_F(TunnelReader, ManyFramesComeFromOneReceive) {
  // More than the receive buffer holds: the rest comes with the next receive.
  std::vector<Bytes> sent;
  Bytes wire;
  for (int i = 0; i < 40; i++) {
    sent.push_back(Bytes(1000, static_cast<uint8_t>(i)));
    wire = Cat({wire, Frame(REQ_MEDIA_DATA, sent.back())});
  }
  ASSERT_GT(wire.size(), static_cast<size_t>(TUNNEL_RX_SIZE));
  Relay(wire);
  std::vector<Bytes> got;
  ASSERT_EQ(ReadAll(tunnel_, &got), 0);
  EXPECT_EQ(got.size(), static_cast<size_t>(TUNNEL_RX_SIZE / 1003)) << "every whole frame of one receive";
  ASSERT_EQ(ReadAll(tunnel_, &got), 0);
  EXPECT_EQ(got, sent);
}

TEST_F(TunnelReader, AFrameLongerThanTheRestOfTheBufferIsCompletedByTheNextReceive) {
  // Small frames up to a few bytes short of the buffer's end, then the largest frame,
  // which the first receive cuts.
  const Bytes small = Frame(REQ_MEDIA_DATA, Bytes(97, 0x11));  // 100 bytes
  const int count = TUNNEL_RX_SIZE / 100 - 1;
  Bytes wire;
  for (int i = 0; i < count; i++) wire = Cat({wire, small});
  const Bytes big(TUNNEL_BUF_SIZE, 0x22);
  wire = Cat({wire, Frame(REQ_CONTROL_DATA, big)});
  Relay(wire);
  std::vector<Bytes> got;
  ASSERT_EQ(ReadAll(tunnel_, &got), 0);
  EXPECT_EQ(got.size(), static_cast<size_t>(count));
  ASSERT_EQ(ReadAll(tunnel_, &got), 0);
  ASSERT_EQ(got.size(), static_cast<size_t>(count + 1));
  EXPECT_EQ(got.back(), big);
  EXPECT_EQ(io_->req, REQ_CONTROL_DATA);
}

TEST_F(TunnelReader, AReadOfTheBufferAloneNeverReceives) {
  Relay(Frame(REQ_MEDIA_DATA, Text("a")));
  EXPECT_EQ(tunnel_read_buffered(tunnel_), 0);
  EXPECT_FALSE(tunnel_frame_buffered(tunnel_));
  EXPECT_EQ(tunnel_read(tunnel_), 1);
  // The whole frames of a receive are buffered; the next one waits in the socket.
  Relay(Cat({Frame(REQ_MEDIA_DATA, Text("b")), Frame(REQ_MEDIA_DATA, Text("c"))}));
  EXPECT_EQ(tunnel_read(tunnel_), 1);
  EXPECT_TRUE(tunnel_frame_buffered(tunnel_));
  Relay(Frame(REQ_MEDIA_DATA, Text("d")));
  EXPECT_EQ(tunnel_read_buffered(tunnel_), 1);
  EXPECT_EQ(Payload(), Text("c"));
  EXPECT_EQ(tunnel_read_buffered(tunnel_), 0);
  EXPECT_EQ(tunnel_read(tunnel_), 1);
  EXPECT_EQ(Payload(), Text("d"));
}

// The output side: each send takes what the script says (-1: fails with that error).
struct Take {
  int count;
  int error;
};
std::deque<Take> script;
Bytes wire;

int ScriptedSend(SOCKET, const void* buf, int len) {
  Take t = script.empty() ? Take{len, 0} : script.front();
  if (!script.empty()) script.pop_front();
  if (t.count < 0) {
    SockSetLastError(t.error);
    return -1;
  }
  const int n = t.count < len ? t.count : len;
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  wire.insert(wire.end(), p, p + n);
  return n;
}

struct Write {
  uint8_t code;
  uint8_t fill;        // payload bytes, all this value; 0: no payload
  int size;
  std::vector<Take> takes;
  int result;
};

struct WriteCase {
  const char* what;
  std::vector<Write> writes;
  std::vector<int> onWire;  // indexes of the writes whose frames reach the relay, in order
};

// A tunnel whose output handle is never touched: every send is scripted.
Tunnel* ScriptedTunnel() {
  Tunnel* t = tunnel_new_client("127.0.0.1", 80, nullptr, 0, TUNNEL_CONTENT_LENGTH);
  if (t) TunnelIo(t)->out_fd = 1000;
  return t;
}
void DropScripted(Tunnel* t) {
  TunnelIo(t)->out_fd = INVALID_SOCKET;
  tunnel_destroy(t);
}

class TunnelWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    tunnelSend = ScriptedSend;
    script.clear();
    wire.clear();
  }
  void TearDown() override { tunnelSend = SockSend; }
};

Bytes FrameOf(const Write& w) {
  if (w.code & REQ_NO_PAYLOAD) return {w.code};
  return Frame(w.code, Bytes(static_cast<size_t>(w.size), w.fill));
}

TEST_F(TunnelWriter, ThePendingRestGoesFirstAndAFrameOfferedMeanwhileIsDropped) {
  const int A = 10;  // payload sizes: frames of 13 bytes
  const WriteCase cases[] = {
      {"whole frames", {{REQ_MEDIA_DATA, 1, A, {}, 1}, {REQ_CONTROL_DATA, 2, A, {}, 1}}, {0, 1}},
      {"a partial send leaves a rest that goes out before the next frame",
       {{REQ_MEDIA_DATA, 1, A, {{5, 0}}, 5}, {REQ_MEDIA_DATA, 2, A, {}, 1}}, {0, 1}},
      {"a rest that still goes out only in part drops the frame offered meanwhile",
       {{REQ_MEDIA_DATA, 1, A, {{5, 0}}, 5}, {REQ_MEDIA_DATA, 2, A, {{3, 0}}, 0}, {REQ_MEDIA_DATA, 3, A, {}, 1}},
       {0, 2}},
      {"a failed send keeps the whole frame pending",
       {{REQ_MEDIA_DATA, 1, A, {{-1, WSAEWOULDBLOCK}}, -1}, {REQ_MEDIA_DATA, 2, A, {}, 1}}, {0, 1}},
      {"a failed send of the rest keeps it and drops the new frame",
       {{REQ_MEDIA_DATA, 1, A, {{4, 0}}, 4}, {REQ_MEDIA_DATA, 2, A, {{-1, WSAEWOULDBLOCK}}, -1},
        {REQ_MEDIA_DATA, 3, A, {}, 1}},
       {0, 2}},
      {"a frame without payload follows the rest", {{REQ_MEDIA_DATA, 1, A, {{1, 0}}, 1}, {REQ_CLOSE, 0, 0, {}, 0}},
       {0, 1}},
      {"the largest payload", {{REQ_MEDIA_DATA, 7, TUNNEL_PAYLOAD_MAX, {}, 1}}, {0}},
      {"a payload beyond one frame is refused unsent", {{REQ_MEDIA_DATA, 7, TUNNEL_PAYLOAD_MAX + 1, {}, -1}}, {}},
  };
  for (const WriteCase& c : cases) {
    Tunnel* tunnel = ScriptedTunnel();
    ASSERT_NE(tunnel, nullptr);
    wire.clear();
    Bytes expected;
    for (int i : c.onWire) {
      Bytes f = FrameOf(c.writes[static_cast<size_t>(i)]);
      expected.insert(expected.end(), f.begin(), f.end());
    }
    for (const Write& w : c.writes) {
      script.assign(w.takes.begin(), w.takes.end());
      Bytes payload(static_cast<size_t>(w.size), w.fill);
      EXPECT_EQ(tunnel_write_request(tunnel, w.code, payload.data(), w.size), w.result) << c.what;
    }
    EXPECT_EQ(wire, expected) << c.what;
    EXPECT_EQ(TunnelIo(tunnel)->pending_len, 0) << c.what;
    DropScripted(tunnel);
  }
}

TEST_F(TunnelWriter, ABrokenPipeOnAFrameWithoutPayloadDisconnectsTheOutput) {
  Tunnel* tunnel = ScriptedTunnel();
  ASSERT_NE(tunnel, nullptr);
  TunnelIo(tunnel)->out_fd = SockTcp();  // a real handle, for the disconnect to close
  script = {{-1, PLATFORM_EPIPE}};
  EXPECT_EQ(tunnel_write_request(tunnel, REQ_CLOSE, nullptr, 0), -1);
  EXPECT_EQ(TunnelIo(tunnel)->out_fd, INVALID_SOCKET);
  EXPECT_EQ(tunnel_write_request(tunnel, REQ_MEDIA_DATA, "x", 1), -1);  // no output any more
  tunnel_destroy(tunnel);
}

// The frame record: its bytes for a payload frame and a bare code, read back, and what
// a frame cut short or a buffer too small gives.
TEST(TunnelFrameRecord, WritesTheHeadAndPayloadAndReadsThemBack) {
  struct Case {
    const char* what;
    uint8_t code;
    Bytes payload;
    Bytes wire;
  };
  const Case cases[] = {
      {"media data", REQ_MEDIA_DATA, {0xAB, 0xCD}, {REQ_MEDIA_DATA, 0x00, 0x02, 0xAB, 0xCD}},
      {"an empty payload", REQ_CONTROL_DATA, {}, {REQ_CONTROL_DATA, 0x00, 0x00}},
      {"a long payload", REQ_FILL, Bytes(0x0123, 0), Cat({{REQ_FILL, 0x01, 0x23}, Bytes(0x0123, 0)})},
      {"a bare code", REQ_CLOSE, {}, {REQ_CLOSE}},
      {"a bare code ignores a payload", REQ_FILL_BYTE, {1, 2, 3}, {REQ_FILL_BYTE}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes b(c.wire.size() + 1, 0x5A);
    ASSERT_EQ(WriteTunnelFrame(b.data(), b.size(), c.code, c.payload.data(), static_cast<int>(c.payload.size())),
              static_cast<int>(c.wire.size()));
    EXPECT_EQ(Bytes(b.begin(), b.end() - 1), c.wire);
    EXPECT_EQ(b.back(), 0x5A) << "nothing past the frame is touched";

    ByteReader r(c.wire.data(), c.wire.size());
    TunnelFrameHead h;
    ASSERT_TRUE(ReadTunnelFrameHead(r, &h));
    EXPECT_EQ(h.code, c.code);
    EXPECT_EQ(static_cast<int>(h.length) + TunnelFrameHeadLen(c.code), static_cast<int>(c.wire.size()));
    EXPECT_EQ(r.Remaining(), h.length) << "the payload follows the head";
  }
}

TEST(TunnelFrameRecord, AShortHeadOrBufferIsRefused) {
  struct Case {
    const char* what;
    Bytes in;
    bool ok;
  };
  const Case cases[] = {
      {"nothing", {}, false},
      {"the code alone of a payload frame", {REQ_MEDIA_DATA}, false},
      {"half the length", {REQ_MEDIA_DATA, 0x00}, false},
      {"the whole head", {REQ_MEDIA_DATA, 0x00, 0x09}, true},
      {"a bare code", {REQ_END}, true},
  };
  for (const Case& c : cases) {
    ByteReader r(c.in.data(), c.in.size());
    TunnelFrameHead h = {0x77, 0x7777};
    EXPECT_EQ(ReadTunnelFrameHead(r, &h), c.ok) << c.what;
    if (!c.ok) {
      EXPECT_EQ(h.code | h.length, 0) << c.what << ": nothing half-read is left";
    }
  }
  uint8_t b[TUNNEL_FRAME_HEAD + 1] = {};
  EXPECT_EQ(WriteTunnelFrame(b, sizeof b, REQ_MEDIA_DATA, "ab", 2), -1);
  EXPECT_EQ(WriteTunnelFrame(b, 0, REQ_CLOSE, nullptr, 0), -1);
  EXPECT_EQ(Bytes(b, b + sizeof b), Bytes(sizeof b, 0)) << "a frame that does not fit writes nothing";
  ByteWriter w(b, TUNNEL_FRAME_HEAD - 1);
  EXPECT_FALSE(WriteTunnelFrameHead(w, {REQ_MEDIA_DATA, 1}));
  EXPECT_EQ(w.Offset(), 0u);
}

}  // namespace
