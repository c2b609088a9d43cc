// "pomrex-viewer settings get|set ...": a camera's 3GPP settings by name.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "frame.h"
#include "options.h"

namespace viewer {

// One name=value of a write, checked and turned into its request variable.
struct SettingValue {
  int index = -1;  // into the settings table
  int number = 0;  // numbers; the bit rate in kbps
  std::string text;
};

// Parses "name=value": false with the reason in err for an unknown name, a number out of
// its range, a bit rate not in the table or a text over 20 characters.
bool ParseSettingValue(const std::string& item, SettingValue* out, std::string* err);
// The values of a read reply (type 50) as "name=value" lines, in table order.
std::string FormatSettings(const Message& reply);
// The settings of a read reply, as values a write can start from (texts are not in it).
std::vector<SettingValue> SettingsOfReply(const Message& reply);

// Runs the command; the exit status (options.h, plus kExitRefused).
int RunSettings(const Options& opt);

}  // namespace viewer
