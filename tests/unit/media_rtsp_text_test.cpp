// What the proxy reads from RTSP texts (transport ports, CSeq, track) and the in-place
// rewrite of a SETUP response's server ports.
#include <gtest/gtest.h>

#include <string>

#include "media/rtsp_text.h"

namespace {
// Checks the parser and the rewrite as a pair. ParseRtspTransportPorts finds the two ports behind
// a key and fills an RtspTransport with their values and positions; RewriteTransportPorts takes
// that record and puts new ports into the same buffer. Each table is run by one loop test, and the
// rewrite loop parses the result again. The record only fits the text it came from, so a rewrite
// has to follow a parse of the same bytes.
struct ParseCase {
  const char* name;
  const char* text;
  const char* key;
  // False means that a missing trackID= is no error: the camera row then expects track -1, while
  // the CSeq is still read.
  bool withTrack;
  // Negative values tell where parsing stopped: -1 no trackID, -2 key missing, -3 no dash, -4 and
  // -5 a bad RTP port, -7 RTCP port 0. The value -6 has two meanings, no Transport header or an
  // RTCP port that is too long.
  int rv;
  // A cseq of -1 goes with rv 0: a CSeq that is missing or too long does not fail the parse.
  int track, rtp, rtcp, cseq;  // checked when rv is 0
};

constexpr const char* CP = "client_port=";
// The key alone picks the pair. In the camera row client_port=5000-5001 comes first, yet 6970 and
// 6971 are expected.
constexpr const char* SP = "server_port=";

// The rows mark the length limit from both sides: 40002 with five characters is read, 500000 with
// six gives -4.
const ParseCase PARSE_CASES[] = {
    {"ffmpeg SETUP for the video track",
     "SETUP rtsp://127.0.0.1:554/live/trackID=1 RTSP/1.0\r\nCSeq: 3\r\n"
     "Transport: RTP/AVP/UDP;unicast;client_port=5000-5001\r\n\r\n",
     CP, true, 0, 1, 5000, 5001, 3},
    {"GStreamer SETUP for the audio track, RTCP port ends at ';'",
     "SETUP rtsp://127.0.0.1:554/live/trackID=2 RTSP/1.0\r\nCSeq: 12\r\n"
     "Transport: RTP/AVP;unicast;client_port=40002-40003;mode=\"PLAY\"\r\n\r\n",
     CP, true, 0, 2, 40002, 40003, 12},
    {"RTCP port runs to the end of the bytes when nothing ends it",
     "SETUP x/trackID=1 RTSP/1.0\r\nCSeq: 5\r\nTransport: RTP/AVP;client_port=6000-6001",
     CP, true, 0, 1, 6000, 6001, 5},
    {"camera's SETUP response, parsed without track",
     "RTSP/1.0 200 OK\r\nCSeq: 3\r\n"
     "Transport: RTP/AVP;unicast;client_port=5000-5001;server_port=6970-6971;ssrc=1A2B\r\n\r\n",
     SP, false, 0, -1, 6970, 6971, 3},
    {"a CSeq of six characters is not taken",
     "SETUP x/trackID=1 RTSP/1.0\r\nCSeq: 123456\r\nTransport: RTP/AVP;client_port=5000-5001\r\n",
     CP, true, 0, 1, 5000, 5001, -1},
    {"a CSeq before trackID= is not seen",
     "SETUP x RTSP/1.0\r\nCSeq: 4\r\nX-Track: trackID=2\r\nTransport: RTP/AVP;client_port=5000-5001\r\n",
     CP, true, 0, 2, 5000, 5001, -1},
    {"no trackID", "SETUP x RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP;client_port=5000-5001\r\n",
     CP, true, -1, 0, 0, 0, 0},
    {"no Transport header", "SETUP x/trackID=1 RTSP/1.0\r\nCSeq: 3\r\n\r\n", CP, true, -6, 0, 0, 0, 0},
    {"Transport without the key",
     "SETUP x/trackID=1 RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n", CP, true,
     -2, 0, 0, 0, 0},
    {"the key before Transport does not count",
     "RTSP/1.0 200 OK\r\nX: server_port=1-2\r\nTransport: RTP/AVP;client_port=5000-5001\r\n", SP,
     false, -2, 0, 0, 0, 0},
    {"no '-' after the key", "SETUP x/trackID=1 RTSP/1.0\r\nTransport: RTP/AVP;client_port=5000\r\n",
     CP, true, -3, 0, 0, 0, 0},
    {"RTP port of six characters",
     "SETUP x/trackID=1 RTSP/1.0\r\nTransport: RTP/AVP;client_port=500000-500001\r\n", CP, true, -4,
     0, 0, 0, 0},
    {"RTP port 0", "SETUP x/trackID=1 RTSP/1.0\r\nTransport: RTP/AVP;client_port=0-1\r\n", CP, true,
     -5, 0, 0, 0, 0},
    {"RTCP port of six characters",
     "SETUP x/trackID=1 RTSP/1.0\r\nTransport: RTP/AVP;client_port=5000-500001\r\n", CP, true, -6, 0,
     0, 0, 0},
    {"RTCP port 0", "SETUP x/trackID=1 RTSP/1.0\r\nTransport: RTP/AVP;client_port=5000-0;x\r\n", CP,
     true, -7, 0, 0, 0, 0},
};

TEST(MediaTransportPorts, ParsesAsTheTableSays) {
  for (const ParseCase& c : PARSE_CASES) {
    SCOPED_TRACE(c.name);
    RtspTransport t;
    // ASSERT leaves the whole test at the first wrong row, so later rows are not run; the trace
    // names the row.
    ASSERT_EQ(ParseRtspTransportPorts(c.text, c.key, c.withTrack, &t), c.rv);
    // After a failure the fields of t are not compared, so a row's zeros there promise nothing.
    if (c.rv != 0) continue;
    EXPECT_EQ(t.track, c.track);
    EXPECT_EQ(t.rtpPort, c.rtp);
    EXPECT_EQ(t.rtcpPort, c.rtcp);
    EXPECT_EQ(t.cseq, c.cseq);
  }
}

TEST(MediaTransportPorts, ReadsOnlyTheBytesGiven) {
  // The received bytes carry no terminator: a port that continues past them is cut there.
  std::string text = "SETUP x/trackID=1 RTSP/1.0\r\nTransport: RTP/AVP;client_port=5000-50019999";
  RtspTransport t;
  // The view ends right after 5001, with 9999 and no terminator behind it. A parser that read on
  // would see 50019999, eight characters, and fail instead of giving 5001.
  ASSERT_EQ(ParseRtspTransportPorts(std::string_view(text).substr(0, text.size() - 4), CP, true, &t), 0);
  EXPECT_EQ(t.rtcpPort, 5001);
  // Twenty bytes reach as far as "SETUP x/trackID=1 RT": the track is found, the header is not.
  ASSERT_EQ(ParseRtspTransportPorts(std::string_view(text).substr(0, 20), CP, true, &t), -6)
      << "Transport lies beyond the bytes given";
}

// The rewrite writes over the digits the parser read, wherever and however they stand.
struct RewriteCase {
  const char* name;
  const char* text;
  int newRtp, newRtcp;
  // 1 when the ports were written, -6 when the new pair was refused.
  int rv;
  const char* want;  // the text afterwards (unchanged when rv is -6)
};

// The new pair may be shorter than the old one but not longer: 9999-10000 to 9989-9990 drops one
// character, the reverse would need one more and is refused.
const RewriteCase REWRITE_CASES[] = {
    {"plain pair, same digits",
     "RTSP/1.0 200 OK\r\nCSeq: 3\r\nTransport: RTP/AVP;unicast;client_port=5000-5001;"
     "server_port=6970-6971;ssrc=1A2B\r\nSession: 42\r\n\r\n",
     6980, 6981, 1,
     "RTSP/1.0 200 OK\r\nCSeq: 3\r\nTransport: RTP/AVP;unicast;client_port=5000-5001;"
     "server_port=6980-6981;ssrc=1A2B\r\nSession: 42\r\n\r\n"},
    {"a blank after the key stays",
     "Transport: RTP/AVP;server_port= 6970-6971;ssrc=1\r\n", 6980, 6981, 1,
     "Transport: RTP/AVP;server_port= 6980-6981;ssrc=1\r\n"},
    {"blanks and a tab around the dash stay",
     "Transport: RTP/AVP;server_port=6970 -\t6971;ssrc=1\r\n", 6980, 6981, 1,
     "Transport: RTP/AVP;server_port=6980 -\t6981;ssrc=1\r\n"},
    {"the same numbers as client_port before it are left alone",
     "Transport: RTP/AVP;client_port=6970-6971;server_port=6970-6971\r\n", 6990, 6991, 1,
     "Transport: RTP/AVP;client_port=6970-6971;server_port=6990-6991\r\n"},
    {"a server_port= before the Transport header is not the one read",
     "X-Note: server_port=6970-6971\r\nTransport: RTP/AVP;server_port=6970-6971\r\n", 6980, 6981, 1,
     "X-Note: server_port=6970-6971\r\nTransport: RTP/AVP;server_port=6980-6981\r\n"},
    {"RTCP with one more digit than RTP: the text closes up",
     "Transport: RTP/AVP;server_port=9999-10000;ssrc=1\r\n\r\n", 9989, 9990, 1,
     "Transport: RTP/AVP;server_port=9989-9990;ssrc=1\r\n\r\n"},
    {"the RTCP port at the very end of the bytes",
     "Transport: RTP/AVP;server_port=9999-10000", 9989, 9990, 1,
     "Transport: RTP/AVP;server_port=9989-9990"},
    {"a new pair with more digits is refused",
     "Transport: RTP/AVP;server_port=9989-9990\r\n", 9999, 10000, -6,
     "Transport: RTP/AVP;server_port=9989-9990\r\n"},
};

TEST(MediaServerPortRewrite, WritesOverTheDigitsTheParserRead) {
  for (const RewriteCase& c : REWRITE_CASES) {
    SCOPED_TRACE(c.name);
    // The rewrite changes the buffer in place, so each row works on its own copy of the literal.
    std::string text = c.text;
    RtspTransport t;
    ASSERT_EQ(ParseRtspTransportPorts(text, SP, false, &t), 0);
    int len = static_cast<int>(text.size());
    EXPECT_EQ(RewriteTransportPorts(text.data(), &len, t, c.newRtp, c.newRtcp), c.rv);
    // len is the length after the rewrite. The string object keeps its old size when the text
    // closes up, so everything after this point has to be cut to len.
    EXPECT_EQ(text.substr(0, static_cast<size_t>(len)), c.want);
    // What the player reads afterwards is the new pair.
    RtspTransport again;
    ASSERT_EQ(ParseRtspTransportPorts(std::string_view(text).substr(0, static_cast<size_t>(len)), SP, false, &again), 0);
    EXPECT_EQ(again.rtpPort, c.rv == 1 ? c.newRtp : t.rtpPort);
    EXPECT_EQ(again.rtcpPort, c.rv == 1 ? c.newRtcp : t.rtcpPort);
  }
}

TEST(MediaServerPortRewrite, RefusesPortsFoundOutsideTheBytesGiven) {
  std::string text = "Transport: RTP/AVP;server_port=6970-6971\r\n";
  RtspTransport t;
  ASSERT_EQ(ParseRtspTransportPorts(text, SP, false, &t), 0);
  // The RTCP digits start at offset 36, so len becomes 38 and ends in the middle of 6971.
  int len = t.rtcpAt + 2;  // a shorter text than the one parsed
  EXPECT_EQ(RewriteTransportPorts(text.data(), &len, t, 6980, 6981), -6);
  // The RTP digits do lie inside len, so an unchanged text shows that both ports are checked
  // before either is written.
  EXPECT_EQ(text, "Transport: RTP/AVP;server_port=6970-6971\r\n");
  EXPECT_EQ(len, t.rtcpAt + 2);
}
}  // namespace
