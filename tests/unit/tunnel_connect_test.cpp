// A tunnel opened against a tunnel server on loopback: the POST/GET pair, frames both
// ways, the response statuses that fail the open, and proxy credentials that never show.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/clock.h"
#include "core/log.h"
#include "platform/net.h"
#include "platform/readset.h"
#include "platform/system.h"
#include "support/fake_clock.h"
#include "support/tcp_listener.h"
#include "support/tunnel_server.h"
#include "transport/http_connect.h"
#include "transport/tunnel.h"

namespace {

using support::ReadHead;
using support::ReadToClose;
using support::TunnelServer;

std::string Target(const std::string& head) {
  const size_t sp = head.find(' ');
  return head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
}

// Waits (up to 2 s) for the tunnel's input to be readable, then reads it once: the
// length of the data frame read, or tunnel_read's failure (-1 when nothing came).
int ReadWhenReady(Tunnel* t) {
  const SOCKET in = TunnelIo(t)->in_fd;
  ReadSet set;
  ReadSetZero(&set);
  ReadSetAdd(&set, in);
  const bool ready = SockSelect(in + 1, &set, 2000000) == 1;
  EXPECT_TRUE(ready) << "the tunnel's input is readable";
  return ready ? tunnel_read(t) : -1;
}

// Takes a tunnel out of the list again, as the tunnel thread does before destroying it.
void Unlist(Tunnel* t) {
  std::lock_guard<std::mutex> lock(ServiceMutex());
  UnlinkTunnel(t);
}

TEST(TunnelConnect, OpensThePostGetPairAndCarriesFramesBothWays) {
  // The GET's answer comes with a first frame in the same segment.
  TunnelServer server(std::string("HTTP/1.1 200 OK\r\n\r\n") + std::string("\x08\x00\x03" "abc", 6));
  Tunnel* t = open_http_tunnel("127.0.0.1", server.port(), nullptr, 0, nullptr, nullptr);
  server.Join();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(tunnelList, t);
  const std::string host = "Host:127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  EXPECT_EQ(server.postHead().rfind("POST /index.html?crap=", 0), 0u) << server.postHead();
  EXPECT_EQ(server.getHead().rfind("GET /index.html?crap=", 0), 0u) << server.getHead();
  EXPECT_EQ(Target(server.postHead()), Target(server.getHead()));  // one number pairs them
  // The POST declares its body, the GET has none.
  EXPECT_NE(server.postHead().find("\r\n" + host + "Connection:close\r\nContent-Length:102399\r\n\r\n"),
            std::string::npos)
      << server.postHead();
  EXPECT_NE(server.getHead().find("\r\n" + host + "Connection:close\r\n\r\n"), std::string::npos) << server.getHead();
  for (const std::string& head : {server.postHead(), server.getHead()}) {
    EXPECT_EQ(head.find("User-Agent"), std::string::npos);
    EXPECT_EQ(head.find("Proxy-Authorization"), std::string::npos);
  }

  TunnelTransport* io = TunnelIo(t);
  ASSERT_EQ(ReadWhenReady(t), 3);
  EXPECT_EQ(io->req, REQ_CONNECT_DATA);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(io->buf), 3), "abc");

  EXPECT_EQ(tunnel_write_control_data(t, "xyz", 3), 1);
  Unlist(t);
  EXPECT_EQ(tunnel_destroy(t), 1);
  // The relay sees the frame, then the close request, then the end of the stream.
  EXPECT_EQ(ReadToClose(server.post()), std::string("\x09\x00\x03" "xyz" "\x46", 7));
  EXPECT_EQ(ReadToClose(server.get()), "");
}

struct Refusal {
  const char* what;
  std::string reply;
  bool hangUp;
};

