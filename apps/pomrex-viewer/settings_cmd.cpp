/*
 * Reads or writes a camera's settings through the service, each step being one UDP request and a
 * wait for its answer. RunSettings checks the whole command line first, then opens a Link with two
 * sockets, one for replies and one on the viewer port. Request builds the frame, Exchange sends it
 * and polls both sockets, and Ask turns the outcome into an exit status. A write begins with a
 * read, because its request is filled up with values the camera reports. The kSettings table ties
 * names, variables and value kinds together for parsing, building and printing.
 */
#include "settings_cmd.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/cam_id.h"
#include "names.h"
#include "udp.h"

namespace viewer {

namespace {

constexpr uint8_t kSettingsWindow = 1;  // the service runs every settings exchange there
constexpr int kSettingsWaitMs = 20000;  // location, three tries a second apart, and slack
constexpr size_t kMaxText = 20;         // what the camera keeps of a text
// A setting's number is the position in this table, so 128 kbps is kept and sent as 2. The literal
// 5 in ParseSettingValue and SettingsOfReply is this table's length and must change with it.
constexpr uint16_t kBitRates[] = {32, 64, 128, 192, 256};  // kbps, by index
constexpr unsigned kNoIndex = 0x4000;   // the reply's bit rate when the camera's is not one

enum class Kind : uint8_t { kU16, kByte, kBitRate, kText };

// One row of the table: the name typed and printed, the variable that carries it, and how its
// value is checked and encoded.
struct Setting {
  const char* name;
  uint8_t var;
  Kind kind;
};
// SettingValue::index is a position in this table, and the row order is also the order in which a
// read is printed.
constexpr Setting kSettings[] = {
    {"setting4", kVarSetting4, Kind::kU16},      {"setting5", kVarSetting5, Kind::kU16},
    {"bitrate", kVarBitRate, Kind::kBitRate},    {"setting7", kVarSetting7, Kind::kByte},
    {"text14", kVarText14, Kind::kText},         {"text15", kVarText15, Kind::kText},
    {"setting18", kVarSetting18, Kind::kByte},   {"setting19", kVarSetting19, Kind::kByte},
    {"setting69", kVarSetting69, Kind::kByte},
};
constexpr int kSettingCount = static_cast<int>(sizeof(kSettings) / sizeof(kSettings[0]));

const char* CodeMeaning(int code) {
  switch (code) {
    case 3: return "the request could not start (no socket entry, or window 1 is playing)";
    case 4: return "the camera refused the write";
    case 5: return "the camera refused the read, or did not answer in time";
    case 9: return "no usable local address, or no rendezvous server has answered";
    case 10: return "the camera is registered on no rendezvous server";
    default: return "unknown code";
  }
}

const Variable* Find(const Message& m, uint8_t id) {
  for (const Variable& v : m.vars)
    if (v.id == id) return &v;
  return nullptr;
}

// A variable that is present but not exactly one byte long counts as absent, so callers choose one
// fallback for both cases.
int ByteOf(const Message& m, uint8_t id, int absent) {
  const Variable* v = Find(m, id);
  return v && v->value.size() == 1 ? v->value[0] : absent;
}

// Values 4 and 5 arrive in the camera packet's order, least significant byte first; the
// bit-rate index most significant byte first.
int U16Of(const Message& m, uint8_t id, bool msbFirst) {
  // With bytes 2C 01, least significant first gives 0x012C = 300; with 00 03, most significant
  // first gives 3. A missing variable or a wrong length gives -1, which no two-byte value can
  // equal.
  const Variable* v = Find(m, id);
  if (!v || v->value.size() != 2) return -1;
  return msbFirst ? (v->value[0] << 8) | v->value[1] : (v->value[1] << 8) | v->value[0];
}

bool ParseDecimal(const std::string& s, long hi, int* out) {
  // Six digits at most keep strtol far from overflow and still cover 65535. Leading zeros count
  // towards the six, and signs and spaces are refused by the digit check.
  if (s.empty() || s.size() > 6) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  const long v = std::strtol(s.c_str(), nullptr, 10);
  if (v > hi) return false;
  *out = static_cast<int>(v);
  return true;
}

// The index must already be a valid table row. An empty text adds no variable and still succeeds,
// and the bit rate goes out as a one-byte index although a reply carries it in two bytes.
bool AddValue(FrameBuilder& f, const SettingValue& v) {
  const Setting& s = kSettings[v.index];
  switch (s.kind) {
    case Kind::kU16: return f.AddU16(s.var, static_cast<uint16_t>(v.number));
    case Kind::kText: return v.text.empty() || f.AddText(s.var, v.text);
    case Kind::kByte:
    case Kind::kBitRate: return f.AddByte(s.var, static_cast<uint8_t>(v.number));
  }
  return false;
}

std::string ValueText(const SettingValue& v) {
  const Setting& s = kSettings[v.index];
  if (s.kind == Kind::kText) return v.text;
  // The number indexes the table directly, so a bit rate of -1 from a reply must be filtered out
  // before this call, as FormatSettings and RunSettings do.
  if (s.kind == Kind::kBitRate) return std::to_string(kBitRates[v.number]);
  return std::to_string(v.number);
}

// Owns both sockets and closes whichever were opened, so RunSettings can return from any point. A
// copy would close the same descriptors twice, so pass it by reference.
struct Link {
  int replyFd = -1;   // replies to the request come here
  int listenFd = -1;  // the viewer port: the read's settings come here
  in_addr service{};
  ~Link() {
    if (replyFd >= 0) close(replyFd);
    if (listenFd >= 0) close(listenFd);
  }
};

enum class Got { kReply, kNothing, kUnreachable, kSocket };

// Sends the request and waits for a message of type want for window 1.
Got Exchange(const Options& opt, Link& link, const std::vector<uint8_t>& req, int want, int waitMs,
             Message* out) {
  std::string err;
  if (!SendTo(link.replyFd, req.data(), req.size(), link.service, opt.servicePort, &err)) {
    std::fprintf(stderr, "pomrex-viewer: %s\n", err.c_str());
    return Got::kSocket;
  }
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once on the steady clock, so ignored datagrams and interrupted polls
  // shorten the remaining wait instead of restarting it.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  pollfd fds[2] = {{link.replyFd, POLLIN, 0}, {link.listenFd, POLLIN, 0}};
  // Larger than any UDP payload, so recv cannot cut a datagram short.
  std::vector<uint8_t> buf(65536);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Got::kNothing;
    const int r = poll(fds, 2, static_cast<int>(left));
    if (r < 0 && errno != EINTR) return Got::kSocket;
    for (pollfd& p : fds) {
      std::string where;
      // A queued error ends the wait only when it is a port unreachable; other errors are taken
      // off the queue and the wait goes on.
      if ((p.revents & POLLERR) && TakePortUnreachable(p.fd, &where)) return Got::kUnreachable;
      if (!(p.revents & POLLIN)) continue;
      // MSG_DONTWAIT keeps the loop from blocking when nothing is there to read, for instance when
      // poll was interrupted and revents still holds an earlier result.
      const ssize_t n = recv(p.fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n <= 0) continue;
      Message m = DecodeMessage(buf.data(), static_cast<size_t>(n));
      // Messages of another type, damaged ones and those for other windows are skipped, as the
      // viewer port can receive traffic unrelated to this request.
      if (m.type != want || !m.error.empty() || ByteOf(m, kVarWindow, -1) != kSettingsWindow) continue;
      *out = std::move(m);
      return Got::kReply;
    }
  }
}

// Sends one settings request and reports a missing or failed reply; kExitOk with the
// reply in out when it succeeded.
int Ask(const Options& opt, Link& link, const std::vector<uint8_t>& req, int want, const char* what,
        Message* out) {
  const int waitMs = opt.waitGiven ? opt.waitMs : kSettingsWaitMs;
  switch (Exchange(opt, link, req, want, waitMs, out)) {
    case Got::kReply: break;
    case Got::kNothing:
      std::printf("%s: no reply within %d ms\n", what, waitMs);
      return kExitNothing;
    case Got::kUnreachable:
      std::fprintf(stderr, "pomrex-viewer: nothing listens on the service's port\n");
      return kExitUnreachable;
    case Got::kSocket: return kExitSocket;
  }
  // Only an explicit 0 is success: a reply without the variable falls back to 1 and is reported as
  // failed. A missing reason likewise becomes -1 and prints as an unknown code.
  if (ByteOf(*out, kVarFailed, 1) == 0) return kExitOk;
  const int code = ByteOf(*out, kVarReason, -1);
  std::printf("%s failed: code %d (%s)\n", what, code, CodeMeaning(code));
  return kExitRefused;
}

// Values are added in the order given, after the window, camera and password; a read passes an
// empty list.
std::vector<uint8_t> Request(uint8_t type, const std::string& cam, const std::string& password,
                             const std::vector<SettingValue>& values) {
  FrameBuilder f(type);
  bool ok = f.AddByte(kVarWindow, kSettingsWindow) && f.AddText(kVarCamId, cam) &&
            f.AddText(kVarPassword, password);
  for (const SettingValue& v : values) ok = ok && AddValue(f, v);
  return ok ? f.Finish() : std::vector<uint8_t>{};
}

}  // namespace

