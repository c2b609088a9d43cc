/*
 * Splits a byte stream into frames and builds them, keeping no state between calls. A reader
 * appends received bytes to its own buffer, parses from the front and drops the returned count
 * until more bytes are needed.
 */
#include "frames.h"

#include <cstdio>
#include <cstring>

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
  if (n < 1) return FRAME_MORE;
  out->code = buf[0];
  if (noPayloadBit && (buf[0] & TF_NO_PAYLOAD)) {
    out->payload = buf + 1;
    out->len = 0;
    return 1;
  }
  if (n < TF_HEADER) return FRAME_MORE;
  // Bytes 02 01 00 give a length of 256, so the frame is complete at 259 bytes.
  const int len = buf[1] << 8 | buf[2];
  // Checked before waiting for the payload: a bad length must not hold the stream.
  if (len > maxLen) return FRAME_TOO_LONG;
  if (n < TF_HEADER + len) return FRAME_MORE;
  // The payload points into buf, so it is valid only until the caller moves or reuses those bytes.
  out->payload = buf + TF_HEADER;
  out->len = len;
  return TF_HEADER + len;
}

// The length field is written for every code, and one above 65535 would lose its high bits.
int BuildFrame(uint8_t code, const uint8_t* payload, int len, uint8_t* out) {
  out[0] = code;
  out[1] = static_cast<uint8_t>(len >> 8);
  out[2] = static_cast<uint8_t>(len);
  if (len > 0) memcpy(out + TF_HEADER, payload, static_cast<size_t>(len));
  return TF_HEADER + len;
}
