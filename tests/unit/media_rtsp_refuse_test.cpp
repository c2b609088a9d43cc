// Reading a player's request only as far as its CSeq, and the proxy's own error answer.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include "media/rtsp_refuse.h"

namespace {

struct CSeqCase {
  const char* name;
  const char* request;
  const char* cseq;  // "" none
};
const CSeqCase kCSeqCases[] = {
    {"a plain CSeq header", "OPTIONS rtsp://h/live RTSP/1.0\r\nCSeq: 2\r\n\r\n", "2"},
    {"after other headers", "DESCRIBE rtsp://h/live RTSP/1.0\r\nAccept: application/sdp\r\nCSeq: 17\r\n\r\n", "17"},
    {"the name in any case, blanks around the colon", "OPTIONS * RTSP/1.0\r\ncseq \t:  0042 \r\n\r\n", "0042"},
    {"nine digits", "OPTIONS * RTSP/1.0\r\nCSeq: 123456789\r\n\r\n", "123456789"},
    {"ten digits are not echoed", "OPTIONS * RTSP/1.0\r\nCSeq: 1234567890\r\n\r\n", ""},
    {"no CSeq header", "OPTIONS * RTSP/1.0\r\nUser-Agent: p\r\n\r\n", ""},
    {"a value that is no number", "OPTIONS * RTSP/1.0\r\nCSeq: 2a\r\n\r\n", ""},
    {"an empty value", "OPTIONS * RTSP/1.0\r\nCSeq:\r\n\r\n", ""},
    {"another header that starts alike", "OPTIONS * RTSP/1.0\r\nCSeqs: 4\r\nX-CSeq: 5\r\n\r\n", ""},
    {"CSeq in the request line", "OPTIONS CSeq: 4 RTSP/1.0\r\n\r\n", ""},
    {"CSeq in the body only", "SET_PARAMETER * RTSP/1.0\r\nContent-Length: 9\r\n\r\nCSeq: 6\r\n", ""},
    {"a head without its blank line yet", "OPTIONS * RTSP/1.0\r\nCSeq: 8\r\n", "8"},
};

class MediaRtspRefuseCSeq : public ::testing::TestWithParam<CSeqCase> {};

TEST_P(MediaRtspRefuseCSeq, FindsTheCSeqOfTheHeadOnly) {
  const CSeqCase& c = GetParam();
  EXPECT_EQ(RtspRequestCSeq(c.request), c.cseq);
}

INSTANTIATE_TEST_SUITE_P(MediaRtspRefuse, MediaRtspRefuseCSeq, ::testing::ValuesIn(kCSeqCases),
                         [](const ::testing::TestParamInfo<CSeqCase>& i) {
                           std::string n;
                           for (const char* p = i.param.name; *p; p++)
                             if (isalnum(static_cast<unsigned char>(*p))) n += *p;
                           return n;
                         });

// Only the bytes given are read: what lies behind them in the buffer is not part of the
// request, whatever it is.
TEST(MediaRtspRefuse, ReadsNothingBehindTheData) {
  char buf[64];
  memset(buf, '9', sizeof(buf));
  const std::string head = "OPTIONS * RTSP/1.0\r\nCSeq: 7";
  memcpy(buf, head.data(), head.size());
  EXPECT_EQ(RtspRequestCSeq(std::string_view(buf, head.size())), "7");
  EXPECT_FALSE(RtspRequestHeadComplete(std::string_view(buf, head.size())));
  EXPECT_TRUE(RtspRequestHeadComplete("OPTIONS * RTSP/1.0\r\nCSeq: 7\r\n\r\n"));
  EXPECT_EQ(RtspRequestCSeq(std::string_view()), "");
}

TEST(MediaRtspRefuse, AnswerIsAnRtspStatusWithTheCSeqAndAnEmptyBody) {
  char out[RTSP_REFUSAL_MAX];
  int n = BuildRtspRefusal("123456789", out);
  EXPECT_EQ(std::string(out, static_cast<size_t>(n)),
            "RTSP/1.0 503 Service Unavailable\r\nCSeq: 123456789\r\nContent-Length: 0\r\n\r\n");
  n = BuildRtspRefusal("", out);
  EXPECT_EQ(std::string(out, static_cast<size_t>(n)), "RTSP/1.0 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
}

}  // namespace
