// Decoding of viewer requests and the camera identifier's two forms.
#include "viewer/frame.h"

#include <cstdio>
#include <cstring>

#include "core/log.h"

namespace {

constexpr int FRAME_HEADER_LEN = 6;   // magic, length, version, type
constexpr int VAR_HEADER_LEN = 2;     // identifier, value length
constexpr uint8_t TYPE_NO_CAM_ID = 19;  // requests of this type carry no camera identifier
constexpr int RAW_OFFSET = static_cast<int>(offsetof(ViewerRequest, raw));
constexpr int RECORD_SIZE = static_cast<int>(sizeof(ViewerRequest));

// The received bytes of one variable's value: `len` declared bytes, `room` bytes of the
// datagram from the value on (room >= len). Reads past the value stay inside the datagram.
struct Value {
  const uint8_t* p;
  int len;
  int room;
  uint8_t At(int k) const { return k < room ? p[k] : 0; }
  uint8_t Byte() const { return At(0); }
  // The first two bytes, most significant first, whatever the declared length.
  uint16_t U16() const { return static_cast<uint16_t>((At(0) << 8) | At(1)); }
};

// A bounded string copy: at most cap characters, stopping at a zero byte, the rest zero.
void CopyText(char* field, size_t cap, const Value& v) {
  memset(field, 0, cap);
  size_t n = static_cast<size_t>(v.len) < cap ? static_cast<size_t>(v.len) : cap;
  for (size_t k = 0; k < n && v.p[k] != 0; k++) field[k] = static_cast<char>(v.p[k]);
}

// Variables 8, 13 and 11 share the raw area and keep their whole length, running on into
// the following fields; the copy is cut at the end of the record.
void CopyRaw(ViewerRequest* req, int at, const Value& v) {
  int off = RAW_OFFSET + at;
  int n = v.len < RECORD_SIZE - off ? v.len : RECORD_SIZE - off;
  memcpy(reinterpret_cast<uint8_t*>(req) + off, v.p, static_cast<size_t>(n));
}

// The byte field of a one-byte variable, or nullptr.
uint8_t* ByteField(ViewerRequest* req, uint8_t id) {
  switch (id) {
    case 1: return &req->windowNo;
    case 6: return &req->value6;
    case 7: return &req->value7;
    case 18: return &req->byte18;
    case 19: return &req->byte19;
    case 20: return &req->byte20;
    case 22: return &req->byte22;
    case 23: return &req->byte23;
    case 24: return &req->byte24;
    case 25: return &req->byte25;
    case 35: return &req->byte35;
    case 36: return &req->byte36;
    case 37: return &req->byte37;
    case 41: return &req->byte41;
    case 42: return &req->byte42;
    case 43: return &req->byte43;
    case 44: return &req->byte44;
    case 69: return &req->byte69;
    default: break;
  }
  if (id >= 50 && id <= 65) return &req->bytes50to65[id - 50];
  return nullptr;
}

// Stores one variable into the record; unknown identifiers are logged and skipped.
void StoreVariable(uint8_t type, ViewerRequest* req, uint8_t id, const Value& v) {
  if (uint8_t* b = ByteField(req, id)) {
    *b = v.Byte();
    return;
  }
  switch (id) {
    case 2:
      if (type != TYPE_NO_CAM_ID) CopyText(req->ipc_id, sizeof(req->ipc_id), v);
      return;
    case 3: CopyText(req->ipc_passwd, sizeof(req->ipc_passwd), v); return;
    case 4: req->value4 = v.U16(); return;
    case 5: req->value5 = v.U16(); return;
    case 8: CopyRaw(req, 0, v); return;
    case 13: CopyRaw(req, 2, v); return;
    case 11: CopyRaw(req, 4, v); return;
    case 14: CopyText(req->text14, sizeof(req->text14), v); return;
    case 15: CopyText(req->text15, sizeof(req->text15), v); return;
    case 26: CopyText(req->text26, sizeof(req->text26), v); return;
    case 27: CopyText(req->text27, sizeof(req->text27), v); return;
    case 28: CopyText(req->text28, sizeof(req->text28), v); return;
    case 29: CopyText(req->text29, sizeof(req->text29), v); return;
    case 0xC0: CopyText(req->authValue, sizeof(req->authValue), v); return;
    case 0xC1: CopyText(req->textC1, sizeof(req->textC1), v); return;
    case 0xC2: CopyText(req->textC2, sizeof(req->textC2), v); return;
    case 0xC3: CopyText(req->textC3, sizeof(req->textC3), v); return;
    default:
      LogCat(0x4, "\n FetchVariable - Unknown variable = 0x%x\n", id);
      return;
  }
}

}  // namespace