TEST(TunnelConnect, AnyAnswerButHttp1With200FailsTheOpenAndLeavesNothingBehind) {
  const Refusal cases[] = {
      {"version 2.0", "HTTP/2.0 200 OK\r\n\r\n", false},
      {"version 1.2", "HTTP/1.2 200 OK\r\n\r\n", false},
      {"not found", "HTTP/1.1 404 Not Found\r\n\r\n", false},
      {"proxy wants credentials", "HTTP/1.0 407 Proxy Authentication Required\r\n\r\n", false},
      {"proxy forbids the target", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", false},
      {"a body in a coding frames cannot be read from", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", false},
      {"wrong credentials", "HTTP/1.0 401 Unauthorized\r\n\r\n", false},
      {"no status line", "hello\r\n\r\n", false},
      {"closed mid-head", "HTTP/1.1 200 OK\r\n", true},
  };
  for (const Refusal& c : cases) {
    Tunnel* before = tunnelList;
    TunnelServer server(c.reply, c.hangUp);
    EXPECT_EQ(open_http_tunnel("127.0.0.1", server.port(), nullptr, 0, nullptr, nullptr), nullptr) << c.what;
    server.Join();
    EXPECT_EQ(tunnelList, before) << c.what;
    EXPECT_EQ(ReadToClose(server.post()), "\x46") << c.what;  // closed with its close request
    EXPECT_EQ(ReadToClose(server.get()), "") << c.what;
  }
}

TEST(TunnelConnect, AChunkedAnswerKeepsTheFirstChunkThatCameWithTheHead) {
  // As squid passes the relay's answer on to an HTTP/1.1 client: chunked, the first
  // frames in the same segment as the head, a frame cut across two chunks.
  TunnelServer server(std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n") +
                      std::string("4\r\n\x08\x00\x03" "a\r\n2\r\nbc\r\n", 16));
  Tunnel* t = open_http_tunnel("127.0.0.1", server.port(), nullptr, 0, nullptr, nullptr);
  server.Join();
  ASSERT_NE(t, nullptr);
  TunnelTransport* io = TunnelIo(t);
  ASSERT_EQ(ReadWhenReady(t), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(io->buf), 3), "abc");
  Unlist(t);
  tunnel_destroy(t);
}

TEST(TunnelConnect, NoServerListeningFailsTheOpen) {
  Tunnel* before = tunnelList;
  EXPECT_EQ(open_http_tunnel("127.0.0.1", support::ClosedTcpPort(), nullptr, 0, nullptr, nullptr), nullptr);
  EXPECT_EQ(tunnelList, before);
}

// Every log line on, to the console and the file, so a leak would show.
class TunnelCredentials : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("pomrex-tunnel-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    SetProgramFilesDir(dir_.c_str());
    logSinks = LOG_SINK_CONSOLE | LOG_SINK_FILE;
    logCategories = 0xFFFFFFFFu;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
  }
  std::string Shown() {
    logSinks = 0;
    logCategories = 0;
    std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    std::ifstream f(dir_ / LOG_FILE_NAME);
    std::stringstream file;
    file << f.rdbuf();
    SetProgramFilesDir(".");
    std::filesystem::remove_all(dir_);
    return out + file.str();
  }
  std::filesystem::path dir_;
};

TEST_F(TunnelCredentials, GoToTheProxyAsBasicAndNeverIntoALine) {
  TunnelServer proxy("HTTP/1.0 200 OK\r\n\r\n");
  // RFC 7617's example credentials.
  Tunnel* t = open_http_tunnel("198.51.100.7", 80, "127.0.0.1", proxy.port(), "Aladdin:open sesame", "Pelkor-P2Pc");
  proxy.Join();
  if (t) Unlist(t);
  tunnel_destroy(t);
  const std::string shown = Shown();
  ASSERT_NE(t, nullptr);
  for (const std::string& head : {proxy.postHead(), proxy.getHead()}) {
    EXPECT_NE(head.find(" http://198.51.100.7:80/index.html?crap="), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nHost:198.51.100.7:80\r\nConnection:close\r\n"
                        "Proxy-Authorization:Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"
                        "User-Agent:Pelkor-P2Pc\r\n"),
              std::string::npos)
        << head;
  }
  EXPECT_EQ(proxy.postHead().substr(proxy.postHead().size() - 25), "Content-Length:102399\r\n\r\n");
  EXPECT_NE(shown.find("proxy credentials set"), std::string::npos);
  EXPECT_EQ(shown.find("open sesame"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("QWxhZGRpbjpvcGVuIHNlc2FtZQ"), std::string::npos) << shown;
}

