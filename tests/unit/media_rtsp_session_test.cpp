// The Session header: where the proxy reads its id, the rewrite of the id, and the
// mapping between the player's id and the camera's current one, both ways.
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <string_view>

#include "media/rtsp_context.h"
#include "media/rtsp_session_ids.h"
#include "media/rtsp_text.h"

namespace {

// A test name from a case's description.
template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  std::string n;
  for (char ch : std::string(info.param.name)) n += isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return n;
}

struct FindCase {
  const char* name;
  std::string text;
  int rv;
  std::string id;  // checked when found
};

const std::string kLongestId(RTSP_SESSION_ID_MAX, 'a');

const FindCase FIND_CASES[] = {
    {"an answer with a timeout", "RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: 47112344;timeout=60\r\n\r\n",
     RTSP_SESSION_FOUND, "47112344"},
    {"a request", "PLAY rtsp://h/ RTSP/1.0\r\nCSeq: 5\r\nSession: 47112344\r\n\r\n", RTSP_SESSION_FOUND,
     "47112344"},
    {"the name in other case, blanks around the colon and the id",
     "PLAY x RTSP/1.0\r\nsESSION \t:  ab.c-D_$+9 \r\n\r\n", RTSP_SESSION_FOUND, "ab.c-D_$+9"},
    {"lines ending in LF alone", "PLAY x RTSP/1.0\nSession: 1234\n\n", RTSP_SESSION_FOUND, "1234"},
    {"an id of the longest length", "PLAY x RTSP/1.0\r\nSession: " + kLongestId + "\r\n\r\n",
     RTSP_SESSION_FOUND, kLongestId},
    {"no Session header", "PLAY x RTSP/1.0\r\nCSeq: 5\r\n\r\n", RTSP_SESSION_NONE, ""},
    {"a header that only starts like it", "PLAY x RTSP/1.0\r\nSession-Foo: 1234\r\nSessions: 9\r\n\r\n",
     RTSP_SESSION_NONE, ""},
    {"the first line is no header", "Session: 1234\r\nCSeq: 1\r\n\r\n", RTSP_SESSION_NONE, ""},
    {"one in the body is not looked at",
     "SET_PARAMETER x RTSP/1.0\r\nContent-Length: 15\r\n\r\nSession: 1234\r\n", RTSP_SESSION_NONE, ""},
    {"an empty id", "PLAY x RTSP/1.0\r\nSession: ;timeout=60\r\n\r\n", RTSP_SESSION_BAD, ""},
    {"an id one too long", "PLAY x RTSP/1.0\r\nSession: a" + kLongestId + "\r\n\r\n", RTSP_SESSION_BAD, ""},
    {"a character no id has", "PLAY x RTSP/1.0\r\nSession: 12/34\r\n\r\n", RTSP_SESSION_BAD, ""},
    {"two words", "PLAY x RTSP/1.0\r\nSession: 1234 5678\r\n\r\n", RTSP_SESSION_BAD, ""},
    {"a line cut off by the end of the text", "PLAY x RTSP/1.0\r\nSession: 1234", RTSP_SESSION_BAD, ""},
};

void PrintTo(const FindCase& c, std::ostream* os) { *os << c.name; }

class RtspSessionFind : public ::testing::TestWithParam<FindCase> {};

TEST_P(RtspSessionFind, ReadsTheIdOfTheFirstSessionHeaderInTheHead) {
  const FindCase& c = GetParam();
  RtspSessionField f{-1, -1};
  ASSERT_EQ(FindRtspSession(c.text, &f), c.rv);
  if (c.rv == RTSP_SESSION_FOUND) {
    EXPECT_EQ(c.text.substr(static_cast<size_t>(f.at), static_cast<size_t>(f.len)), c.id);
  }
}

INSTANTIATE_TEST_SUITE_P(MediaRtspSession, RtspSessionFind, ::testing::ValuesIn(FIND_CASES),
                         CaseName<FindCase>);

TEST(MediaRtspSession, ReplaceKeepsWhatSurroundsTheIdAndNeedsTheRoom) {
  const std::string text = "RTSP/1.0 200 OK\r\nSession: AB;timeout=60\r\n\r\n";
  RtspSessionField f;
  ASSERT_EQ(FindRtspSession(text, &f), RTSP_SESSION_FOUND);
  char out[64];
  int n = ReplaceRtspSession(text, f, "0123456789", out, sizeof out);
  EXPECT_EQ(std::string(out, static_cast<size_t>(n)), "RTSP/1.0 200 OK\r\nSession: 0123456789;timeout=60\r\n\r\n");
  n = ReplaceRtspSession(text, f, "Z", out, sizeof out);
  EXPECT_EQ(std::string(out, static_cast<size_t>(n)), "RTSP/1.0 200 OK\r\nSession: Z;timeout=60\r\n\r\n");
  EXPECT_EQ(ReplaceRtspSession(text, f, "0123456789", out, static_cast<int>(text.size()) + 7), -1)
      << "one byte short";
  EXPECT_EQ(ReplaceRtspSession(text, RtspSessionField{static_cast<int>(text.size()), 1}, "Z", out, sizeof out), -1)
      << "a field outside the text";
}

