// The command-line parser of every Pomrex program (pomrexd, pomrex-natcheck, the test
// peers and the test tools). It depends on nothing but the C++ library, so a peer can
// link it without the service.
//
// One behaviour everywhere:
//   --flag value and --flag=value are the same; a flag that takes no value refuses
//   "=value"; a flag not in the table says "unknown flag --x"; a flag that needs a value
//   and has none says "missing value for --x"; a flag given more often than its limit
//   says so (without a limit the last value wins); numbers are whole, decimal or 0x hexadecimal, and checked for range.
// Every message goes to standard error as "PROGRAM: text (try --help)" and Parse
// returns FLAGS_ERROR; --help (or -h) calls the usage function and returns FLAGS_HELP.
//
// Words that are not flags go to the Words handler (a tool's commands), or, with
// Command, choose a subcommand whose own flags parse the rest of the line.
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace cli {

enum : int {
  FLAGS_OK = 0,
  FLAGS_HELP = 1,    // the usage was printed
  FLAGS_ERROR = -1,  // the problem was printed
};

// How often a flag may stand on one line. By default a flag may stand again and the
// last value wins, so a script can override a flag it was given (a list flag gathers
// every value instead, up to its limit).
constexpr int FLAG_ONCE = 1;
constexpr int FLAG_ANY = 0;  // no limit

class Flags {
 public:
  // program names the messages; usage prints the help text (may be empty).
  Flags(std::string program, std::function<void()> usage);
  // The handlers of Number and Text refer to this object: it stays where it was made.
  Flags(const Flags&) = delete;
  Flags& operator=(const Flags&) = delete;

  // A flag without a value.
  Flags& Switch(const char* name, std::function<void()> on, int maxTimes = FLAG_ANY);
  // A flag with a value. The handler returns false after Fail() to refuse it.
  Flags& Value(const char* name, std::function<bool(const char*)> on, int maxTimes = FLAG_ANY);
  // A whole number in min..max (decimal or 0x hex).
  Flags& Number(const char* name, long min, long max, std::function<void(long)> on, int maxTimes = FLAG_ANY);
  // A text that must not be empty (host names, folders, files).
  Flags& Text(const char* name, std::function<bool(const char*)> on, int maxTimes = FLAG_ANY);
  // Words that are not flags; without a handler (and without commands) a word is refused.
  Flags& Words(std::function<bool(const char*)> on);
  // A subcommand: when the first word is name, define fills a fresh Flags with the
  // subcommand's own flags, which then parse the rest of the line.
  Flags& Command(const char* name, std::function<void(Flags&)> define);

  // Parses argv[first..argc). FLAGS_OK, FLAGS_HELP or FLAGS_ERROR.
  int Parse(int argc, char** argv, int first = 1);
  // The subcommand chosen by the last Parse ("" when none).
  const std::string& ChosenCommand() const { return chosen_; }

  // Prints "PROGRAM: text (try --help)" and returns false, for handlers.
  bool Fail(const std::string& text) const;
  const std::string& Program() const { return program_; }

 private:
  enum class Kind { Switch, Value };
  struct Flag {
    std::string name;
    Kind kind;
    int maxTimes;
    int seen;
    std::function<void()> onSwitch;
    std::function<bool(const char*)> onValue;
  };
  struct Sub {
    std::string name;
    std::function<void(Flags&)> define;
  };
  Flag* Find(const std::string& name);
  bool Apply(Flag& f, const std::string& name, const char* value, bool hasValue);

  std::string program_;
  std::function<void()> usage_;
  std::vector<Flag> flags_;
  std::vector<Sub> commands_;
  std::function<bool(const char*)> words_;
  std::string chosen_;
};

// A whole number in min..max, decimal or 0x hexadecimal; false otherwise.
bool ParseLong(const char* text, long min, long max, long* out);
// "host" or "host:port" with a host that is not empty and a port in 1..65535. The port
// (0 when none) goes to *port when it is not null. false with the reason in *why.
bool CheckHostPort(const char* text, std::string* why, long* port = nullptr);
// "host:port" with both parts required, split into host and port; false with the
// reason in *why.
bool ParseHostPort(const char* text, std::string* host, int* port, std::string* why);

}  // namespace cli
