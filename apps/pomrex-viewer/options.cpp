#include "options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/cam_id.h"
#include "common/flags.h"
#include "frame.h"
#include "names.h"

namespace viewer {

namespace {

// Decimal, or hexadecimal with 0x; the whole text must be the number.
bool ParseNumber(const std::string& s, long lo, long hi, int* out) {
  // Writes *out only on success, so a caller's preset value survives a refusal.
  if (s.empty()) return false;
  // A bare "0x" is too short to count as hexadecimal; it is read as decimal, stops at the x and is
  // refused below.
  const bool isHex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  const char* start = s.c_str() + (isHex ? 2 : 0);
  // strtol would accept these leading characters itself. The test comes after the prefix is
  // skipped, so "0x-5" is refused as well as "-5".
  if (*start == '-' || *start == '+' || *start == ' ') return false;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old error would
  // otherwise reject a good number.
  errno = 0;
  // The base is given explicitly rather than as 0, so a leading zero does not mean octal: "010" is
  // ten.
  const long v = std::strtol(start, &end, isHex ? 16 : 10);
  if (errno != 0 || end == start || *end != '\0' || v < lo || v > hi) return false;
  *out = static_cast<int>(v);
  return true;
}

// ID=FORM:VALUE, for example 42=b:7, 13=w:6038, 2=t:001002003, 11=x:0102.
bool ParseExtraVar(const std::string& s, ExtraVar* v, std::string* err) {
  // In "42=b:7" the equals sign is at 2, the form letter at 3, the colon at 4 and the value starts
  // at 5.
  const size_t eq = s.find('=');
  int id = 0;
  // The order of these tests matters: the missing equals sign is caught before eq is used in
  // arithmetic, and the length is checked before the colon is looked up. A length of exactly eq +
  // 3 passes with an empty value, so "14=t:" makes an empty text.
  if (eq == std::string::npos || !ParseNumber(s.substr(0, eq), 0, 255, &id) ||
      s.size() < eq + 3 || s[eq + 2] != ':') {
    *err = "--var wants ID=FORM:VALUE (FORM b, w, t or x), got '" + s + "'";
    return false;
  }
  // The id and form are stored before the value is checked, so after a false return *v is partly
  // filled and must be dropped, as the --var handler does.
  v->id = static_cast<uint8_t>(id);
  v->form = s[eq + 1];
  const std::string value = s.substr(eq + 3);
  int n = 0;
  // A break from any case leads to the shared error message at the end; only a complete value
  // returns true from inside the switch.
  switch (v->form) {
    case 'b':
      if (!ParseNumber(value, 0, 255, &n)) break;
      v->value = {static_cast<uint8_t>(n)};
      return true;
    case 'w':
      if (!ParseNumber(value, 0, 65535, &n)) break;
      // Most significant byte first: 6038 is 0x1796 and becomes the bytes 17 96.
      v->value = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
      return true;
    case 't':
      // An oversized text is refused rather than cut; 255 bytes still pass.
      if (value.size() > 255) break;
      v->value.assign(value.begin(), value.end());
      return true;
    case 'x':
      // The limit counts decoded bytes, not the digits typed.
      if (!ParseHex(value, &v->value) || v->value.size() > 255) break;
      return true;
    default:
      break;
  }
  *err = "bad --var value '" + s + "'";
  return false;
}

// A comma-separated list of message types, as numbers or as the names printed in
// "type_name" (hello_ack, stop_reply, local_address, ...).
bool ParseTypeList(const std::string& s, std::vector<int>* out, std::string* err) {
  size_t start = 0;
  // Each round takes the item up to the next comma, or the rest of the text when there is none.
  // "2,195" gives 2 and then 195. An empty item, as in "2," or an empty list, is neither a name
  // nor a number and fails.
  for (;;) {
    const size_t comma = s.find(',', start);
    const std::string item = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // Names are tried first and give -1 when they do not match; ParseNumber then fills type. A
    // shared name adds one type only: window_request adds 11, so 13, 25, 39 or 41 have to be given
    // as numbers.
    int type = TypeByName(item);
    if (type < 0 && !ParseNumber(item, 0, 255, &type)) {
      *err = "--expect wants message types (numbers 0..255 or names such as hello_ack), got '" +
             item + "'";
      return false;
    }
    // Types are appended to what is already in the list, so a repeated flag extends it. Items
    // before a bad one have been added by the time the call fails.
    out->push_back(type);
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

// The proxy's password: the first line of --proxy-password-file, else the environment's
// POMREX_PROXY_PASSWORD. --proxy alone asks for a proxy without credentials; a user
// without a password (or a password file without a user) is refused here rather than
// sent as a proxy without them. No message names the password.
bool TakeProxyPassword(Options* opt, const cli::Flags& f) {
  if (!opt->proxyGiven) {
    if (!opt->proxyUser.empty() || !opt->proxyPasswordFile.empty())
      return f.Fail("--proxy-user and --proxy-password-file go with --proxy HOST:PORT; nothing was sent");
    return true;  // an inherited POMREX_PROXY_PASSWORD alone asks for no proxy
  }
  if (!opt->proxyPasswordFile.empty()) {
    FILE* file = std::fopen(opt->proxyPasswordFile.c_str(), "r");
    if (!file)
      return f.Fail("cannot read --proxy-password-file " + opt->proxyPasswordFile + ": " + std::strerror(errno));
    char line[256] = {};
    if (!std::fgets(line, sizeof(line), file)) line[0] = 0;
    std::fclose(file);
    line[std::strcspn(line, "\r\n")] = 0;
    opt->proxyPassword = line;
    explicit_bzero(line, sizeof(line));
  } else if (const char* env = std::getenv("POMREX_PROXY_PASSWORD")) {
    opt->proxyPassword = env;
  }
  if (opt->proxyUser.empty() && opt->proxyPasswordFile.empty()) {
    explicit_bzero(opt->proxyPassword.data(), opt->proxyPassword.size());
    opt->proxyPassword.clear();  // an inherited POMREX_PROXY_PASSWORD goes with a user only
  } else if (opt->proxyUser.empty() || opt->proxyPassword.empty()) {
    return f.Fail("--proxy-user needs a password (--proxy-password-file FILE or POMREX_PROXY_PASSWORD), and a password file a --proxy-user; nothing was sent");
  }
  // The sizes of the play request's text variables 26, 28 and 29, which need no terminator.
  if (opt->proxyHost.size() > 40 || opt->proxyUser.size() > 20 || opt->proxyPassword.size() > 40 ||
      opt->proxyUser.find(':') != std::string::npos)
    return f.Fail("--proxy: host at most 40 characters, user at most 20 without ':', password at most 40");
  return true;
}

// The callers pass values their flag has already limited. The largest limit, the 86400000 ms of
// --wait, fits a 32-bit int.
int ToInt(long v) { return static_cast<int>(v); }

// Where the service is and how the answers are waited for: every command has them.
void AddLinkFlags(cli::Flags& f, Options* o) {
  f.Text("--service-host", [o](const char* v) { o->serviceHost = v; return true; });
  f.Number("--service-port", 1, 65535, [o](long v) { o->servicePort = static_cast<uint16_t>(v); });
  // Zero is allowed here, unlike for --service-port, because it means that no viewer port is used.
  f.Number("--port", 0, 65535, [o](long v) { o->viewerPort = static_cast<uint16_t>(v); });
  f.Number("--wait", 0, 24L * 3600 * 1000, [o](long v) {
    o->waitMs = ToInt(v);
    // Lets later code tell an explicit --wait from the default, even when the number given is the
    // same 2000.
    o->waitGiven = true;
  });
}

// How the arrivals are printed and when the wait ends (all but settings).
void AddPrintFlags(cli::Flags& f, Options* o) {
  f.Number("--count", 0, 1000000, [o](long v) { o->count = ToInt(v); });
  // The handler keeps a reference to f and the pointer o, so both have to live until parsing ends.
  // Fail is reached only when the list is refused.
  f.Value("--expect", [o, &f](const char* v) {
    std::string err;
    return ParseTypeList(v, &o->expect, &err) || f.Fail(err);
  });
  f.Switch("--json", [o] { o->json = true; });
  f.Switch("--hex", [o] { o->hex = true; });
}

// The flags of a request the viewer builds (all but listen, raw and settings).
void AddRequestFlags(cli::Flags& f, Options* o) {
  AddLinkFlags(f, o);
  AddPrintFlags(f, o);
  f.Value("--var", [o, &f](const char* v) {
    ExtraVar ev;
    std::string err;
    // Returning here keeps a half-filled variable out of the list. Accepted ones are added in
    // command-line order, and a repeated id is kept as a further entry.
    if (!ParseExtraVar(v, &ev, &err)) return f.Fail(err);
    o->extra.push_back(ev);
    return true;
  });
}

// The field is expected to start at -1, which no accepted value can equal, so 0 on the command
// line still counts as given.
void AddByteFlag(cli::Flags& f, const char* name, int* field) {
  f.Number(name, 0, 255, [field](long v) { *field = ToInt(v); });
}

// A request text, which may be empty (sent as an empty variable).
void AddTextFlag(cli::Flags& f, const char* name, std::string* text, bool* given) {
  // The text alone cannot show whether the flag was used, since an empty one looks the same as the
  // default; the separate mark records it.
  f.Value(name, [text, given](const char* v) {
    *text = v;
    *given = true;
    return true;
  });
}

// --cam and --password. A play's id is checked: a play for an id no camera can have is
// not sent. The settings requests send what they are given, to try the service with.
void AddCamera(cli::Flags& f, Options* o, bool checkId) {
  f.Value("--cam", [o, &f, checkId](const char* v) {
    // The decoded bytes serve only the check and are dropped; cam keeps the text as typed. With
    // checkId false, ParseCamId9 is not called at all.
    uint8_t id[3];
    if (checkId && cli::ParseCamId9(v, id) != 0)
      return f.Fail(std::string("--cam ") + v + ": want nine digits, groups 001..256");
    o->cam = v;
    o->camGiven = true;
    return true;
  });
  AddTextFlag(f, "--password", &o->password, &o->passwordGiven);
}

void DefinePlay(cli::Flags& f, Options* o) {
  AddRequestFlags(f, o);
  AddByteFlag(f, "--window", &o->window);
  AddByteFlag(f, "--control", &o->control);
  AddCamera(f, o, true);
  f.Value("--proxy", [o, &f](const char* v) {
    std::string why;
    int port = 0;
    if (!cli::ParseHostPort(v, &o->proxyHost, &port, &why)) return f.Fail("--proxy: " + why);
    // The port goes back to text because variable 27 carries it as decimal digits: port 8080 is
    // stored as "8080".
    o->proxyPort = std::to_string(port);
    o->proxyGiven = true;
    return true;
  });
  // These two only record their text. Whether they fit together with --proxy is decided later in
  // TakeProxyPassword, so they may come before it.
  f.Text("--proxy-user", [o](const char* v) { o->proxyUser = v; return true; });
  f.Text("--proxy-password-file", [o](const char* v) { o->proxyPasswordFile = v; return true; });
}

void DefineSetSettings(cli::Flags& f, Options* o) {
  AddRequestFlags(f, o);
  AddCamera(f, o, false);
  AddByteFlag(f, "--window", &o->window);
  f.Number("--v4", 0, 65535, [o](long v) { o->v4 = ToInt(v); });
  f.Number("--v5", 0, 65535, [o](long v) { o->v5 = ToInt(v); });
  AddByteFlag(f, "--v6", &o->v6);
  // Two spellings of one setting: both write v6, so only one value remains if both are given.
  AddByteFlag(f, "--bitrate-index", &o->v6);
  AddByteFlag(f, "--v7", &o->v7);
  AddByteFlag(f, "--v18", &o->v18);
  AddByteFlag(f, "--v19", &o->v19);
  AddByteFlag(f, "--v69", &o->v69);
  AddTextFlag(f, "--text14", &o->text14, &o->text14Given);
  AddTextFlag(f, "--text15", &o->text15, &o->text15Given);
}

// The words after a command that takes them (raw's bytes, settings' verb and values).
void AddWords(cli::Flags& f, Options* o) {
  // Words are stored in order without any check; what they mean depends on the command.
  f.Words([o](const char* w) {
    o->positional.push_back(w);
    return true;
  });
}

}  // namespace

int ParseOptions(int argc, char** argv, Options* opt) {
  // This callback prints the help on standard output.
  cli::Flags f("pomrex-viewer", [] { std::fputs(UsageText(), stdout); });
  f.Command("hello", [opt](cli::Flags& s) { AddRequestFlags(s, opt); });
  f.Command("play", [opt](cli::Flags& s) { DefinePlay(s, opt); });
  f.Command("stop", [opt](cli::Flags& s) {
    AddRequestFlags(s, opt);
    AddByteFlag(s, "--window", &opt->window);
  });
  f.Command("control", [opt](cli::Flags& s) {
    AddRequestFlags(s, opt);
    AddByteFlag(s, "--window", &opt->window);
    AddByteFlag(s, "--param", &opt->param);
    AddByteFlag(s, "--param2", &opt->param2);
  });
  f.Command("get-settings", [opt](cli::Flags& s) {
    AddRequestFlags(s, opt);
    AddCamera(s, opt, false);
    AddByteFlag(s, "--window", &opt->window);
  });
  f.Command("set-settings", [opt](cli::Flags& s) { DefineSetSettings(s, opt); });
  // Without AddPrintFlags and AddRequestFlags, this command has no --count, --expect, --json,
  // --hex or --var.
  f.Command("settings", [opt](cli::Flags& s) {
    AddLinkFlags(s, opt);
    AddWords(s, opt);
  });
  f.Command("auth", [opt](cli::Flags& s) {
    AddRequestFlags(s, opt);
    AddByteFlag(s, "--window", &opt->window);
    AddTextFlag(s, "--value", &opt->authValue, &opt->authGiven);
  });
  f.Command("address", [opt](cli::Flags& s) { AddRequestFlags(s, opt); });
  f.Command("exit", [opt](cli::Flags& s) {
    AddRequestFlags(s, opt);
    AddByteFlag(s, "--window", &opt->window);
    s.Switch("--short", [opt] { opt->shortExit = true; });
  });
  f.Command("listen", [opt](cli::Flags& s) {
    AddLinkFlags(s, opt);
    AddPrintFlags(s, opt);
  });
  f.Command("raw", [opt](cli::Flags& s) {
    AddLinkFlags(s, opt);
    AddPrintFlags(s, opt);
    AddWords(s, opt);
  });
  // The definers and handlers above hold opt, so the record is filled during this call. Help and
  // errors leave at once with the parser's own status, before the command is looked at.
  const int rv = f.Parse(argc, argv);
  if (rv != cli::FLAGS_OK) return rv;
  opt->command = f.ChosenCommand();
  if (opt->command.empty()) {
    f.Fail("give a command: hello, play, stop, control, get-settings, set-settings, settings, auth, address, exit, listen or raw");
    return cli::FLAGS_ERROR;
  }
  // The temporary Flags serves only to report errors under the program name followed by "play".
  // The other commands skip this check because they do not define the proxy flags.
  if (opt->command == "play" && !TakeProxyPassword(opt, cli::Flags(f.Program() + " play", nullptr)))
    return cli::FLAGS_ERROR;
  return cli::FLAGS_OK;
}

// Returns a string literal, which stays valid for the whole run and must not be freed. Defaults
// and limits are written out by hand here, so a change to Options or to a flag's range needs the
// same change in this text. The literal ends at the first closing parenthesis followed directly by
// a double quote, so that pair cannot appear inside it.
const char* UsageText() {
  return R"(pomrex-viewer: a viewer for the Pomrex service's viewer link, for people and scripts.

Usage: pomrex-viewer COMMAND [options]

It sends one request to the service (127.0.0.1:6037 unless told otherwise), then waits
and prints every reply and indication that arrives: on the socket it sent from (direct
replies, shown as "reply") and on its own viewer port (unsolicited messages such as the
address indications, shown as "viewer_port"). Both sockets are bound before anything is
sent, so nothing the service sends at once is missed.

Commands:
  hello                       type 1; announces the viewer port in variable 13
                              (omitted with --port 0). The service answers with a
                              hello_ack (type 2) and sends a local_address indication
                              (type 195) to the viewer port; it then asks the
                              rendezvous servers for the public address, while it goes
                              on answering everything else.
  play --window N --cam ID [--password P] [--control 0|1]
                              type 3; ID is the camera's 9-digit text, e.g. 001002003
                              (groups 001..256, checked before sending);
                              --control sets variable 20 (control over the media channel)
      [--proxy HOST:PORT --proxy-user USER --proxy-password-file FILE]
                              the HTTP proxy for a relayed play (variables 26..29); the
                              password is the file's first line, or, without the file,
                              the environment's POMREX_PROXY_PASSWORD. --proxy alone
                              names a proxy without credentials; a user without a
                              password, a file without a user, or a user or file
                              without --proxy is refused and nothing is sent
  stop --window N             type 9; answered by a stop_reply (type 10)
  control --window N --param A [--param2 B]
                              type 32, camera control; A goes in variable 42 and B in
                              variable 41 (the camera request's bytes 20 and 21). The
                              service sends no reply.
  get-settings [--cam ID] [--password P] [--window N]
                              type 49, read the camera's 3GPP settings (type 50 reply)
  set-settings [--cam ID] [--password P] [--window N] [values]
                              type 51, write them (type 52 reply); values, each sent
                              only when given:
                                --v4 N, --v5 N       variables 4, 5 (16-bit)
                                --bitrate-index N    variable 6 (also --v6): index into
                                                     the bit-rate table 32,64,128,192,256
                                --v7 N               variable 7
                                --text14 S, --text15 S  variables 14, 15 (text)
                                --v18 N, --v19 N, --v69 N  variables 18, 19, 69
  settings get ID9 PASSWORD   reads the camera's 3GPP settings (type 49 in window 1) and
                              prints them by name, one name=value a line
  settings set ID9 PASSWORD name=value...
                              writes them (type 51): a read comes first, so the values
                              not named keep the camera's; the texts, which a read does
                              not carry, are written empty unless named. Names:
                                setting4, setting5   0..65535 (variables 4, 5)
                                bitrate              32, 64, 128, 192 or 256 (kbps)
                                setting7, setting18, setting19, setting69   0..255
                                text14, text15       at most 20 characters
                              An unknown name, a value out of range or a longer text is
                              an error (status 2) and nothing is sent. A failed reply
                              prints its code and ends with status 5: 3 not started
                              (window 1 plays, or no entry free), 4 write refused,
                              5 read refused or no answer from the camera in time,
                              9 no local address or no rendezvous server answers,
                              10 camera registered nowhere. --wait (default 20000)
                              bounds each of the two exchanges.
  auth --window N --value TEXT
                              type 192, viewer authentication (variable 0xC0)
  address                     type 194, ask for the address indications (types 195 and
                              196, to the viewer port; none for an unknown address)
  exit [--window N] [--short] type 240; --short sends the 9-byte form
                              A0 0A 00 05 01 F0 FE 01 00, otherwise variable 1 = N (0).
                              Answered by an exit_reply (type 241); the service's
                              process then ends.
  listen                      send nothing, just print what arrives on the viewer port
                              (until --wait, --count or --expect ends it; forever by
                              default)
  raw HEX...                  send the given bytes as they are, e.g.
                              "A0 0B 00 05 01 01 FE 01 00" (spaces, colons, dashes and
                              commas between the digits are ignored)

Options (after the command; each command takes only those it uses: --service-host,
--service-port, --port and --wait all; --count, --expect, --json and --hex all but
settings; --var the commands that build a request):
  --service-host ADDR   the service's address (default 127.0.0.1)
  --service-port N      the service's viewer-link port (default 6037; the service moves
                        up by 100 when its port is taken, e.g. to 6137)
  --port N              this viewer's own port on 127.0.0.1 (default 6038), where the
                        service sends indications; 0 = none (and hello then carries no
                        variable 13)
  --wait MS             how long to wait for and print messages after sending
                        (default 2000); 0 = send only, wait for nothing
  --count N             end as soon as N messages have arrived
  --expect TYPES        end as soon as a message of each listed type has arrived;
                        TYPES is a comma-separated list of numbers or type names
                        (e.g. hello_ack,local_address or 2,195); repeatable.
                        With --count too, whichever is met first ends the wait, and
                        the exit status follows --expect
  --json                one JSON object per message and line, nothing else on stdout:
                        {"type":..,"type_name":..,"window":..,"vars":{..},"via":..,
                         "from":..,"hex":..}; "error" is added for a malformed frame.
                        Bytes become numbers, texts strings, 16-bit values
                        {"bytes":"D2 04","msb_first":53764,"lsb_first":1234},
                        anything else {"hex":".."}
  --hex                 also print each datagram's bytes (human output)
  --var ID=FORM:VALUE   add a variable to the request; FORM b (byte), w (16-bit, most
                        significant byte first), t (text) or x (hex bytes); repeatable
  --window N, --cam ID, --password P, --control F, --param A, --param2 B, --value TEXT
                        request variables 1, 2, 3, 20, 42, 41, 0xC0 (see the commands)
  --help, -h            this text

Numbers are decimal or 0x-hexadecimal. Requests carry 16-bit values most significant
byte first. Received 16-bit values are shown as their two bytes and both readings, since
the service writes ports so that they arrive most significant byte first.

Exit status:
  0  what was waited for arrived: every --expect type; else --count messages; else at
     least one message (or --wait 0: the request was sent)
  1  a socket cannot be made or bound (e.g. the viewer port is taken), or the request
     cannot be sent
  2  bad command line
  3  the wait ended without it (nothing arrived, fewer than --count, or an --expect type
     missing); a note on the standard error says what was missing
  4  the service's port is closed: the request came back as ICMP port unreachable
  5  settings: the service answered with a failure code (printed)
A listen ended by SIGINT or SIGTERM exits by the same rules.
)";
}

}  // namespace viewer
