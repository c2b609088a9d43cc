// The programs' command-line parser (apps/common/flags.h): one table of command lines
// and what each must give, messages included.
#include "common/flags.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/cam_id.h"

namespace {

// What one parse left behind.
struct Seen {
  // The start value -1 lies outside the accepted 1..65535, so a port that no handler stored can't
  // be mistaken for a parsed one.
  long port = -1;
  std::vector<std::string> hosts;
  // A start value other than "" lets an accepted empty --name be told from a handler that never
  // ran.
  std::string name = "unset";
  bool quiet = false;
  std::vector<std::string> words;
};

// A program with a number, a repeatable host, a value that may be empty, a switch and words.
int ParseLine(std::vector<std::string> args, Seen* seen, std::string* err) {
  // The help callback prints nothing, which is why the --help row can expect an empty standard
  // error.
  cli::Flags f("prog", [] {});
  f.Number("--port", 1, 65535, [seen](long v) { seen->port = v; });
  // push_back returns void, so the comma expression supplies the true that tells the parser the
  // value was accepted. The closing 2 is the limit on repeats: a third --host is an error.
  f.Text("--host", [seen](const char* v) { return seen->hosts.push_back(v), true; }, 2);
  f.Value("--name", [seen](const char* v) { return seen->name = v, true; });
  f.Switch("--quiet", [seen] { seen->quiet = true; });
  // FLAG_ONCE turns a second --once into an error, while the plain switch above may be repeated
  // freely.
  f.Switch("--once", [] {}, cli::FLAG_ONCE);
  f.Words([seen](const char* w) { return seen->words.push_back(w), true; });
  // args is a copy, so adding the program name in front, where main would find it, leaves the
  // table row as it was.
  args.insert(args.begin(), "prog");
  std::vector<char*> argv;
  // The pointers lead into the strings' own buffers. They are taken after the insert, which may
  // move the strings, and args must stay unchanged until Parse returns.
  for (std::string& a : args) argv.push_back(a.data());
  // GoogleTest allows one capture of standard error at a time, so this one has to be closed by
  // GetCapturedStderr before the next ParseLine call.
  testing::internal::CaptureStderr();
  const int rv = f.Parse(static_cast<int>(argv.size()), argv.data());
  *err = testing::internal::GetCapturedStderr();
  return rv;
}

struct Case {
  std::vector<std::string> args;
  int rv;
  const char* message;  // part of the one line on standard error; "" for none
};

TEST(CliFlags, CommandLinesAndOutcomes) {
  // Rows check only the return code and the message; the stored values are the next test's
  // business. Where a limit is tested, the values sit right beside it, such as 0 and 65536 for the
  // range 1..65535.
  const Case kCases[] = {
      {{"--port", "80"}, cli::FLAGS_OK, ""},
      {{"--port=80"}, cli::FLAGS_OK, ""},
      {{"--port=0x50"}, cli::FLAGS_OK, ""},
      {{"--port", "080"}, cli::FLAGS_OK, ""},  // decimal, not octal
      {{"--bogus", "1"}, cli::FLAGS_ERROR, "prog: unknown flag --bogus (try --help)"},
      {{"--bogus=1"}, cli::FLAGS_ERROR, "unknown flag --bogus"},
      {{"-x"}, cli::FLAGS_ERROR, "unknown flag -x"},
      {{"--port"}, cli::FLAGS_ERROR, "missing value for --port"},
      {{"--quiet", "--port"}, cli::FLAGS_ERROR, "missing value for --port"},
      {{"--port", "0"}, cli::FLAGS_ERROR, "--port 0: want a whole number in 1..65535"},
      {{"--port", "65536"}, cli::FLAGS_ERROR, "--port 65536: want a whole number in 1..65535"},
      {{"--port", "-1"}, cli::FLAGS_ERROR, "want a whole number"},
      {{"--port", "99999999999999999999"}, cli::FLAGS_ERROR, "want a whole number"},
      {{"--port", "12ab"}, cli::FLAGS_ERROR, "want a whole number"},
      {{"--port", " 12"}, cli::FLAGS_ERROR, "want a whole number"},
      {{"--port="}, cli::FLAGS_ERROR, "want a whole number"},
      {{"--port", "1", "--port", "2"}, cli::FLAGS_OK, ""},  // the last one wins
      {{"--port", "1", "--port", "0"}, cli::FLAGS_ERROR, "--port 0"},  // each one is checked
      {{"--host", ""}, cli::FLAGS_ERROR, "--host: empty value"},
      {{"--host="}, cli::FLAGS_ERROR, "--host: empty value"},
      {{"--host", "a", "--host=b"}, cli::FLAGS_OK, ""},
      {{"--host", "a", "--host", "b", "--host", "c"}, cli::FLAGS_ERROR, "--host may be given at most 2 times"},
      {{"--name", ""}, cli::FLAGS_OK, ""},
      {{"--name=a=b"}, cli::FLAGS_OK, ""},
      {{"--name", "--quiet"}, cli::FLAGS_OK, ""},  // the next word is the value
      {{"--quiet=1"}, cli::FLAGS_ERROR, "--quiet takes no value"},
      {{"--quiet", "--quiet"}, cli::FLAGS_OK, ""},
      {{"--once", "--once"}, cli::FLAGS_ERROR, "--once may be given once"},
      {{"run", "--quiet", "-"}, cli::FLAGS_OK, ""},
      {{"--help", "--bogus"}, cli::FLAGS_HELP, ""},
      {{"--port", "70000", "-h"}, cli::FLAGS_ERROR, "--port 70000"},  // the line is read in order
  };
  for (const Case& c : kCases) {
    std::string line;
    // Brackets keep empty and blank arguments visible in a failure: {"--port", " 12"} is shown as
    // " [--port] [ 12]".
    for (const std::string& a : c.args) line += " [" + a + "]";
    Seen seen;
    std::string err;
    EXPECT_EQ(ParseLine(c.args, &seen, &err), c.rv) << line;
    // An empty message starts with the terminating zero, so such a row takes the else branch,
    // where nothing at all may have been printed.
    if (*c.message) {
      EXPECT_NE(err.find(c.message), std::string::npos) << line << ": " << err;
      // The first line break has to be the last character, which proves one complete line. With an
      // empty err both sides equal npos, so it is the search above that catches a missing message.
      EXPECT_EQ(err.find('\n'), err.size() - 1) << line << ": one line: " << err;
    } else {
      EXPECT_EQ(err, "") << line;
    }
  }
}

TEST(CliFlags, ValuesLandWhereTheHandlersPutThem) {
  Seen seen;
  std::string err;
  // ASSERT ends the test on a failed parse, as the checks below would then only report leftovers.
  // The line mixes both spellings of a value, repeats two flags and puts words on either side of
  // them.
  ASSERT_EQ(ParseLine({"go", "--port", "1", "--port=0x1F90", "--host", "a", "--name=x=y", "--quiet", "--host=b", "later"}, &seen, &err),
            cli::FLAGS_OK)
      << err;
  // The second --port replaces the first: 0x1F90 = 4096 + 3840 + 144 = 8080.
  EXPECT_EQ(seen.port, 8080);
  EXPECT_EQ(seen.hosts, (std::vector<std::string>{"a", "b"}));
  // Only the first equals sign separates flag from value, so --name=x=y yields "x=y".
  EXPECT_EQ(seen.name, "x=y");
  EXPECT_TRUE(seen.quiet);
  EXPECT_EQ(seen.words, (std::vector<std::string>{"go", "later"}));
}

TEST(CliFlags, AHandlerRefusalStopsTheParse) {
  cli::Flags f("prog", nullptr);
  int after = 0;
  // The handler captures f to report its own message through Fail, whose result it returns as the
  // refusal. Fail adds the "prog: " prefix and the "(try --help)" ending seen below.
  f.Value("--addr", [&f](const char* v) { return f.Fail(std::string("--addr ") + v + ": not an IPv4 address"); });
  f.Switch("--later", [&after] { after++; });
  // Parse takes char*, not const char*, so the arguments need writable buffers that outlive the
  // call; named strings provide them.
  std::string a0 = "prog", a1 = "--addr", a2 = "x", a3 = "--later";
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data()};
  testing::internal::CaptureStderr();
  EXPECT_EQ(f.Parse(4, argv), cli::FLAGS_ERROR);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "prog: --addr x: not an IPv4 address (try --help)\n");
  // Handlers run while the line is being read, so a refusal at --addr means the --later behind it
  // is not reached.
  EXPECT_EQ(after, 0);
}

