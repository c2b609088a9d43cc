// The camera's 3GPP settings (the stream settings for mobile viewing): the record a
// settings write carries, and the request and answer packets that carry it.
#pragma once
#include <cstdint>

#include "core/packet.h"
#include "viewer/frame.h"
#include "wire/byte_reader.h"
#include "wire/byte_writer.h"

constexpr int SETTINGS_RECORD_SIZE = 86;
constexpr int SETTINGS_TEXT_LEN = 20;

// The 3GPP bit-rate table in kbps, searched over all 12 entries.
constexpr uint16_t kBitRates3GPP[12] = {32, 64, 128, 192, 256, 0, 0, 0, 0, 0, 0, 0};

// The record of a settings write (86 bytes; 16-bit values low byte first, texts of 20
// bytes without a terminator when full, the bytes not named zero):
//
//   0      1       2        4        6        8          28         48    68    69    70    84    85
//   +------+-------+--------+--------+--------+----------+----------+-----+-----+-----+-----+-----+---+
//   | kind | var 7 |bit rate| var 4  | var 5  | text 14  | text 15  |  0  |v 18 |v 19 |  0  |v 69 | 0 |
//   +------+-------+--------+--------+--------+----------+----------+-----+-----+-----+-----+-----+---+
//
// The bit rate is the rate that variable 6 indexes (kbps); kind is 1, video information.
struct SettingsRecord {
  uint8_t kind;
  uint8_t value7;
  uint16_t bitRate;
  uint16_t value4;
  uint16_t value5;
  char text14[SETTINGS_TEXT_LEN];
  char text15[SETTINGS_TEXT_LEN];
  uint8_t byte18, byte19, byte69;
};

// Reads the record of len bytes; false (and a cleared record) when it is shorter than
// SETTINGS_RECORD_SIZE.
bool ReadSettingsRecord(const uint8_t* rec, int len, SettingsRecord* out);
// The kind of a whole record (its first byte), -1 for none.
int SettingsRecordKind(const uint8_t* rec);
// Writes the SETTINGS_RECORD_SIZE bytes; false when w has no room for them.
bool WriteSettingsRecord(ByteWriter& w, const SettingsRecord& r);

// Fills a zeroed record from a settings-write request.
void FillSettingsRecord(uint8_t* record, const ViewerRequest* req);

// The settings request (SET_3GPP_SETTINGS_OP 39 / GET_3GPP_SETTINGS_OP 42), 82 bytes,
// version 1, magic 0x88; the camera answers with the same layout (magic 0x77), ops
// 40 / 41 (write) and 43 / 44 (read, 43 carries the settings). The record's values sit
// at 63..72; a read carries no values (its body is zero but for the ids and texts):
//
//   6      9      13        33        53   63    64       66     68     70   71   72   73   80   81
//   +------+------+---------+---------+----+-----+--------+------+------+----+----+----+----+----+---+
//   |cam_id|vtl_id| text 14 | text 15 | 0  |var 7|bit rate| var 4| var 5|v 18|v 19|v 69| 0  |pad |sum|
//   +------+------+---------+---------+----+-----+--------+------+------+----+----+----+----+----+---+
struct SettingsPacket {
  P2PHeader h;
  uint8_t camId[3];
  uint8_t vtlId[4];
  char text14[SETTINGS_TEXT_LEN];
  char text15[SETTINGS_TEXT_LEN];
  uint8_t value7;
  uint16_t bitRate;  // low byte first on the wire, as in the record
  uint16_t value4;
  uint16_t value5;
  uint8_t byte18, byte19, byte69;
  bool hasValues;  // the packet reaches past byte 72; else the values read as zero
};
constexpr int SETTINGS_PACKET_LEN = 82;

// Reads an unscrambled request or answer of len bytes. Its header and ids are read as a
// camera packet's (what is cut reads as zero); false when it ends before the identity.
bool ReadSettingsPacket(const uint8_t* pkt, int len, SettingsPacket* out);
// Writes the clear SETTINGS_PACKET_LEN bytes (pad and checksum zero); values only when
// withValues. False when w has no room for them.
bool WriteSettingsPacket(ByteWriter& w, const SettingsPacket& p, bool withValues);
