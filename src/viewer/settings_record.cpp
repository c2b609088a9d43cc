#include "viewer/settings_record.h"

#include <cstring>

namespace {
constexpr size_t RECORD_GAP_AFTER_TEXTS = 20;  // 48..67
constexpr size_t RECORD_GAP_BEFORE_69 = 14;    // 70..83
constexpr size_t RECORD_TAIL = 1;              // 85
constexpr size_t PACKET_GAP_BEFORE_VALUES = 10;  // 53..62
constexpr size_t PACKET_VALUES_LEN = 10;         // 63..72
constexpr size_t PACKET_TAIL = 9;                // 73..81: zero, pad, checksum

// Reads the record's text of 20 bytes as it stands: a zero ends it.
void Text(ByteReader& r, char* out) { r.Bytes(out, SETTINGS_TEXT_LEN); }

void Values(ByteReader& r, SettingsPacket* p) {
  p->value7 = r.U8();
  p->bitRate = r.U16le();
  p->value4 = r.U16le();
  p->value5 = r.U16le();
  p->byte18 = r.U8();
  p->byte19 = r.U8();
  p->byte69 = r.U8();
}
}  // namespace

bool ReadSettingsRecord(const uint8_t* rec, int len, SettingsRecord* out) {
  *out = {};
  ByteReader r(rec, len > 0 ? static_cast<size_t>(len) : 0);
  out->kind = r.U8();
  out->value7 = r.U8();
  out->bitRate = r.U16le();
  out->value4 = r.U16le();
  out->value5 = r.U16le();
  Text(r, out->text14);
  Text(r, out->text15);
  r.Skip(RECORD_GAP_AFTER_TEXTS);
  out->byte18 = r.U8();
  out->byte19 = r.U8();
  r.Skip(RECORD_GAP_BEFORE_69);
  out->byte69 = r.U8();
  r.Skip(RECORD_TAIL);
  if (!r.Ok()) *out = {};
  return r.Ok();
}

int SettingsRecordKind(const uint8_t* rec) {
  SettingsRecord r;
  return rec && ReadSettingsRecord(rec, SETTINGS_RECORD_SIZE, &r) ? r.kind : -1;
}

bool WriteSettingsRecord(ByteWriter& w, const SettingsRecord& r) {
  w.U8(r.kind);
  w.U8(r.value7);
  w.U16le(r.bitRate);
  w.U16le(r.value4);
  w.U16le(r.value5);
  w.Bytes(r.text14, SETTINGS_TEXT_LEN);
  w.Bytes(r.text15, SETTINGS_TEXT_LEN);
  w.Zeros(RECORD_GAP_AFTER_TEXTS);
  w.U8(r.byte18);
  w.U8(r.byte19);
  w.Zeros(RECORD_GAP_BEFORE_69);
  w.U8(r.byte69);
  w.Zeros(RECORD_TAIL);
  return w.Ok();
}

void FillSettingsRecord(uint8_t* record, const ViewerRequest* req) {
  SettingsRecord r{};
  r.kind = 1;
  r.value7 = req->value7;
  // Only the five real rates count: any other index gives 0.
  r.bitRate = req->value6 < 5 ? kBitRates3GPP[req->value6] : 0;
  r.value4 = req->value4;
  r.value5 = req->value5;
  memcpy(r.text14, req->text14, SETTINGS_TEXT_LEN);
  memcpy(r.text15, req->text15, SETTINGS_TEXT_LEN);
  r.byte18 = req->byte18;
  r.byte19 = req->byte19;
  r.byte69 = req->byte69;
  ByteWriter w(record, SETTINGS_RECORD_SIZE);
  WriteSettingsRecord(w, r);
}

bool ReadSettingsPacket(const uint8_t* pkt, int len, SettingsPacket* out) {
  *out = {};
  ByteReader r(pkt, len > 0 ? static_cast<size_t>(len) : 0);
  // The header and ids as a camera packet's: what is cut reads as zero.
  r.BytesUpTo(&out->h, P2P_HEADER_LEN);
  r.BytesUpTo(out->camId, sizeof(out->camId));
  const bool ids = r.BytesUpTo(out->vtlId, sizeof(out->vtlId)) == sizeof(out->vtlId);
  ByteReader values = r;
  Text(r, out->text14);
  Text(r, out->text15);
  if (!r.Ok()) memset(out->text14, 0, 2 * SETTINGS_TEXT_LEN);
  values.Skip(2 * SETTINGS_TEXT_LEN + PACKET_GAP_BEFORE_VALUES);
  ByteReader check = values;
  out->hasValues = check.Skip(PACKET_VALUES_LEN);
  if (out->hasValues) Values(values, out);
  return ids;
}

bool WriteSettingsPacket(ByteWriter& w, const SettingsPacket& p, bool withValues) {
  WriteP2PHeader(w, p.h);
  w.Bytes(p.camId, sizeof(p.camId));
  w.Bytes(p.vtlId, sizeof(p.vtlId));
  w.Text(p.text14, SETTINGS_TEXT_LEN);  // a text ends at its first zero byte
  w.Text(p.text15, SETTINGS_TEXT_LEN);
  w.Zeros(PACKET_GAP_BEFORE_VALUES);
  if (withValues) {
    w.U8(p.value7);
    w.U16le(p.bitRate);
    w.U16le(p.value4);
    w.U16le(p.value5);
    w.U8(p.byte18);
    w.U8(p.byte19);
    w.U8(p.byte69);
  } else {
    w.Zeros(PACKET_VALUES_LEN);
  }
  w.Zeros(PACKET_TAIL);
  return w.Ok();
}