// Subcommands with flags of their own, as the viewer's command line has them.
TEST(CliFlags, SubcommandsHaveTheirOwnFlags) {
  struct Line {
    std::vector<std::string> args;
    int rv;
    const char* command;
    const char* message;
  };
  // The expected command is "" for each row that ends in an error or help, even where a known
  // command was named, and also for the empty command line, which is itself accepted.
  const Line kLines[] = {
      {{"play", "--cam", "001002003"}, cli::FLAGS_OK, "play", ""},
      {{"play", "--cam=001002003", "--wait", "5"}, cli::FLAGS_OK, "play", ""},
      {{"stop"}, cli::FLAGS_OK, "stop", ""},
      {{"stop", "--cam", "001002003"}, cli::FLAGS_ERROR, "", "prog stop: unknown flag --cam"},
      {{"play", "--wait"}, cli::FLAGS_ERROR, "", "prog play: missing value for --wait"},
      {{"play", "--cam", "001002999"}, cli::FLAGS_ERROR, "", "--cam 001002999: want nine digits"},
      {{"jump"}, cli::FLAGS_ERROR, "", "prog: unknown command jump"},
      {{"--json", "stop"}, cli::FLAGS_OK, "stop", ""},  // flags of the program before the command
      {{"stop", "--json"}, cli::FLAGS_ERROR, "", "prog stop: unknown flag --json"},
      {{"play", "--help"}, cli::FLAGS_HELP, "", ""},
      {{}, cli::FLAGS_OK, "", ""},
  };
  // Each row builds a new parser and new targets, so neither a chosen command nor a stored value
  // carries over to the next row.
  for (const Line& l : kLines) {
    bool json = false;
    uint8_t cam[3] = {};
    long wait = 0;
    cli::Flags f("prog", [] {});
    f.Switch("--json", [&json] { json = true; });
    // The setup function receives the command's own parser and registers flags there, apart from
    // the program's. That is why --json is known before "stop" and unknown after it.
    f.Command("play", [&](cli::Flags& sub) {
      sub.Value("--cam", [&sub, &cam](const char* v) {
        // A result of 0 accepts the value; otherwise the right side runs and Fail both reports and
        // refuses. In 001002999 the last group, 999, is above 256.
        return cli::ParseCamId9(v, cam) == 0 || sub.Fail(std::string("--cam ") + v + ": want nine digits, groups 001..256");
      });
      sub.Number("--wait", 0, 600000, [&wait](long v) { wait = v; });
    });
    // An empty setup function still makes "stop" a known command, but one without flags, so "stop
    // --cam" is refused.
    f.Command("stop", [](cli::Flags&) {});
    std::vector<std::string> args = l.args;
    args.insert(args.begin(), "prog");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    std::string line;
    for (const std::string& a : l.args) line += " [" + a + "]";
    testing::internal::CaptureStderr();
    EXPECT_EQ(f.Parse(static_cast<int>(argv.size()), argv.data()), l.rv) << line;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(f.ChosenCommand(), l.command) << line;
    if (*l.message) {
      EXPECT_NE(err.find(l.message), std::string::npos) << line << ": " << err;
    } else {
      EXPECT_EQ(err, "") << line;
    }
  }
}

