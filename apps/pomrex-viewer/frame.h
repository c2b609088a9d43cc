// The viewer message frame, as this program builds and reads it:
//
//   0      2        4         5      6 ...                         end
//   +------+--------+---------+------+-----------------------------+----------+
//   | A0 0A| length | version | type | id | L | value (L bytes) ... | FE 01 00 |
//   +------+--------+---------+------+-----------------------------+----------+
//
// length (most significant byte first) counts everything after itself. This program
// keeps its own copy of the format so that it checks the service as an outside peer.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace viewer {

constexpr uint8_t kMagic0 = 0xA0;
constexpr uint8_t kMagic1 = 0x0A;
constexpr uint8_t kVersion = 1;
constexpr uint8_t kEndMarker = 0xFE;
constexpr size_t kHeaderLen = 6;        // magic, length, version, type
constexpr size_t kMaxDatagram = 2048;   // the service's receive buffer

// Builds one request. Every Add* returns false (and adds nothing) when the value does
// not fit a variable (255 bytes) or the datagram would outgrow kMaxDatagram.
class FrameBuilder {
 public:
  explicit FrameBuilder(uint8_t type);
  bool AddByte(uint8_t id, uint8_t value);
  bool AddU16(uint8_t id, uint16_t value);  // most significant byte first
  bool AddText(uint8_t id, const std::string& text);  // empty text: nothing written
  bool AddRaw(uint8_t id, const std::vector<uint8_t>& bytes);
  // Appends the end marker FE 01 00 and fills in the length.
  std::vector<uint8_t> Finish() const;

 private:
  bool Append(uint8_t id, const uint8_t* value, size_t len);
  std::vector<uint8_t> buf_;
};

struct Variable {
  uint8_t id = 0;
  std::vector<uint8_t> value;
};

// A received datagram, decoded as far as it goes. `error` is empty for a sound frame;
// otherwise it says what was wrong and the fields hold what could be read before it.
struct Message {
  int type = -1;     // -1 when the header did not even hold a type
  int version = -1;
  int length = -1;   // the length field
  bool endMarker = false;
  std::vector<Variable> vars;
  std::string error;
};

Message DecodeMessage(const uint8_t* data, size_t len);

// Parses "A0 0A 00 05", "a00a0005" or "a0:0a:..." (spaces, colons, dashes ignored).
// False on an odd digit count or a non-hex character.
bool ParseHex(const std::string& text, std::vector<uint8_t>* out);
std::string ToHex(const uint8_t* data, size_t len);  // "A0 0A 00 05"

}  // namespace viewer
