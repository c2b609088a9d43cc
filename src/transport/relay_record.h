// The relay set-up record: the rendezvous server's and the relay's answers that name a
// relay (HTTP_TUNNEL_REP_OP, TUNNEL_CONNECT_RESP_OP), the service's requests for one
// (HTTP_TUNNEL_REQ_OP, TUNNEL_CONNECT_REQ_OP) and the tunnel-creation request to the
// tunnel thread (TT_CREATE_OP), all of this one layout in their P2P packet:
//
//   0         6         7        10       14           18           20          40
//   +---------+---------+--------+--------+------------+------------+--- ... ---+
//   | P2P hdr | version | cam_id | vtl_id | relay addr | relay port | 0         |
//   +---------+---------+--------+--------+------------+------------+--- ... ---+
//
// The address and the port stand in network order. A creation request has no version
// (0) and names the tunnel server in addr and port.
#pragma once
#include <cstdint>

#include "core/packet.h"
#include "wire/byte_writer.h"

struct RelayRecord {
  P2PHeader h;
  uint8_t version;
  uint8_t camId[3];
  uint8_t vtlId[4];
  uint32_t addrNet;
  uint16_t portNet;
};
constexpr int RELAY_RECORD_LEN = 20;  // up to the port; the requests are 40 bytes

// Reads the clear packet of len bytes. A field it does not hold whole reads as zero, so
// a short answer names no relay (and a cut identity matches no entry); false when it is
// shorter than RELAY_RECORD_LEN, with out filled that way.
bool ReadRelayRecord(const uint8_t* pkt, int len, RelayRecord* out);
// Writes the clear record: the fields, then zeros to the writer's end (the caller sizes
// the writer: 40 bytes for a request, 30 for the creation request; pad and checksum are
// EncryptPkt's). False, with the writer failed, when the fields do not fit.
bool WriteRelayRecord(ByteWriter& w, const RelayRecord& r);
