// Checks of the wire records' readers and writers that a fuzz target runs on its input
// beside the handler it drives: each reader works on a copy exactly as long as the
// datagram (a read past its end is caught), and what it read, written again, reads back
// the same. A broken rule stops the target.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/packet.h"
#include "core/relay_packet.h"
#include "core/tunnel_thread_header.h"
#include "media/interleaved_frame.h"
#include "rendezvous/port_info.h"
#include "transport/relay_record.h"
#include "transport/tunnel_frame.h"
#include "viewer/settings_record.h"

namespace record_checks {

inline std::unique_ptr<uint8_t[]> Exact(const uint8_t* data, size_t n) {
  std::unique_ptr<uint8_t[]> b(new uint8_t[n == 0 ? 1 : n]);
  if (n) memcpy(b.get(), data, n);
  return b;
}

inline void P2PPacketRecord(const uint8_t* data, size_t n) {
  const auto b = Exact(data, n);
  const int len = static_cast<int>(n);
  P2PPacket p;
  const bool header = ReadP2PPacket(b.get(), len, &p);
  if (header != (len >= P2P_HEADER_LEN) || p.bodyLen < 0 || p.bodyLen > P2P_BODY_LEN) __builtin_trap();
  const int idsEnd = p.h.op == HTTP_TUNNEL_REP_OP ? 14 : 13;
  if (p.idsComplete != (len >= idsEnd)) __builtin_trap();
  // The fields of a packet that holds them all come back as they were.
  constexpr int kFields = P2P_HEADER_LEN + 3 + 4 + P2P_BODY_LEN;
  if (p.h.op == HTTP_TUNNEL_REP_OP || len < kFields || len > 255) return;
  p.h.length = static_cast<uint8_t>(len);
  uint8_t out[256];
  ByteWriter w(out, sizeof(out));
  // Byte 1, the length, is the one written anew.
  if (!WriteP2PPacket(w, p) || w.Offset() != n || out[0] != b[0] ||
      memcmp(out + 2, b.get() + 2, kFields - 2) != 0)
    __builtin_trap();
}

inline void PortInfoRecord(const uint8_t* data, size_t n) {
  const auto b = Exact(data, n);
  PortInfo p;
  const bool ok = ReadPortInfo(b.get(), static_cast<int>(n), &p);
  if (ok != (n >= static_cast<size_t>(PORT_INFO_RESP_MIN_LEN))) __builtin_trap();
  if (!ok) return;
  uint8_t out[PORT_INFO_REQ_LEN];
  ByteWriter w(out, sizeof(out));
  PortInfo q;
  if (!WritePortInfo(w, p) || !ReadPortInfo(out, sizeof(out), &q)) __builtin_trap();
  if (memcmp(q.camId, p.camId, 3) || memcmp(q.vtlId, p.vtlId, 4) || q.lanIp != p.lanIp || q.lanPort != p.lanPort ||
      q.wanIp != p.wanIp || q.wanPort != p.wanPort || q.natOrder != p.natOrder || q.functionVersion != p.functionVersion)
    __builtin_trap();
}

inline void SettingsPacketRecord(const uint8_t* data, size_t n) {
  const auto b = Exact(data, n);
  SettingsPacket p;
  const bool ok = ReadSettingsPacket(b.get(), static_cast<int>(n), &p);
  if (ok != (n >= 13) || p.hasValues != (n >= 73)) __builtin_trap();
  if (!p.hasValues) return;
  uint8_t out[SETTINGS_PACKET_LEN];
  ByteWriter w(out, sizeof(out));
  SettingsPacket q;
  if (!WriteSettingsPacket(w, p, true) || !ReadSettingsPacket(out, sizeof(out), &q) || !q.hasValues) __builtin_trap();
  if (q.value4 != p.value4 || q.value5 != p.value5 || q.bitRate != p.bitRate || q.value7 != p.value7 ||
      q.byte18 != p.byte18 || q.byte19 != p.byte19 || q.byte69 != p.byte69 || memcmp(q.vtlId, p.vtlId, 4))
    __builtin_trap();
}

inline void TunnelThreadHeaderRecord(const uint8_t* data, size_t n) {
  const auto b = Exact(data, n);
  TunnelThreadHeader h;
  const int rv = ReadTunnelThreadHeader(b.get(), n, &h);
  if ((rv == TTH_SHORT) != (n < static_cast<size_t>(TUNNEL_THREAD_HEADER_LEN))) __builtin_trap();
  if (rv == TTH_SHORT) return;
  if ((rv == TTH_OK) != (b[0] == TUNNEL_THREAD_ID)) __builtin_trap();
  // Written again, the bytes come back but for the id and the reserved byte.
  uint8_t out[TUNNEL_THREAD_HEADER_LEN];
  if (WriteTunnelThreadHeader(out, sizeof out, h) != TUNNEL_THREAD_HEADER_LEN || out[0] != TUNNEL_THREAD_ID ||
      out[1] != b[1] || out[2] != b[2] || out[3] != 0 || memcmp(out + 4, b.get() + 4, 6) != 0)
    __builtin_trap();
}

inline void RelayRecordRecord(const uint8_t* data, size_t n) {
  const auto b = Exact(data, n);
  RelayRecord r;
  const bool whole = ReadRelayRecord(b.get(), static_cast<int>(n), &r);
  if (whole != (n >= static_cast<size_t>(RELAY_RECORD_LEN))) __builtin_trap();
  uint8_t out[HTTP_TUNNEL_REQ_LEN];
  ByteWriter w(out, sizeof out);
  if (!WriteRelayRecord(w, r)) __builtin_trap();
  RelayRecord q;
  if (!ReadRelayRecord(out, sizeof out, &q) || memcmp(&q.h, &r.h, sizeof q.h) != 0 || q.version != r.version ||
      memcmp(q.camId, r.camId, 3) != 0 || memcmp(q.vtlId, r.vtlId, 4) != 0 || q.addrNet != r.addrNet ||
      q.portNet != r.portNet)
    __builtin_trap();
  if (whole && memcmp(out, b.get(), RELAY_RECORD_LEN) != 0) __builtin_trap();
}

inline void RelayHeaderRecord(const uint8_t* data, size_t n) {
  const auto b = Exact(data, n);
  RelayHeader h;
  const bool whole = ReadRelayHeader(b.get(), static_cast<int>(n), &h);
  if (whole != (n >= static_cast<size_t>(RELAY_HEADER_LEN)) || h.have < 0 || h.have > RELAY_HEADER_LEN) __builtin_trap();
  if (IsRelayMedia(b.get(), static_cast<int>(n)) && (!whole || h.kind != RELAY_KIND_DATA)) __builtin_trap();
  if (!whole) return;
  uint8_t out[RELAY_HEADER_LEN];
  ByteWriter w(out, sizeof out);
  if (!WriteRelayHeader(w, h) || memcmp(out, b.get(), 3) != 0 || out[3] != 0) __builtin_trap();
}

inline void TunnelFrameHeadRecord(const uint8_t* data, size_t n) {
  const auto b = Exact(data, n);
  ByteReader r(b.get(), n);
  TunnelFrameHead h;
  const bool ok = ReadTunnelFrameHead(r, &h);
  if (ok != (n > 0 && n >= static_cast<size_t>(TunnelFrameHeadLen(b[0])))) __builtin_trap();
  if (!ok) return;
  if (r.Offset() != static_cast<size_t>(TunnelFrameHeadLen(h.code)) || (TunnelFrameBare(h.code) && h.length != 0))
    __builtin_trap();
  uint8_t out[TUNNEL_FRAME_HEAD];
  ByteWriter w(out, sizeof out);
  if (!WriteTunnelFrameHead(w, h) || w.Offset() != r.Offset() || memcmp(out, b.get(), w.Offset()) != 0) __builtin_trap();
}

inline void InterleavedFrameHeadRecord(const uint8_t* data, size_t n) {
  const auto b = Exact(data, n);
  ByteReader r(b.get(), n);
  InterleavedFrameHead h;
  const int rv = ReadInterleavedFrameHead(r, &h);
  if ((rv == INTERLEAVED_SHORT) != (n < static_cast<size_t>(INTERLEAVED_HEADER_LEN))) __builtin_trap();
  if (rv == INTERLEAVED_SHORT) return;
  if ((rv == INTERLEAVED_OK) != (b[0] == INTERLEAVED_MAGIC)) __builtin_trap();
  // Written again, the bytes come back but for the '$' that a frame always starts with.
  uint8_t out[INTERLEAVED_HEADER_LEN];
  ByteWriter w(out, sizeof out);
  if (!WriteInterleavedFrameHead(w, h) || out[0] != INTERLEAVED_MAGIC ||
      memcmp(out + 1, b.get() + 1, INTERLEAVED_HEADER_LEN - 1) != 0)
    __builtin_trap();
}

}  // namespace record_checks