bool ParseSettingValue(const std::string& item, SettingValue* out, std::string* err) {
  // The first '=' splits the item, so a text value may itself contain '='. Without any '=', substr
  // takes the whole item as the name and the check below refuses it.
  const size_t eq = item.find('=');
  const std::string name = item.substr(0, eq);
  out->index = -1;
  for (int i = 0; i < kSettingCount; i++)
    if (name == kSettings[i].name) out->index = i;
  if (eq == std::string::npos || out->index < 0) {
    std::string names;
    for (const Setting& s : kSettings) names += std::string(names.empty() ? "" : ", ") + s.name;
    *err = "unknown setting '" + item + "' (name=value with a name of: " + names + ")";
    return false;
  }
  const std::string value = item.substr(eq + 1);
  const Kind kind = kSettings[out->index].kind;
  switch (kind) {
    case Kind::kText:
      if (value.size() > kMaxText) {
        *err = name + " is " + std::to_string(value.size()) + " characters long; at most 20 are kept";
        return false;
      }
      // A zero byte inside the text leaves the switch and ends in the general message at the
      // bottom.
      if (value.find('\0') != std::string::npos) break;
      out->text = value;
      return true;
    case Kind::kU16:
    case Kind::kByte:
      if (ParseDecimal(value, kind == Kind::kU16 ? 65535 : 255, &out->number)) return true;
      *err = name + " wants a number in 0.." + (kind == Kind::kU16 ? "65535" : "255") + ", got '" + value + "'";
      return false;
    case Kind::kBitRate: {
      int kbps = 0;
      if (ParseDecimal(value, 65535, &kbps))
        for (int k = 0; k < 5; k++)
          if (kBitRates[k] == kbps) {
            // The position is stored, not the kbps: bitrate=192 gives number 3.
            out->number = k;
            return true;
          }
      *err = "bitrate wants one of 32, 64, 128, 192, 256 (kbps), got '" + value + "'";
      return false;
    }
  }
  *err = "bad value for " + name;
  return false;
}

