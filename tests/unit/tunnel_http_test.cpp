// The request heads a tunnel writes and the response head it reads, over a stream pair
// whose other end plays the relay or the proxy.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "platform/net.h"
#include "platform/system.h"
#include "transport/http_body.h"
#include "transport/http_request.h"
#include "transport/http_response.h"

namespace {

class StreamPair : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0); }
  void TearDown() override {
    for (int fd : sv_)
      if (fd >= 0) close(fd);
  }
  SOCKET ours() const { return sv_[0]; }
  void Peer(const std::string& s) { ASSERT_EQ(write(sv_[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  void PeerCloses() {
    close(sv_[1]);
    sv_[1] = -1;
  }
  // Everything written on our end so far.
  std::string Written() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = recv(sv_[1], buf, sizeof buf, MSG_DONTWAIT)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  int sv_[2] = {-1, -1};
};

using TunnelRequestHead = StreamPair;

TunnelDest Dest(const char* proxy, const char* auth, const char* agent, int postLength = 0) {
  return TunnelDest{const_cast<char*>("198.51.100.7"), 80, const_cast<char*>(proxy), 3128,
                    const_cast<char*>(auth), const_cast<char*>(agent), postLength};
}

TEST_F(TunnelRequestHead, WithoutAProxyTheTargetIsRelativeAndOnlyHostAndConnectionFollow) {
  TunnelDest d = Dest(nullptr, nullptr, nullptr);
  ASSERT_GT(http_method(ours(), &d, HTTP_POST), 0);
  const std::string n = std::to_string(httpRequestTargetNumber);
  EXPECT_EQ(Written(), "POST /index.html?crap=" + n + " HTTP/1.1\r\nHost:198.51.100.7:80\r\nConnection:close\r\n\r\n");
  ASSERT_GT(http_method(ours(), &d, HTTP_GET), 0);
  EXPECT_EQ(Written(), "GET /index.html?crap=" + n + " HTTP/1.1\r\nHost:198.51.100.7:80\r\nConnection:close\r\n\r\n");
}

TEST_F(TunnelRequestHead, ThroughAProxyTheTargetIsAbsoluteAndBothExtraHeadersFollowInOrder) {
  TunnelDest d = Dest("127.0.0.1", "Basic dTpw", "Pelkor-P2Pc");
  ASSERT_GT(http_method(ours(), &d, HTTP_GET), 0);
  const std::string n = std::to_string(httpRequestTargetNumber);
  EXPECT_EQ(Written(), "GET http://198.51.100.7:80/index.html?crap=" + n +
                           " HTTP/1.1\r\nHost:198.51.100.7:80\r\nConnection:close\r\n"
                           "Proxy-Authorization:Basic dTpw\r\nUser-Agent:Pelkor-P2Pc\r\n\r\n");
}

TEST_F(TunnelRequestHead, ThePostDeclaresItsBodyAndTheGetDoesNot) {
  TunnelDest d = Dest("127.0.0.1", "Basic dTpw", "Pelkor-P2Pc", 102399);
  ASSERT_GT(http_method_numbered(ours(), &d, HTTP_POST, 77), 0);
  EXPECT_EQ(Written(), "POST http://198.51.100.7:80/index.html?crap=77 HTTP/1.1\r\nHost:198.51.100.7:80\r\n"
                       "Connection:close\r\nProxy-Authorization:Basic dTpw\r\nUser-Agent:Pelkor-P2Pc\r\n"
                       "Content-Length:102399\r\n\r\n");
  ASSERT_GT(http_method_numbered(ours(), &d, HTTP_GET, 77), 0);
  EXPECT_EQ(Written().find("Content-Length"), std::string::npos);
}

TEST_F(TunnelRequestHead, EachPostDrawsANewNumber) {
  TunnelDest d = Dest(nullptr, nullptr, nullptr);
  ASSERT_GT(http_method(ours(), &d, HTTP_POST), 0);
  const uint32_t first = httpRequestTargetNumber;
  ASSERT_GT(http_method(ours(), &d, HTTP_POST), 0);
  EXPECT_NE(httpRequestTargetNumber, first);  // equal by chance once in 2^32
}

TEST_F(TunnelRequestHead, LongHeadersGrowTheBufferUpTo2000Bytes) {
  const std::string agent(300, 'a');      // needs a larger buffer: written whole
  const std::string auth(1700, 'b');      // would take it past 2,000 bytes: left out
  TunnelDest grows = Dest("127.0.0.1", nullptr, agent.c_str());
  ASSERT_GT(http_method(ours(), &grows, HTTP_GET), 0);
  const std::string head = Written();
  EXPECT_NE(head.find("\r\nUser-Agent:" + agent + "\r\n\r\n"), std::string::npos) << head;

  TunnelDest cut = Dest("127.0.0.1", auth.c_str(), "Pelkor-P2Pc");
  ASSERT_GT(http_method(ours(), &cut, HTTP_GET), 0);
  const std::string short_head = Written();
  EXPECT_EQ(short_head.find("Proxy-Authorization"), std::string::npos);
  EXPECT_EQ(short_head.find("User-Agent"), std::string::npos);  // every header after it goes too
  EXPECT_EQ(short_head.substr(short_head.size() - 20), "Connection:close\r\n\r\n");
}

TEST_F(TunnelRequestHead, NoSocketIsRefused) {
  TunnelDest d = Dest(nullptr, nullptr, nullptr);
  EXPECT_EQ(http_method(INVALID_SOCKET, &d, HTTP_GET), -1);
}

using TunnelResponseHead = StreamPair;

struct HeadCase {
  const char* what;
  std::string head;
  int major, minor, status;  // major -1: refused
};

TEST_F(TunnelResponseHead, StatusLines) {
  const std::string longHead = "HTTP/1.1 200 OK\r\nX:" + std::string(2100, 'x') + "\r\n\r\n";
  const std::string fits = "HTTP/1.1 200 OK\r\nX:" + std::string(2048 - 23, 'x') + "\r\n\r\n";
  const HeadCase cases[] = {
      {"1.1 200", "HTTP/1.1 200 OK\r\n\r\n", 1, 1, 200},
      {"1.0 200", "HTTP/1.0 200 Connection established\r\nVia: x\r\n\r\n", 1, 0, 200},
      {"2.0 parses (the tunnel refuses it)", "HTTP/2.0 200 OK\r\n\r\n", 2, 0, 200},
      {"a proxy's 407", "HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n", 1, 0, 407},
      {"a head of exactly 2,048 bytes", fits, 1, 1, 200},
      {"not HTTP", "FTP/1.1 200 OK\r\n\r\n", -1, 0, 0},
      {"no reason separator", "HTTP/1.1 200\r\n\r\n", -1, 0, 0},
      {"no version dot", "HTTP/11 200 OK\r\n\r\n", -1, 0, 0},
      {"a letter in the status", "HTTP/1.1 2x0 OK\r\n\r\n", -1, 0, 0},
      {"a bare CR ending the line", "HTTP/1.1 200 OK\rX\r\n\r\n", -1, 0, 0},
      {"a head longer than the buffer", longHead, -1, 0, 0},
  };
  for (const HeadCase& c : cases) {
    TearDown();
    SetUp();
    Peer(c.head);
    HttpResponse* r = nullptr;
    const int n = http_parse_response(ours(), &r);
    if (c.major < 0) {
      EXPECT_EQ(n, -1) << c.what;
      EXPECT_EQ(r, nullptr) << c.what;
      continue;
    }
    ASSERT_EQ(n, static_cast<int>(c.head.size())) << c.what;
    ASSERT_NE(r, nullptr) << c.what;
    EXPECT_EQ(r->major_version, c.major) << c.what;
    EXPECT_EQ(r->minor_version, c.minor) << c.what;
    EXPECT_EQ(r->status_code, c.status) << c.what;
    http_free_response(r);
  }
}

TEST_F(TunnelResponseHead, FramesRightBehindTheHeadStayForTheFrameReader) {
  Peer(std::string("HTTP/1.1 200 OK\r\n\r\n") + std::string("\x02\x00\x01Z", 4));
  HttpResponse* r = nullptr;
  ASSERT_GT(http_parse_response(ours(), &r), 0);
  http_free_response(r);
  char rest[8];
  EXPECT_EQ(recv(ours(), rest, sizeof rest, MSG_DONTWAIT), 4);
  EXPECT_EQ(rest[3], 'Z');
}

struct BodyCase {
  const char* what;
  const char* headers;  // between the status line and the blank line
  int mode;             // -1: the head is refused
  int64_t length;
};

TEST_F(TunnelResponseHead, TheHeaderLinesSayHowTheFramesAreDelimited) {
  const BodyCase cases[] = {
      {"nothing: until the close", "Via: 1.1 proxy\r\n", BODY_UNTIL_CLOSE, -1},
      {"chunked, as squid passes on an answer without a length", "Transfer-Encoding: chunked\r\n", BODY_CHUNKED, -1},
      {"names and values in any case, blanks round the value", "transfer-encoding:  Chunked \r\n", BODY_CHUNKED, -1},
      {"a length", "Content-Length: 5000\r\n", BODY_LENGTH, 5000},
      {"chunked wins over a length", "Content-Length: 10\r\nTransfer-Encoding: chunked\r\n", BODY_CHUNKED, -1},
      {"the same length twice", "Content-Length: 7\r\nContent-Length: 7\r\n", BODY_LENGTH, 7},
      {"two lengths that differ", "Content-Length: 7\r\nContent-Length: 8\r\n", -1, 0},
      {"a length that is no number", "Content-Length: 12a\r\n", -1, 0},
      {"a length too long to be one", "Content-Length: 1234567890123456789\r\n", -1, 0},
      {"a coding that cannot be undone", "Transfer-Encoding: gzip, chunked\r\n", -1, 0},
      {"a name that only begins like one", "Content-Length-X: 9\r\n", BODY_UNTIL_CLOSE, -1},
  };
  for (const BodyCase& c : cases) {
    TearDown();
    SetUp();
    Peer(std::string("HTTP/1.1 200 OK\r\n") + c.headers + "\r\n");
    HttpResponse* r = nullptr;
    const int n = http_parse_response(ours(), &r);
    if (c.mode < 0) {
      EXPECT_EQ(n, -1) << c.what;
      EXPECT_EQ(r, nullptr) << c.what;
      continue;
    }
    ASSERT_GT(n, 0) << c.what;
    EXPECT_EQ(r->body_mode, c.mode) << c.what;
    if (c.mode == BODY_LENGTH) {
      EXPECT_EQ(r->content_length, c.length) << c.what;
    }
    http_free_response(r);
  }
}

TEST_F(TunnelResponseHead, AHeadInSeveralSegmentsIsCollected) {
  std::thread peer([this] {
    for (const char* piece : {"HTTP/1.1 2", "00 OK\r", "\n\r", "\n"}) {
      SleepMs(20);  // each piece a read of its own
      Peer(piece);
    }
  });
  HttpResponse* r = nullptr;
  const int n = http_parse_response(ours(), &r);
  peer.join();
  ASSERT_EQ(n, 19);
  EXPECT_EQ(r->status_code, 200);
  http_free_response(r);
}

TEST_F(TunnelResponseHead, AConnectionClosedMidHeadFails) {
  Peer("HTTP/1.1 200 OK\r\n");
  PeerCloses();
  HttpResponse* r = nullptr;
  EXPECT_EQ(http_parse_response(ours(), &r), -1);
}

TEST_F(TunnelResponseHead, AStatusLineThatNeverEndsFailsAtTheDeadline) {
  Peer("HTTP/1.1 200 OK");  // and nothing more, the connection kept open
  HttpResponse* r = nullptr;
  EXPECT_EQ(http_parse_response(ours(), &r), -1);
  EXPECT_EQ(r, nullptr);
}

TEST(TunnelHttpError, RefusedStatusesMapToErrorNumbers) {
  const struct {
    int status, result;
  } cases[] = {{200, 0}, {206, 0}, {400, 5}, {401, 13}, {403, 13}, {404, 2}, {407, 5},
               {411, 5}, {413, 5}, {505, 5}, {302, 5}, {999, 5}};
  for (const auto& c : cases) EXPECT_EQ(http_error_to_errno(-c.status), c.result) << c.status;
  SockSetLastError(WSAECONNRESET);
  EXPECT_EQ(http_error_to_errno(-1), WSAECONNRESET);
}

}  // namespace
