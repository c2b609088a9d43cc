#include "requests.h"

#include "frame.h"
#include "names.h"

namespace viewer {

namespace {

// Writes err only when the option is missing, so calls can be chained with || and the first gap is
// the one reported: play with neither option names --window.
bool Need(bool given, const char* what, const Options& opt, std::string* err) {
  if (!given) *err = opt.command + " needs " + what;
  return given;
}

// A negative value means the option was not given and counts as success, so a && chain goes on; 0
// is a real value and is added.
bool AddOptionalByte(FrameBuilder& f, uint8_t id, int value) {
  return value < 0 || f.AddByte(id, static_cast<uint8_t>(value));
}

bool AddCamera(FrameBuilder& f, const Options& opt) {
  return (!opt.camGiven || f.AddText(kVarCamId, opt.cam)) &&
         (!opt.passwordGiven || f.AddText(kVarPassword, opt.password));
}

bool AddSettings(FrameBuilder& f, const Options& opt) {
  return (opt.v4 < 0 || f.AddU16(kVarSetting4, static_cast<uint16_t>(opt.v4))) &&
         (opt.v5 < 0 || f.AddU16(kVarSetting5, static_cast<uint16_t>(opt.v5))) &&
         AddOptionalByte(f, kVarBitRate, opt.v6) && AddOptionalByte(f, kVarSetting7, opt.v7) &&
         (!opt.text14Given || f.AddText(kVarText14, opt.text14)) &&
         (!opt.text15Given || f.AddText(kVarText15, opt.text15)) &&
         AddOptionalByte(f, kVarSetting18, opt.v18) &&
         AddOptionalByte(f, kVarSetting19, opt.v19) &&
         AddOptionalByte(f, kVarSetting69, opt.v69);
}

bool AddProxy(FrameBuilder& f, const Options& opt) {
  return !opt.proxyGiven ||
         (f.AddText(kVarProxyHost, opt.proxyHost) && f.AddText(kVarProxyPort, opt.proxyPort) &&
          (opt.proxyUser.empty() ||
           (f.AddText(kVarProxyUser, opt.proxyUser) && f.AddText(kVarProxyPassword, opt.proxyPassword))));
}

}  // namespace

bool BuildRequest(const Options& opt, std::vector<uint8_t>* out, std::string* err) {
  const std::string& c = opt.command;
  out->clear();
  if (c == "listen") return true;
  if (c == "raw") {
    // The arguments are joined with a space after each, so the bytes may come as one quoted text
    // or as separate words.
    std::string all;
    for (const std::string& p : opt.positional) all += p + " ";
    if (!ParseHex(all, out) || out->empty()) {
      *err = "raw needs the bytes to send in hex, e.g. \"A0 0A 00 05 01 02 FE 01 00\"";
      return false;
    }
    // An IPv4 packet holds 65535 bytes; less 20 for the IP header and 8 for the UDP header, 65507
    // remain.
    if (out->size() > 65507) {
      *err = "raw: more bytes than one UDP datagram holds";
      return false;
    }
    return true;
  }
  if (!opt.positional.empty()) {
    *err = "unexpected argument '" + opt.positional[0] + "'";
    return false;
  }
  // This form returns before the shared end of the function, so neither a window nor the extra
  // variables are added.
  if (c == "exit" && opt.shortExit) {
    *out = FrameBuilder(kExit).Finish();  // A0 0A 00 05 01 F0 FE 01 00
    return true;
  }

  int type = -1;
  if (c == "hello") type = kHello;
  else if (c == "play") type = kPlay;
  else if (c == "stop") type = kStop;
  else if (c == "control") type = kCamControl;
  else if (c == "get-settings") type = kGetSettings;
  else if (c == "set-settings") type = kSetSettings;
  else if (c == "auth") type = kAuth;
  else if (c == "address") type = kAddressRequest;
  else if (c == "exit") type = kExit;
  if (type < 0) {
    *err = c.empty() ? "no command given" : "unknown command '" + c + "'";
    return false;
  }

  FrameBuilder f(static_cast<uint8_t>(type));
  bool ok = true;
  switch (type) {
    case kHello:
      if (opt.viewerPort != 0) ok = f.AddU16(kVarViewerPort, opt.viewerPort);
      break;
    case kPlay:
      if (!Need(opt.window >= 0, "--window", opt, err) || !Need(opt.camGiven, "--cam", opt, err))
        return false;
      ok = f.AddByte(kVarWindow, static_cast<uint8_t>(opt.window)) && AddCamera(f, opt) &&
           AddOptionalByte(f, kVarControlFlag, opt.control) && AddProxy(f, opt);
      break;
    case kStop:
      if (!Need(opt.window >= 0, "--window", opt, err)) return false;
      ok = f.AddByte(kVarWindow, static_cast<uint8_t>(opt.window));
      break;
    case kCamControl:
      if (!Need(opt.window >= 0, "--window", opt, err) || !Need(opt.param >= 0, "--param", opt, err))
        return false;
      ok = f.AddByte(kVarWindow, static_cast<uint8_t>(opt.window)) &&
           f.AddByte(kVarControlParam, static_cast<uint8_t>(opt.param)) &&
           AddOptionalByte(f, kVarControlParam2, opt.param2);
      break;
    case kGetSettings:
    case kSetSettings:
      // Both types share the window and camera part; for a get the || stops before AddSettings, so
      // setting options are not sent with it.
      ok = AddOptionalByte(f, kVarWindow, opt.window) && AddCamera(f, opt) &&
           (type == kGetSettings || AddSettings(f, opt));
      break;
    case kAuth:
      if (!Need(opt.window >= 0, "--window", opt, err) || !Need(opt.authGiven, "--value", opt, err))
        return false;
      ok = f.AddByte(kVarWindow, static_cast<uint8_t>(opt.window)) &&
           f.AddText(kVarAuth, opt.authValue);
      break;
    case kAddressRequest:
      break;
    case kExit:
      // Exit needs no --window: a negative one, meaning not given, is sent as window 0.
      ok = f.AddByte(kVarWindow, static_cast<uint8_t>(opt.window < 0 ? 0 : opt.window));
      break;
  }
  // Extra variables follow the command's own in the order given, and none is added once something
  // has failed.
  for (const ExtraVar& v : opt.extra) ok = ok && f.AddRaw(v.id, v.value);
  if (!ok) {
    *err = "a value is too long for one variable (255 bytes) or one datagram";
    return false;
  }
  *out = f.Finish();
  return true;
}

}  // namespace viewer