// Returns one entry for each setting that is not a text, even when the reply lacks it; number is
// then -1, and callers must test for that before using it.
std::vector<SettingValue> SettingsOfReply(const Message& reply) {
  std::vector<SettingValue> out;
  for (int i = 0; i < kSettingCount; i++) {
    const Setting& s = kSettings[i];
    SettingValue v;
    v.index = i;
    switch (s.kind) {
      case Kind::kText: continue;  // a read does not carry the texts
      case Kind::kU16: v.number = U16Of(reply, s.var, false); break;
      case Kind::kBitRate: {
        const int index = U16Of(reply, s.var, true);
        // An index outside the table, such as kNoIndex, becomes -1 here, so FormatSettings reads
        // the variable again to tell "unknown" from "missing".
        v.number = index >= 0 && index < 5 ? index : -1;
        break;
      }
      case Kind::kByte: v.number = ByteOf(reply, s.var, -1); break;
    }
    out.push_back(v);
  }
  return out;
}

std::string FormatSettings(const Message& reply) {
  std::string out;
  for (const SettingValue& v : SettingsOfReply(reply)) {
    const Setting& s = kSettings[v.index];
    out += std::string(s.name) + "=";
    if (v.number >= 0)
      out += ValueText(v);
    else
      out += s.kind == Kind::kBitRate && U16Of(reply, s.var, true) == static_cast<int>(kNoIndex) ? "unknown"
                                                                                                : "missing";
    out += "\n";
  }
  return out;
}