// The output connection's declared body: a listener takes each POST the tunnel opens.
class TunnelReopen : public ::testing::Test {
 protected:
  static constexpr int BODY = 64;  // the declared body of each POST
  void SetUp() override {
    uint16_t port = 0;
    listen_ = support::TcpListenerOn(4, &port);
    ASSERT_GE(listen_, 0);
    tunnel_ = tunnel_new_client("127.0.0.1", port, nullptr, 0, BODY + 1);
    ASSERT_NE(tunnel_, nullptr);
    ASSERT_EQ(tunnel_out_connect(tunnel_), 0);
    SockSetNonBlocking(TunnelIo(tunnel_)->out_fd, true);
    first_ = Accept();
    firstHead_ = ReadHead(first_);
  }
  void TearDown() override {
    tunnelSend = SockSend;
    tunnel_destroy(tunnel_);
    for (int fd : {listen_, first_, second_})
      if (fd >= 0) close(fd);
  }
  int Accept() {
    int fd = accept(listen_, nullptr, nullptr);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  }
  // The joining POST's connect is decided and the tunnel thread's step finishes it: its
  // head goes out, then what was held for it.
  void Joins() {
    TunnelTransport* io = TunnelIo(tunnel_);
    ASSERT_GE(io->join_fd, 0) << "a POST joins";
    pollfd p{io->join_fd, POLLOUT, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    ASSERT_EQ(tunnel_out_join_step(tunnel_, true), 1);
  }
  // Writes a media frame of n payload bytes, all of value v.
  int Write(int n, uint8_t v) {
    std::string payload(static_cast<size_t>(n), static_cast<char>(v));
    return tunnel_write_media_data(tunnel_, payload.data(), n);
  }
  static std::string FrameText(int n, uint8_t v) {
    return std::string{'\x02', '\0', static_cast<char>(n)} + std::string(static_cast<size_t>(n), static_cast<char>(v));
  }
  // Closes the tunnel after frames 1..5 of 10 bytes (values 1..5), the fifth past the
  // first body: that body is the four frames and filler to exactly 64 bytes (the old
  // connection stayed open until the close); the fifth frame and the close request are
  // on the second.
  void ClosesWithFiveFramesOnTwoPosts() {
    Unlist(tunnel_);
    tunnel_destroy(tunnel_);
    tunnel_ = nullptr;
    std::string body;
    for (uint8_t v = 1; v <= 4; v++) body += FrameText(10, v);
    body += std::string{'\x03', '\0', '\x09'} + std::string(9, '\0');
    EXPECT_EQ(ReadToClose(first_), body);
    EXPECT_EQ(ReadToClose(second_), FrameText(10, 5) + "\x46");
  }
  Tunnel* tunnel_ = nullptr;
  int listen_ = -1, first_ = -1, second_ = -1;
  std::string firstHead_;
};

TEST_F(TunnelReopen, AFrameThatWouldPassTheBodyGoesOnANewPostOfTheSameTunnel) {
  EXPECT_NE(firstHead_.find("Content-Length:64\r\n"), std::string::npos) << firstHead_;
  for (uint8_t v = 1; v <= 4; v++) ASSERT_EQ(Write(10, v), 1);  // 4 x 13 = 52 bytes
  EXPECT_EQ(TunnelIo(tunnel_)->bytes, 52);
  ASSERT_EQ(Write(10, 5), 1);  // 65 would pass 64: filler ends the body, a new POST takes it
  Joins();
  second_ = Accept();
  const std::string secondHead = ReadHead(second_);
  EXPECT_EQ(Target(secondHead), Target(firstHead_));  // the same request-target number
  EXPECT_EQ(secondHead.rfind("POST ", 0), 0u) << secondHead;
  EXPECT_NE(secondHead.find("Content-Length:64\r\n"), std::string::npos) << secondHead;
  EXPECT_EQ(TunnelIo(tunnel_)->bytes, 13);
  ClosesWithFiveFramesOnTwoPosts();
}

// Takes only the first bytes of the send it is armed for, then everything.
int takeOnce = -1;
int TakePartOnce(SOCKET s, const void* buf, int len) {
  if (takeOnce >= 0 && takeOnce < len) {
    const int n = SockSend(s, buf, takeOnce);
    takeOnce = -1;
    return n;
  }
  return SockSend(s, buf, len);
}

TEST_F(TunnelReopen, TheRestOfAFrameStillPendingGoesOnTheOldConnectionFirst) {
  for (uint8_t v = 1; v <= 3; v++) ASSERT_EQ(Write(10, v), 1);
  tunnelSend = TakePartOnce;
  takeOnce = 5;
  ASSERT_EQ(Write(10, 4), 5);  // 8 bytes of it pending
  ASSERT_EQ(Write(10, 5), 1);  // the rest, filler, the new POST, then this frame
  Joins();
  second_ = Accept();
  ReadHead(second_);
  ClosesWithFiveFramesOnTwoPosts();
}

TEST_F(TunnelReopen, AFrameThatFillsTheBodyExactlyOpensTheNextPostAtOnce) {
  for (uint8_t v = 1; v <= 4; v++) ASSERT_EQ(Write(10, v), 1);
  ASSERT_EQ(Write(9, 5), 1);  // 52 + 12 = 64: the body is complete, no filler needed
  // The relay ends a complete body and waits for the next POST: it comes now, not with
  // the next frame.
  Joins();
  second_ = Accept();
  const std::string secondHead = ReadHead(second_);
  EXPECT_EQ(Target(secondHead), Target(firstHead_));
  EXPECT_EQ(TunnelIo(tunnel_)->bytes, 0);
  ASSERT_EQ(Write(1, 6), 1);
  Unlist(tunnel_);
  tunnel_destroy(tunnel_);
  tunnel_ = nullptr;
  std::string body;
  for (uint8_t v = 1; v <= 4; v++) body += FrameText(10, v);
  EXPECT_EQ(ReadToClose(first_), body + FrameText(9, 5));
  EXPECT_EQ(ReadToClose(second_), FrameText(1, 6) + "\x46");
}

// What a relay or proxy sends on the output connection is read, so the tunnel thread's
// wait never finds it readable again; only a refusal or the end of the current POST ends
// the tunnel.
bool Readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

struct OutputAnswer {
  const char* name;
  std::string bytes;  // what the relay or proxy writes on the current POST
  bool closes;        // and whether it closes it after
  int want;           // tunnel_out_answer's result
};

TEST_F(TunnelReopen, WhatArrivesOnTheCurrentPostIsReadAndOnlyARefusalOrACloseEndsTheTunnel) {
  const OutputAnswer cases[] = {
      {"an answer head sent at once is dropped", "HTTP/1.1 200 OK\r\nContent-Type:application/octet-stream\r\n\r\n",
       false, 0},
      {"a proxy's 407 ends it", "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length:0\r\n\r\n", false, -1},
      {"a proxy's 403 ends it", "HTTP/1.0 403 Forbidden\r\n\r\n", true, -1},
      {"the relay's close ends it", "", true, -1},
  };
  for (const OutputAnswer& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (!c.bytes.empty()) {
      ASSERT_EQ(send(first_, c.bytes.data(), c.bytes.size(), 0), static_cast<ssize_t>(c.bytes.size()));
    }
    if (c.closes) shutdown(first_, SHUT_WR);
    const SOCKET out = TunnelIo(tunnel_)->out_fd;
    ASSERT_TRUE(Readable(out, 2000));
    EXPECT_EQ(tunnel_out_answer(tunnel_, out), c.want);
    if (c.want == 0) {
      EXPECT_FALSE(Readable(out, 0)) << "left readable";
    }
  }
}

TEST_F(TunnelReopen, TheAnswerAndCloseOfAFinishedBodyCloseTheOldConnectionOnly) {
  for (uint8_t v = 1; v <= 5; v++) ASSERT_EQ(Write(10, v), 1);  // the fifth re-opens
  Joins();
  second_ = Accept();
  ReadHead(second_);
  const SOCKET old = TunnelIo(tunnel_)->retired_fd;
  ASSERT_GT(old, 0);
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length:0\r\n\r\n";
  ASSERT_EQ(send(first_, answer.data(), answer.size(), 0), static_cast<ssize_t>(answer.size()));
  shutdown(first_, SHUT_WR);
  for (int turn = 0; turn < 4 && TunnelIo(tunnel_)->retired_fd == old; turn++) {
    ASSERT_TRUE(Readable(old, 2000));
    EXPECT_EQ(tunnel_out_answer(tunnel_, old), 0) << "a finished body's answer never ends the tunnel";
  }
  EXPECT_EQ(TunnelIo(tunnel_)->retired_fd, INVALID_SOCKET);
  ASSERT_EQ(Write(10, 6), 1);  // the tunnel goes on on its new POST
}

// The next POST connects without a wait: what is written meanwhile waits in the
// tunnel's hold (a frame that fills the body exactly starts the join at once) and goes
// out, in order and behind the new head, once the tunnel thread's step sees it
// connected; a hold that is full drops the frame and counts it.
TEST_F(TunnelReopen, FramesWrittenWhileThePostJoinsFollowItsHeadInOrder) {
  for (uint8_t v = 1; v <= 4; v++) ASSERT_EQ(Write(10, v), 1);
  ASSERT_EQ(Write(9, 5), 1);  // 64: complete, the next POST is under way
  TunnelTransport* io = TunnelIo(tunnel_);
  ASSERT_GE(io->join_fd, 0);
  EXPECT_EQ(io->out_fd, INVALID_SOCKET);
  std::string held;
  for (uint8_t v = 6; v <= 9; v++) {
    ASSERT_EQ(Write(10, v), 1) << "held";
    held += FrameText(10, v);
  }
  EXPECT_EQ(io->held_len, static_cast<int>(held.size()));
  // More than the hold takes: whole frames only, the rest dropped and counted.
  const std::string big(TUNNEL_PAYLOAD_MAX, 'x');
  int fit = 0;
  while (tunnel_write_media_data(tunnel_, big.data(), TUNNEL_PAYLOAD_MAX) == 1) fit++;
  EXPECT_EQ(fit, (TUNNEL_HOLD_SIZE - static_cast<int>(held.size())) / (TUNNEL_PAYLOAD_MAX + 3));
  EXPECT_EQ(io->frames_dropped, 1u);
  EXPECT_EQ(tunnel_out_join_step(tunnel_, false), 0) << "not decided: still joining";
  Joins();
  second_ = Accept();
  const std::string secondHead = ReadHead(second_);
  EXPECT_EQ(Target(secondHead), Target(firstHead_));
  // The small body of 64 passes to further POSTs as the held frames go out: the second
  // carries the first four held frames (52 bytes) and filler.
  std::string got;
  char c[64];
  ASSERT_EQ(recv(second_, c, 52, MSG_WAITALL), 52);
  got.assign(c, 52);
  EXPECT_EQ(got, held);
  EXPECT_GE(io->join_fd, 0) << "the big frames wait for the third POST";
}

// A tunnel closed while its next POST connects lets the connect finish: the frames held
// for it and the close request go on the new POST, so that the relay learns of the end
// even through a proxy that keeps its own connection to the relay open.
TEST_F(TunnelReopen, AClosedTunnelWhoseNextPostJoinsSendsWhatItHeldAndTheCloseThere) {
  for (uint8_t v = 1; v <= 4; v++) ASSERT_EQ(Write(10, v), 1);
  ASSERT_EQ(Write(9, 5), 1);  // 64: complete, the next POST is under way
  ASSERT_GE(TunnelIo(tunnel_)->join_fd, 0);
  ASSERT_EQ(Write(10, 6), 1) << "held";
  Unlist(tunnel_);
  tunnel_destroy(tunnel_);
  tunnel_ = nullptr;
  second_ = Accept();
  ReadHead(second_);
  EXPECT_EQ(ReadToClose(second_), FrameText(10, 6) + "\x46");
}

// A joining POST that cannot connect, or does not within the connect time, leaves the
// tunnel without output: what was held goes with it.
TEST_F(TunnelReopen, AJoinThatFailsOrTimesOutLeavesNoOutput) {
  for (bool timeout : {false, true}) {
    SCOPED_TRACE(timeout ? "times out" : "refused");
    TearDown();
    SetUp();
    if (!timeout) {
      close(listen_);  // nobody listens any more
      listen_ = -1;
    }
    for (uint8_t v = 1; v <= 4; v++) ASSERT_EQ(Write(10, v), 1);
    Write(9, 5);
    TunnelTransport* io = TunnelIo(tunnel_);
    if (io->join_fd >= 0) {
      Write(10, 6);
      EXPECT_GT(io->held_len, 0);
      if (timeout) {
        support::UseFakeClock(NowMs() + TUNNEL_CONNECT_TIMEOUT_MS + 1);
        EXPECT_EQ(tunnel_out_join_step(tunnel_, false), -1);
        support::UseRealClock();
      } else {
        pollfd p{io->join_fd, POLLOUT, 0};
        ASSERT_EQ(poll(&p, 1, 2000), 1);
        EXPECT_EQ(tunnel_out_join_step(tunnel_, true), -1);
      }
    }
    EXPECT_TRUE(tunnel_out_lost(tunnel_));
    EXPECT_EQ(io->held_len, 0);
    EXPECT_EQ(Write(10, 7), -1);
  }
}

TEST(TunnelOptions, AreCopiedInAndOutByName) {
  Tunnel* t = tunnel_new_client("127.0.0.1", 80, nullptr, 0, TUNNEL_CONTENT_LENGTH);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(TunnelIo(t)->content_length, 102399);
  const int age = 42;
  EXPECT_EQ(set_tunnel_option(t, "max_connection_age", &age), 0);
  int got = 0;
  EXPECT_EQ(get_tunnel_option(t, "max_connection_age", &got), 0);
  EXPECT_EQ(got, 42);
  char* text = reinterpret_cast<char*>(1);
  EXPECT_EQ(get_tunnel_option(t, "user_agent", &text), 0);
  EXPECT_EQ(text, nullptr);  // unset
  EXPECT_EQ(set_tunnel_option(t, "user_agent", "agent"), 0);
  EXPECT_EQ(get_tunnel_option(t, "user_agent", &text), 0);
  EXPECT_STREQ(text, "agent");
  free(text);
  EXPECT_EQ(set_tunnel_option(t, "no_such_option", &age), -1);
  EXPECT_EQ(get_tunnel_option(t, "no_such_option", &got), -1);
  tunnel_destroy(t);
}

}  // namespace
