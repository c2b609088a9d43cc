// The 3GPP settings record a settings write carries to the camera (86 bytes):
//   0: 1   1: variable 7   2..3: bit rate of variable 6   4..5: variable 4
//   6..7: variable 5   8..27: text 14   28..47: text 15   68: var 18   69: var 19   84: var 69
// 16-bit values in host order.
#pragma once
#include <cstdint>

#include "viewer/frame.h"

constexpr int SETTINGS_RECORD_SIZE = 86;

// The 3GPP bit-rate table in kbps, searched over all 12 entries.
constexpr uint16_t kBitRates3GPP[12] = {32, 64, 128, 192, 256, 0, 0, 0, 0, 0, 0, 0};

// Fills a zeroed record from a settings-write request.
void FillSettingsRecord(uint8_t* record, const ViewerRequest* req);
