#include "names.h"

#include <cstdio>

namespace viewer {

namespace {

struct VarEntry {
  uint8_t id;
  const char* name;
  VarForm form;
};

constexpr VarEntry kVars[] = {
    {kVarWindow, "window", VarForm::kNumber},
    {kVarCamId, "cam_id", VarForm::kText},
    {kVarPassword, "password", VarForm::kText},
    {kVarSetting4, "setting4", VarForm::kNumber},
    {kVarSetting5, "setting5", VarForm::kNumber},
    {kVarBitRate, "bitrate_index", VarForm::kNumber},
    {kVarSetting7, "setting7", VarForm::kNumber},
    {kVarMediaPort, "media_port", VarForm::kNumber},
    {kVarFailed, "failed", VarForm::kNumber},
    {kVarReason, "reason", VarForm::kNumber},
    {kVarViewerPort, "viewer_port", VarForm::kNumber},
    {kVarText14, "text14", VarForm::kText},
    {kVarText15, "text15", VarForm::kText},
    {kVarCamTime, "cam_time", VarForm::kText},
    {kVarSetting18, "setting18", VarForm::kNumber},
    {kVarSetting19, "setting19", VarForm::kNumber},
    {kVarControlFlag, "control_flag", VarForm::kNumber},
    {kVarModel, "model", VarForm::kNumber},
    {kVarControlParam2, "control_param2", VarForm::kNumber},
    {kVarControlParam, "control_param", VarForm::kNumber},
    {kVarSetting69, "setting69", VarForm::kNumber},
    {kVarCloseReason, "close_reason", VarForm::kText},
    {kVarAuth, "auth_value", VarForm::kText},
    {kVarLocalAddress, "local_address", VarForm::kText},
    {kVarPublicAddress, "public_address", VarForm::kText},
    {kVarNatType, "nat_type", VarForm::kNumber},
};

const VarEntry* FindVar(uint8_t id) {
  for (const VarEntry& e : kVars)
    if (e.id == id) return &e;
  return nullptr;
}

}  // namespace

const char* TypeName(int type) {
  switch (type) {
    case kHello: return "hello";
    case kHelloAck: return "hello_ack";
    case kPlay: return "play";
    case kPlayReply: return "play_reply";
    case kStop: return "stop";
    case kStopReply: return "stop_reply";
    case 11: case 13: case 25: case 39: case 41: return "window_request";
    case kCamControl: return "camera_control";
    case kGetSettings: return "get_settings";
    case kGetSettingsReply: return "get_settings_reply";
    case kSetSettings: return "set_settings";
    case kSetSettingsReply: return "set_settings_reply";
    case kAuth: return "auth";
    case kAddressRequest: return "address_request";
    case kLocalAddress: return "local_address";
    case kPublicAddress: return "public_address";
    case kExit: return "exit";
    case kExitReply: return "exit_reply";
    case kWindowClosed: return "window_closed";
    case 0xF3: return "ignored";
    default: return "unknown";
  }
}

int TypeByName(const std::string& name) {
  // TypeName gives "unknown" for every number without a case, so without this test the loop would
  // answer 0 for that word.
  if (name == "unknown") return -1;
  for (int t = 0; t < 256; ++t)
    if (name == TypeName(t)) return t;
  return -1;
}

std::string VarName(uint8_t id) {
  if (const VarEntry* e = FindVar(id)) return e->name;
  // The longest result, such as var_0xff, takes nine bytes with its terminator.
  char buf[16];
  std::snprintf(buf, sizeof buf, "var_0x%02x", id);
  return buf;
}

VarForm VarFormOf(uint8_t id) {
  const VarEntry* e = FindVar(id);
  return e ? e->form : VarForm::kRaw;
}

}  // namespace viewer
