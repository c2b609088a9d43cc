#include "frames.h"

#include <cstdio>
#include <cstring>

#include "wire_cursor.h"

bool TunnelCodeKnown(uint8_t code) {
  switch (code) {
    case TF_IGNORED: case TF_MEDIA: case TF_FILL: case TF_ERROR: case TF_CONNECT: case TF_CONTROL:
    case TF_FILL_BYTE: case TF_CLOSE: case TF_END:
      return true;
    default:
      return false;
  }
}

const char* TunnelCodeName(uint8_t code, char* spare, int spareSize) {
  switch (code) {
    case TF_IGNORED: return "ignored";
    case TF_MEDIA: return "media";
    case TF_FILL: return "fill";
    case TF_ERROR: return "error";
    case TF_CONNECT: return "connect";
    case TF_CONTROL: return "control";
    case TF_FILL_BYTE: return "fill-byte";
    case TF_CLOSE: return "close";
    case TF_END: return "end";
    default:
      snprintf(spare, static_cast<size_t>(spareSize), "0x%02x", code);
      return spare;
  }
}

int ParseFrame(const uint8_t* buf, int n, bool noPayloadBit, int maxLen, Frame* out) {
  peer_wire::ByteReader r(buf, n > 0 ? static_cast<size_t>(n) : 0);
  const uint8_t code = r.U8();
  if (!r.Ok()) return FRAME_MORE;
  out->code = code;
  if (noPayloadBit && (code & TF_NO_PAYLOAD)) {
    out->payload = buf + 1;
    out->len = 0;
    return 1;
  }
  const int len = r.U16be();
  if (!r.Ok()) return FRAME_MORE;
  // Checked before waiting for the payload: a bad length must not hold the stream.
  if (len > maxLen) return FRAME_TOO_LONG;
  const uint8_t* payload = r.View(static_cast<size_t>(len));
  if (!payload) return FRAME_MORE;
  out->payload = payload;
  out->len = len;
  return TF_HEADER + len;
}

int BuildFrame(uint8_t code, const uint8_t* payload, int len, uint8_t* out) {
  peer_wire::ByteWriter w(out, static_cast<size_t>(TF_HEADER + len));
  w.U8(code);
  w.U16be(static_cast<uint16_t>(len));
  if (len > 0) w.Bytes(payload, static_cast<size_t>(len));
  return TF_HEADER + len;
}