TEST(CliFlags, HostAndPort) {
  struct HostCase {
    const char* text;
    bool ok;
    long port;
    const char* why;
  };
  // A missing port is allowed and reported as 0, whereas a written port must lie in 1..65535:
  // "h:0" and the bare colon in "h:" are both refused.
  const HostCase kHosts[] = {
      {"stun.example.net", true, 0, ""},
      {"198.51.100.10:3478", true, 3478, ""},
      {"h:65535", true, 65535, ""},
      {"h:65536", false, 0, "bad port"},
      {"h:70000", false, 0, "bad port"},
      {"h:0", false, 0, "bad port"},
      {"h:", false, 0, "bad port"},
      {"h:34x", false, 0, "bad port"},
      {"", false, 0, "empty host name"},
      {":3478", false, 0, "empty host name"},
  };
  for (const HostCase& c : kHosts) {
    std::string why;
    // Starting from -1 shows that CheckHostPort itself writes the 0 for a host without a port.
    // After a refusal only the reason is compared, not the port.
    long port = -1;
    EXPECT_EQ(cli::CheckHostPort(c.text, &why, &port), c.ok) << c.text;
    if (c.ok) EXPECT_EQ(port, c.port) << c.text;
    else EXPECT_NE(why.find(c.why), std::string::npos) << c.text << ": " << why;
  }
  std::string host, why;
  int port = 0;
  EXPECT_TRUE(cli::ParseHostPort("10.0.0.1:80", &host, &port, &why));
  EXPECT_EQ(host, "10.0.0.1");
  EXPECT_EQ(port, 80);
  EXPECT_FALSE(cli::ParseHostPort("10.0.0.1", &host, &port, &why));  // the port is required here
  EXPECT_NE(why.find("want HOST:PORT"), std::string::npos);
}

TEST(CliFlags, CameraIds) {
  struct IdCase {
    const char* text;
    int rv;
    uint8_t id[3];
  };
  // Each three-digit group 001..256 is stored less one so that it fits a byte: "001002003" gives
  // 0, 1, 2 and 256 gives 255. Groups 000 and 257 fall just outside, and the length must be
  // exactly nine.
  const IdCase kIds[] = {
      {"001002003", 0, {0, 1, 2}}, {"256256256", 0, {255, 255, 255}}, {"000001001", -1, {9, 9, 9}},
      {"001257001", -1, {9, 9, 9}}, {"00100200a", -1, {9, 9, 9}},    {"00100200", -1, {9, 9, 9}},
      {"0010020030", -1, {9, 9, 9}}, {"", -1, {9, 9, 9}},
  };
  for (const IdCase& c : kIds) {
    // The nines are a marker: a refused id must leave them standing, even when its first groups
    // were valid, as in "001257001".
    uint8_t id[3] = {9, 9, 9};
    EXPECT_EQ(cli::ParseCamId9(c.text, id), c.rv) << c.text;
    EXPECT_EQ(memcmp(id, c.id, 3), 0) << c.text << ": a refused id leaves the output alone";
  }
}

}  // namespace
