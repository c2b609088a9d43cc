// Decoding of viewer requests, writing of replies, and the camera identifier's two forms.
#include "viewer/frame.h"

#include <cstdio>
#include <cstring>

#include "core/log.h"

namespace {

constexpr int VIEWER_FRAME_HEADER_LEN = 6;  // magic, length, version, type
constexpr int VIEWER_END_LEN = 3;          // FE 01 00
constexpr size_t VAR_HEADER_LEN = 2;       // identifier, value length
constexpr size_t MAX_TEXT_LEN = 255;       // the value length is one byte
constexpr size_t AUTH_VALUE_LEN = 16;      // variable 0xC0 is copied whole, whatever it holds
constexpr uint8_t TYPE_NO_CAM_ID = 19;  // requests of this type carry no camera identifier
constexpr int RAW_OFFSET = static_cast<int>(offsetof(ViewerRequest, raw));
// Where variables 8, 13 and 11 start in the raw area.
constexpr int RAW_AT_8 = 0;
constexpr int RAW_AT_VIEWER_PORT = 2;  // variable 13
constexpr int RAW_AT_11 = 4;
constexpr int RECORD_SIZE = static_cast<int>(sizeof(ViewerRequest));

// One variable's value: `value` holds its `len` declared bytes, `rest` the datagram from
// the value on. A byte or 16-bit variable reads its bytes from `rest`, whatever the
// declared length, so those reads stay inside the datagram and read zero past it.
struct Value {
  ByteReader value;
  ByteReader rest;
  int len;
  uint8_t Byte() const {
    ByteReader r = rest;
    return r.U8();
  }
  // The first two bytes, most significant first, whatever the declared length.
  uint16_t U16() const {
    ByteReader r = rest;
    const uint8_t hi = r.U8();
    return static_cast<uint16_t>((hi << 8) | r.U8());
  }
};

// A bounded string copy: at most cap characters, stopping at a zero byte, the rest zero.
void CopyText(char* field, size_t cap, const Value& v) {
  memset(field, 0, cap);
  ByteReader r = v.value;
  const size_t n = static_cast<size_t>(v.len) < cap ? static_cast<size_t>(v.len) : cap;
  const uint8_t* p = r.View(n);
  for (size_t k = 0; p && k < n && p[k] != 0; k++) field[k] = static_cast<char>(p[k]);
}

// Variables 8, 13 and 11 share the raw area and keep their whole length, running on into
// the following fields; the copy is cut at the end of the record.
void CopyRaw(ViewerRequest* req, int at, const Value& v) {
  int off = RAW_OFFSET + at;
  int n = v.len < RECORD_SIZE - off ? v.len : RECORD_SIZE - off;
  ByteReader r = v.value;
  r.Bytes(reinterpret_cast<uint8_t*>(req) + off, static_cast<size_t>(n));
}

// The next byte of r, without moving r; -1 when none is left.
int Peek(ByteReader r) { return r.Remaining() > 0 ? r.U8() : -1; }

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
    case 8: CopyRaw(req, RAW_AT_8, v); return;
    case 13: CopyRaw(req, RAW_AT_VIEWER_PORT, v); return;
    case 11: CopyRaw(req, RAW_AT_11, v); return;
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
      LogCat(LOG_CAT_ERROR, "\n FetchVariable - Unknown variable = 0x%x\n", id);
      return;
  }
}

}  // namespace

uint16_t ViewerPortOf(const ViewerRequest* req) {
  if (!req) return 0;
  ByteReader r(req->raw, sizeof req->raw);
  r.Skip(RAW_AT_VIEWER_PORT);
  return r.U16be();
}

int FetchVariable(uint8_t type, ViewerRequest* req, const uint8_t* vars, uint16_t dataLen, int avail) {
  if (!req || !vars || avail < 0) return -1;
  ByteReader r(vars, static_cast<size_t>(avail));
  // A frame whose first identifier is the end marker is an empty request.
  if (Peek(r) == VIEWER_END_MARKER) return 0;
  for (;;) {
    const size_t at = r.Offset();
    const uint8_t id = r.U8();
    const uint8_t len = r.U8();
    Value v{ByteReader(nullptr, 0), r, len};
    v.value = r.Sub(len);
    // Both the variable's header and its declared value must lie inside the datagram.
    if (!r.Ok()) {
      LogCat(LOG_CAT_SOCKET, "\n FetchVariable - Error! variable at i = %d runs past the datagram, avail = %d\n",
             static_cast<int>(at), avail);
      return -1;
    }
    StoreVariable(type, req, id, v);
    if (Peek(r) == VIEWER_END_MARKER) return 0;
    const int i = static_cast<int>(r.Offset());
    if (i > dataLen) {
      LogCat(LOG_CAT_SOCKET, "\n FetchVariable - Error! This should NOT happen! i = %d, data_len = %d\n", i, dataLen);
      return -1;
    }
    if (i == dataLen) return 0;
  }
}

int ParseRxInternalMsg(ViewerRequest* req, const uint8_t* data, int len) {
  return ReadViewerFrame(ByteReader(data, len > 0 ? static_cast<size_t>(len) : 0), req);
}