// The ids as a play leaves them: the player's first SETUP answer named player; the
// camera answered a request sent again on a re-opened channel with camera (the same id:
// no re-open).
void Play(const std::string& player, const std::string& camera) {
  ResetRtspContext();
  RtspSessionToPlayer("RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: " + player + ";timeout=60\r\n\r\n");
  RtspSessionFromReplay("RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: " + camera + ";timeout=60\r\n\r\n");
}

struct MapCase {
  const char* name;
  const char* camera;  // the camera's current id; the player's is P1234567
  bool toCamera;       // a request of the player, else an answer of the camera
  std::string text;
  std::string sent;    // what goes on
};

const MapCase MAP_CASES[] = {
    {"no re-open: a request goes as it is", "P1234567", true,
     "PLAY x RTSP/1.0\r\nCSeq: 5\r\nSession: P1234567\r\n\r\n", "PLAY x RTSP/1.0\r\nCSeq: 5\r\nSession: P1234567\r\n\r\n"},
    {"no re-open: an answer goes as it is", "P1234567", false,
     "RTSP/1.0 200 OK\r\nCSeq: 5\r\nSession: P1234567;timeout=60\r\n\r\n",
     "RTSP/1.0 200 OK\r\nCSeq: 5\r\nSession: P1234567;timeout=60\r\n\r\n"},
    {"after a re-open a request carries the camera's id", "C99", true,
     "PAUSE x RTSP/1.0\r\nCSeq: 7\r\nSession: P1234567\r\n\r\n", "PAUSE x RTSP/1.0\r\nCSeq: 7\r\nSession: C99\r\n\r\n"},
    {"after a re-open an answer carries the player's id, the camera's timeout kept", "C99", false,
     "RTSP/1.0 200 OK\r\nCSeq: 7\r\nSession: C99;timeout=30\r\n\r\n",
     "RTSP/1.0 200 OK\r\nCSeq: 7\r\nSession: P1234567;timeout=30\r\n\r\n"},
    {"the header name in other case", "C99", true, "TEARDOWN x RTSP/1.0\r\nsession: P1234567\r\n\r\n",
     "TEARDOWN x RTSP/1.0\r\nsession: C99\r\n\r\n"},
    {"an unreadable header passes", "C99", true, "PLAY x RTSP/1.0\r\nSession: P1234567 junk\r\n\r\n",
     "PLAY x RTSP/1.0\r\nSession: P1234567 junk\r\n\r\n"},
    {"another id than the player's passes", "C99", true, "PLAY x RTSP/1.0\r\nSession: OTHER\r\n\r\n",
     "PLAY x RTSP/1.0\r\nSession: OTHER\r\n\r\n"},
    {"an answer naming another id than the camera's passes", "C99", false,
     "RTSP/1.0 200 OK\r\nSession: OTHER\r\n\r\n", "RTSP/1.0 200 OK\r\nSession: OTHER\r\n\r\n"},
    {"a request without a Session header passes", "C99", true, "OPTIONS x RTSP/1.0\r\nCSeq: 1\r\n\r\n",
     "OPTIONS x RTSP/1.0\r\nCSeq: 1\r\n\r\n"},
};

void PrintTo(const MapCase& c, std::ostream* os) { *os << c.name; }

class RtspSessionMap : public ::testing::TestWithParam<MapCase> {
 protected:
  void TearDown() override { ResetRtspContext(); }
};

TEST_P(RtspSessionMap, TheIdIsMappedOnlyAfterAReopen) {
  const MapCase& c = GetParam();
  Play("P1234567", c.camera);
  const std::string_view sent = c.toCamera ? RtspSessionToCamera(c.text) : RtspSessionToPlayer(c.text);
  EXPECT_EQ(sent, c.sent);
}

INSTANTIATE_TEST_SUITE_P(MediaRtspSession, RtspSessionMap, ::testing::ValuesIn(MAP_CASES),
                         CaseName<MapCase>);

TEST(MediaRtspSession, OnlyA2xxAnswerNamesAnId) {
  ResetRtspContext();
  RtspSessionToPlayer("RTSP/1.0 454 Session Not Found\r\nSession: X1\r\n\r\n");
  EXPECT_EQ(rtsp_client.playerSessionLen, 0);
  Play("P1", "C1");
  RtspSessionFromReplay("RTSP/1.0 454 Session Not Found\r\nSession: X1\r\n\r\n");
  EXPECT_EQ(RtspSessionToCamera("PLAY x RTSP/1.0\r\nSession: P1\r\n\r\n"), "PLAY x RTSP/1.0\r\nSession: C1\r\n\r\n")
      << "a refusal leaves the camera's id as it was";
  ResetRtspContext();
  RtspSessionFromReplay("RTSP/1.0 200 OK\r\nSession: C1\r\n\r\n");
  EXPECT_EQ(rtsp_client.cameraSessionLen, 0) << "no player id, nothing to map";
}

}  // namespace
