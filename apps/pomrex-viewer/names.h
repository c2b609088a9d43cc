// Names of the viewer protocol's message types and variables, for printing.
#pragma once
#include <cstdint>
#include <string>

namespace viewer {

// Message types this program sends or expects.
enum : uint8_t {
  kHello = 1,
  kHelloAck = 2,
  kPlay = 3,
  kPlayReply = 4,
  kStop = 9,
  kStopReply = 10,
  kCamControl = 32,
  kGetSettings = 49,
  kGetSettingsReply = 50,
  kSetSettings = 51,
  kSetSettingsReply = 52,
  kAuth = 0xC0,
  kAddressRequest = 0xC2,
  kLocalAddress = 0xC3,
  kPublicAddress = 0xC4,
  kExit = 0xF0,
  kExitReply = 0xF1,
  kWindowClosed = 0xF2,
};

// Variable identifiers.
enum : uint8_t {
  kVarWindow = 1,
  kVarCamId = 2,
  kVarPassword = 3,
  kVarSetting4 = 4,
  kVarSetting5 = 5,
  kVarBitRate = 6,    // index into the 3GPP bit-rate table
  kVarSetting7 = 7,
  kVarMediaPort = 8,
  kVarFailed = 9,
  kVarReason = 10,
  kVarViewerPort = 13,
  kVarText14 = 14,
  kVarText15 = 15,
  kVarCamTime = 17,
  kVarSetting18 = 18,
  kVarSetting19 = 19,
  kVarControlFlag = 20,
  kVarProxyHost = 26,
  kVarProxyPort = 27,      // decimal text
  kVarProxyUser = 28,
  kVarProxyPassword = 29,
  kVarModel = 40,
  kVarControlParam2 = 41,  // second camera-control parameter
  kVarControlParam = 42,   // first camera-control parameter
  kVarSetting69 = 69,
  kVarCloseReason = 80,    // why a window closed: camera, player, network, relay, viewer
  kVarAuth = 0xC0,
  kVarLocalAddress = 0xC4,
  kVarPublicAddress = 0xC5,
  kVarNatType = 0xC6,
};

// How a variable's value is shown.
enum class VarForm : uint8_t {
  kNumber,  // one byte, or 16 bits when two bytes long
  kText,
  kRaw,     // unknown identifiers: judged by the value itself
};

const char* TypeName(int type);  // "hello_ack", ...; "unknown" for others
// The type of a name given by TypeName (the lowest, for "window_request"); -1 for none.
int TypeByName(const std::string& name);
std::string VarName(uint8_t id);  // "window", ...; "var_0x80" for others
VarForm VarFormOf(uint8_t id);

}  // namespace viewer