int ReadViewerFrame(ByteReader frame, ViewerRequest* req) {
  if (!req) return -1;
  memset(req, 0, sizeof(*req));
  const int len = static_cast<int>(frame.Remaining());
  const uint8_t magic0 = frame.U8();
  const uint8_t magic1 = frame.U8();
  const uint16_t total = frame.U16be();
  if (!frame.Ok()) {
    LogCat(LOG_CAT_NOTICE, "\n ParseRxInternalMsg - datagram len %d too short\n", len);
    return -1;
  }
  const uint8_t version = frame.U8();
  const uint8_t type = frame.U8();
  const bool header = frame.Ok();  // magic, length, version and type all there
  // The short exit and ignored messages are taken without looking at magic or version.
  if (header && total == 5 && (type == VTL_IGNORED || type == VTL_EXIT) && Peek(frame) == VIEWER_END_MARKER) {
    req->type = type;
    return 0;
  }
  if (total < 5) {
    LogCat(LOG_CAT_NOTICE, "\n ParseRxInternalMsg - total len %d < 5\n", total);
    return -1;
  }
  if (magic0 != VIEWER_MAGIC_0 || magic1 != VIEWER_MAGIC_1) {
    LogCat(LOG_CAT_NOTICE, "\n ParseRxInternal - Incorrect Magic ID = 0x%x 0x%x\n", magic0, magic1);
    return -2;
  }
  if (!header) {
    LogCat(LOG_CAT_NOTICE, "\n ParseRxInternalMsg - datagram len %d too short\n", len);
    return -1;
  }
  if (version != VIEWER_VERSION) return -3;
  req->type = type;
  const size_t avail = frame.Remaining();
  const uint8_t* vars = frame.View(avail);
  int rv = FetchVariable(type, req, vars ? vars : &type, static_cast<uint16_t>(total - 2), static_cast<int>(avail));
  return rv != 0 ? -5 : 0;
}

ViewerFrameWriter::ViewerFrameWriter(uint8_t type)
    : vars_(buf + VIEWER_FRAME_HEADER_LEN, VIEWER_REPLY_MAX - VIEWER_FRAME_HEADER_LEN - VIEWER_END_LEN) {
  ByteWriter w(buf, VIEWER_FRAME_HEADER_LEN);
  w.U8(VIEWER_MAGIC_0);
  w.U8(VIEWER_MAGIC_1);
  w.U16be(0);  // the length, once known
  w.U8(VIEWER_VERSION);
  w.U8(type);
}

void ViewerFrameWriter::Add(uint8_t id, uint8_t form, uint16_t value, const char* text) {
  WriteViewerVariable(vars_, id, form, value, text, &len_);
}

int ViewerFrameWriter::Finish() {
  // The end marker has the room kept behind the variables.
  ByteWriter end(buf + VIEWER_FRAME_HEADER_LEN + vars_.Offset(), VIEWER_END_LEN);
  WriteViewerVariable(end, VIEWER_END_MARKER, VAR_FORM_BYTE, 0, nullptr, &len_);
  ByteWriter header(buf, VIEWER_FRAME_HEADER_LEN);
  header.Skip(2);  // the magic
  header.U16be(len_);
  return len_ + 4;
}

bool WriteViewerVariable(ByteWriter& w, uint8_t identifier, uint8_t form, uint16_t value, const char* text,
                         uint16_t* runningLen) {
  size_t valueLen;
  switch (form) {
    case VAR_FORM_BYTE: valueLen = 1; break;
    case VAR_FORM_U16: valueLen = 2; break;
    case VAR_FORM_TEXT:
      // An empty text is not written, not even for the fixed-size authentication value.
      if (!text || text[0] == 0) return false;
      valueLen = identifier == VAR_AUTH ? AUTH_VALUE_LEN : strnlen(text, MAX_TEXT_LEN);
      break;
    default: return false;
  }
  // One that does not fit is left out; a later, smaller one may still fit.
  if (w.Remaining() < valueLen + VAR_HEADER_LEN) return false;
  w.U8(identifier);
  w.U8(static_cast<uint8_t>(valueLen));
  if (form == VAR_FORM_BYTE)
    w.U8(static_cast<uint8_t>(value));
  else if (form == VAR_FORM_U16)
    w.U16le(value);
  else
    w.Bytes(text, valueLen);  // the authentication value is copied whole, whatever it holds
  if (runningLen) *runningLen = static_cast<uint16_t>(*runningLen + valueLen + VAR_HEADER_LEN);
  return true;
}

uint8_t* AppendVariable(uint8_t* position, uint8_t identifier, uint8_t form, uint16_t value,
                        const char* text, uint16_t* runningLen, const uint8_t* end) {
  if (!position || !end || end < position) return position;
  ByteWriter w(position, static_cast<size_t>(end - position));
  WriteViewerVariable(w, identifier, form, value, text, runningLen);
  return position + w.Offset();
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
    LogCat(LOG_CAT_P2P, "\n after_convert_id[%i] = 0x%x 0x%x 0x%x\n", 9, id[0], id[1], id[2]);
  } else {
    const uint8_t* id = static_cast<const uint8_t*>(in);
    char* text = static_cast<char*>(out);
    snprintf(text, 10, "%03d%03d%03d", id[0] + 1, id[1] + 1, id[2] + 1);
    LogCat(LOG_CAT_P2P, "\n after_convert_id = %s\n", text);
  }
  return 0;
}
