/*
 * Builds a table of flags, then walks the argument list once, matching arguments to table entries,
 * subcommands or the word handler and running the callbacks found. Number and Text wrap their
 * checks in a closure registered through Value, so parsing deals with just two kinds of flag.
 * Registration has to come before Parse, which first resets the counters and the chosen command.
 * Callbacks run while the line is being read, so those ahead of a bad argument have already taken
 * effect when Parse returns an error.
 */
#include "common/flags.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace cli {

Flags::Flags(std::string program, std::function<void()> usage)
    : program_(std::move(program)), usage_(std::move(usage)) {}

Flags& Flags::Switch(const char* name, std::function<void()> on, int maxTimes) {
  flags_.push_back(Flag{name, Kind::Switch, maxTimes, 0, std::move(on), nullptr});
  return *this;
}

Flags& Flags::Value(const char* name, std::function<bool(const char*)> on, int maxTimes) {
  flags_.push_back(Flag{name, Kind::Value, maxTimes, 0, nullptr, std::move(on)});
  return *this;
}

Flags& Flags::Number(const char* name, long min, long max, std::function<void(long)> on, int maxTimes) {
  std::string flag = name;
  return Value(
      name,
      [this, flag, min, max, on = std::move(on)](const char* v) {
        long n = 0;
        if (!ParseLong(v, min, max, &n))
          return Fail(flag + " " + v + ": want a whole number in " + std::to_string(min) + ".." + std::to_string(max));
        on(n);
        return true;
      },
      maxTimes);
}

Flags& Flags::Text(const char* name, std::function<bool(const char*)> on, int maxTimes) {
  std::string flag = name;
  return Value(
      name, [this, flag, on = std::move(on)](const char* v) { return *v ? on(v) : Fail(flag + ": empty value"); },
      maxTimes);
}

Flags& Flags::Words(std::function<bool(const char*)> on) {
  words_ = std::move(on);
  return *this;
}

Flags& Flags::Command(const char* name, std::function<void(Flags&)> define) {
  commands_.push_back(Sub{name, std::move(define)});
  return *this;
}

bool Flags::Fail(const std::string& text) const {
  fprintf(stderr, "%s: %s (try --help)\n", program_.c_str(), text.c_str());
  return false;
}

Flags::Flag* Flags::Find(const std::string& name) {
  // The first match wins, so a second entry registered under the same name is not reached.
  for (Flag& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

bool Flags::Apply(Flag& f, const std::string& name, const char* value, bool hasValue) {
  if (f.maxTimes != FLAG_ANY && f.seen >= f.maxTimes) {
    if (f.maxTimes == 1) return Fail(name + " may be given once");
    return Fail(name + " may be given at most " + std::to_string(f.maxTimes) + " times");
  }
  // The count goes up before the handler runs, so a refused value still uses up one turn.
  f.seen++;
  if (f.kind == Kind::Switch) {
    // "--name=" is refused as well: its value is an empty string, not a null pointer.
    if (hasValue) return Fail(name + " takes no value");
    f.onSwitch();
    return true;
  }
  return f.onValue(value);
}

int Flags::Parse(int argc, char** argv, int first) {
  chosen_.clear();
  for (Flag& f : flags_) f.seen = 0;
  for (int i = first; i < argc; i++) {
    const char* arg = argv[i];
    if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
      if (usage_) usage_();
      return FLAGS_HELP;
    }
    if (arg[0] != '-' || arg[1] == 0) {  // a word ("-" alone counts as one)
      if (!commands_.empty() && chosen_.empty()) {
        for (const Sub& c : commands_) {
          if (c.name != arg) continue;
          // The subcommand's messages carry both names, and --help after it runs the same usage
          // function. Handlers that define registers may refer to sub, since it lives until its
          // Parse has returned.
          Flags sub(program_ + " " + c.name, usage_);
          c.define(sub);
          // The inner Parse reads to the end of the line, so its result is final. Flags of the
          // outer table are not known after the command word.
          const int rv = sub.Parse(argc, argv, i + 1);
          if (rv == FLAGS_OK) chosen_ = c.name;
          return rv;
        }
        Fail(std::string("unknown command ") + arg);
        return FLAGS_ERROR;
      }
      if (!words_) {
        Fail(std::string("unexpected word ") + arg);
        return FLAGS_ERROR;
      }
      if (!words_(arg)) return FLAGS_ERROR;
      continue;
    }
    std::string name = arg;
    const char* value = nullptr;
    const char* eq = strchr(arg, '=');
    // The first '=' splits the argument, so "--a=b=c" gives the value "b=c". A single-dash
    // argument is looked up whole, '=' included.
    if (strncmp(arg, "--", 2) == 0 && eq) {
      name.assign(arg, static_cast<size_t>(eq - arg));
      value = eq + 1;
    }
    Flag* f = Find(name);
    if (!f) {
      Fail("unknown flag " + name);
      return FLAGS_ERROR;
    }
    const bool hasValue = value != nullptr;
    if (f->kind == Kind::Value && !hasValue) {
      if (i + 1 >= argc) {
        Fail("missing value for " + name);
        return FLAGS_ERROR;
      }
      // The next argument is taken whatever it looks like: after a value flag, "--help" is a
      // value. Advancing i keeps the loop from reading it again as a flag.
      value = argv[++i];
    }
    if (!Apply(*f, name, value, hasValue)) return FLAGS_ERROR;
  }
  return FLAGS_OK;
}

bool ParseLong(const char* text, long min, long max, long* out) {
  if (!text || !*text) return false;
  const char* digits = text[0] == '-' ? text + 1 : text;
  if (*digits < '0' || *digits > '9') return false;  // no spaces, no second sign
  // Decimal, or hexadecimal after 0x; a leading zero is not octal.
  const bool hex = digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
  // strtol sets errno on overflow but does not clear it on success, so an old error would
  // otherwise refuse a good number.
  errno = 0;
  char* end = nullptr;
  const long v = strtol(text, &end, hex ? 16 : 10);
  // The end check refuses trailing text such as "12x", and also a bare "0x", where strtol stops at
  // the x.
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

bool CheckHostPort(const char* text, std::string* why, long* port) {
  const char* colon = strrchr(text, ':');
  const size_t hostLen = colon ? static_cast<size_t>(colon - text) : strlen(text);
  // Stays 0 without a colon. As the accepted range starts at 1, ParseHostPort can take 0 to mean
  // that no port was given.
  long p = 0;
  if (hostLen == 0) {
    *why = std::string("empty host name in \"") + text + "\"";
    return false;
  }
  if (colon && !ParseLong(colon + 1, 1, 65535, &p)) {
    *why = std::string("bad port in \"") + text + "\" (want 1..65535)";
    return false;
  }
  if (port) *port = p;
  return true;
}

bool ParseHostPort(const char* text, std::string* host, int* port, std::string* why) {
  long p = 0;
  if (!CheckHostPort(text, why, &p)) return false;
  if (p == 0) {
    *why = std::string("want HOST:PORT, not \"") + text + "\"";
    return false;
  }
  // A port other than 0 proves there is a colon, so strrchr cannot return null here.
  host->assign(text, static_cast<size_t>(strrchr(text, ':') - text));
  *port = static_cast<int>(p);
  return true;
}

}  // namespace cli