uint16_t ViewerPortOf(const ViewerRequest* req) {
  if (!req) return 0;
  return static_cast<uint16_t>((req->raw[2] << 8) | req->raw[3]);
}

int FetchVariable(uint8_t type, ViewerRequest* req, const uint8_t* vars, uint16_t dataLen, int avail) {
  if (!req || !vars || avail < 0) return -1;
  // A frame whose first identifier is the end marker is an empty request.
  if (avail > 0 && vars[0] == VIEWER_END_MARKER) return 0;
  int i = 0;
  for (;;) {
    // Both the variable's header and its declared value must lie inside the datagram.
    if (i + VAR_HEADER_LEN > avail || i + VAR_HEADER_LEN + vars[i + 1] > avail) {
      LogCat(0x2, "\n FetchVariable - Error! variable at i = %d runs past the datagram, avail = %d\n",
             i, avail);
      return -1;
    }
    uint8_t id = vars[i];
    int len = vars[i + 1];
    Value v{vars + i + VAR_HEADER_LEN, len, avail - (i + VAR_HEADER_LEN)};
    StoreVariable(type, req, id, v);
    i += len + VAR_HEADER_LEN;
    if (i < avail && vars[i] == VIEWER_END_MARKER) return 0;
    if (i > dataLen) {
      LogCat(0x2, "\n FetchVariable - Error! This should NOT happen! i = %d, data_len = %d\n", i, dataLen);
      return -1;
    }
    if (i == dataLen) return 0;
  }
}

int ParseRxInternalMsg(ViewerRequest* req, const uint8_t* data, int len) {
  if (!req) return -1;
  memset(req, 0, sizeof(*req));
  if (!data || len < 4) {
    LogCat(0x8, "\n ParseRxInternalMsg - datagram len %d too short\n", data ? len : 0);
    return -1;
  }
  uint16_t total = static_cast<uint16_t>((data[2] << 8) | data[3]);
  // The short exit and ignored messages are taken without looking at magic or version.
  if (total == 5 && len >= 7 && (data[5] == VTL_IGNORED || data[5] == VTL_EXIT) &&
      data[6] == VIEWER_END_MARKER) {
    req->type = data[5];
    return 0;
  }
  if (total < 5) {
    LogCat(0x8, "\n ParseRxInternalMsg - total len %d < 5\n", total);
    return -1;
  }
  if (data[0] != VIEWER_MAGIC_0 || data[1] != VIEWER_MAGIC_1) {
    LogCat(0x8, "\n ParseRxInternal - Incorrect Magic ID = 0x%x 0x%x\n", data[0], data[1]);
    return -2;
  }
  if (len < FRAME_HEADER_LEN) {
    LogCat(0x8, "\n ParseRxInternalMsg - datagram len %d too short\n", len);
    return -1;
  }
  if (data[4] != VIEWER_VERSION) return -3;
  req->type = data[5];
  int rv = FetchVariable(data[5], req, data + FRAME_HEADER_LEN, static_cast<uint16_t>(total - 2),
                         len - FRAME_HEADER_LEN);
  return rv != 0 ? -5 : 0;
}

int ConvertIPCID(const void* in, void* out, int toBytes) {
  if (!in || !out) return 0;
  if (toBytes) {
    const char* text = static_cast<const char*>(in);
    uint8_t* id = static_cast<uint8_t*>(out);
    bool ended = false;  // a zero byte ends the text: nothing after it is read
    for (int k = 0; k < 3; k++) {
      int n = 0;
      bool digits = !ended;
      for (int c = 0; c < 3; c++) {
        if (ended) break;
        char ch = text[3 * k + c];
        if (ch == 0) {
          ended = true;
          break;
        }
        if (!digits) continue;
        if (ch >= '0' && ch <= '9') {
          n = n * 10 + (ch - '0');
        } else {
          digits = false;  // leading digits only
        }
      }
      id[k] = static_cast<uint8_t>((n - 1) & 0xFF);
    }
    LogCat(0x20, "\n after_convert_id[%i] = 0x%x 0x%x 0x%x\n", 9, id[0], id[1], id[2]);
  } else {
    const uint8_t* id = static_cast<const uint8_t*>(in);
    char* text = static_cast<char*>(out);
    snprintf(text, 10, "%03d%03d%03d", id[0] + 1, id[1] + 1, id[2] + 1);
    LogCat(0x20, "\n after_convert_id = %s\n", text);
  }
  return 0;
}