int RunSettings(const Options& opt) {
  const std::vector<std::string>& p = opt.positional;
  const bool write = !p.empty() && p[0] == "set";
  // A get takes exactly three arguments; a set may have more, and a set with no name=value gets
  // its own message further down.
  if (p.size() < 3 || (p[0] != "get" && p[0] != "set") || (!write && p.size() > 3)) {
    std::fprintf(stderr,
                 "pomrex-viewer: settings get ID9 PASSWORD, or settings set ID9 PASSWORD name=value... "
                 "(try --help)\n");
    return kExitUsage;
  }
  const std::string& cam = p[1];
  const std::string& password = p[2];
  uint8_t id[3];
  if (cli::ParseCamId9(cam.c_str(), id) != 0) {
    std::fprintf(stderr, "pomrex-viewer settings: %s: want nine digits, groups 001..256 (try --help)\n",
                 cam.c_str());
    return kExitUsage;
  }
  if (password.empty() || password.size() >= 20) {
    std::fprintf(stderr, "pomrex-viewer: the password must be 1 to 19 characters\n");
    return kExitUsage;
  }
  // All values are parsed before a socket is opened, so one bad item means that nothing is sent.
  std::vector<SettingValue> given;
  for (size_t i = 3; i < p.size(); i++) {
    SettingValue v;
    std::string err;
    if (!ParseSettingValue(p[i], &v, &err)) {
      std::fprintf(stderr, "pomrex-viewer: %s; nothing was sent\n", err.c_str());
      return kExitUsage;
    }
    // A repeated name is refused because the request would otherwise carry the same variable
    // twice.
    for (const SettingValue& g : given)
      if (g.index == v.index) {
        std::fprintf(stderr, "pomrex-viewer: %s is given twice; nothing was sent\n", kSettings[v.index].name);
        return kExitUsage;
      }
    given.push_back(v);
  }
  if (write && given.empty()) {
    std::fprintf(stderr, "pomrex-viewer: settings set needs at least one name=value\n");
    return kExitUsage;
  }

  Link link;
  std::string err;
  if (!ResolveIPv4(opt.serviceHost, &link.service)) {
    std::fprintf(stderr, "pomrex-viewer: no IPv4 address for '%s'\n", opt.serviceHost.c_str());
    return kExitUsage;
  }
  in_addr loopback{}, any{};
  loopback.s_addr = htonl(INADDR_LOOPBACK);
  any.s_addr = htonl(INADDR_ANY);
  link.listenFd = OpenBoundUdp(loopback, opt.viewerPort, &err);
  // The reply socket is opened only after the viewer port is bound, so the one test of replyFd
  // covers both failures and err holds the reason of the first. Port 0 lets the kernel choose a
  // free port.
  if (link.listenFd >= 0) link.replyFd = OpenBoundUdp(any, 0, &err);
  if (link.replyFd < 0) {
    std::fprintf(stderr, "pomrex-viewer: %s\n", err.c_str());
    return kExitSocket;
  }
  ReportIcmpErrors(link.replyFd);

  // A write carries every value: those not given are taken from a read first, so that
  // a write of one value leaves the others as the camera has them.
  Message reply;
  // The read must succeed before a write is tried, so a refused or unanswered read ends the
  // command with the camera's settings untouched.
  int rv = Ask(opt, link, Request(kGetSettings, cam, password, {}), kGetSettingsReply, "read", &reply);
  if (rv != kExitOk) return rv;
  if (!write) {
    std::fputs(FormatSettings(reply).c_str(), stdout);
    return kExitOk;
  }
  // With bitrate=128 given, all starts with that entry and then takes the other numeric settings
  // from the reply in table order. Texts are not in a read, so they are sent only when given.
  std::vector<SettingValue> all = given;
  for (const SettingValue& now : SettingsOfReply(reply)) {
    bool isGiven = false;
    for (const SettingValue& g : given) isGiven = isGiven || g.index == now.index;
    if (isGiven) continue;
    // A value the reply lacks cannot be filled in, so the write stops here rather than go out
    // incomplete; giving that setting on the command line avoids this test.
    if (now.number < 0) {
      std::printf("write not sent: the camera's %s is not one a write can carry; give %s=\n",
                  kSettings[now.index].name, kSettings[now.index].name);
      return kExitRefused;
    }
    all.push_back(now);
  }
  rv = Ask(opt, link, Request(kSetSettings, cam, password, all), kSetSettingsReply, "write", &reply);
  if (rv != kExitOk) return rv;
  std::printf("written:");
  // Lists only what the user asked for, not the values carried over from the read.
  for (const SettingValue& v : given) std::printf(" %s=%s", kSettings[v.index].name, ValueText(v).c_str());
  std::printf("\n");
  return kExitOk;
}

}  // namespace viewer
