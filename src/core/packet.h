// The P2P packet shared with rendezvous servers, cameras and relays: its header, the
// camera packets (short and long) and their scrambling. Layouts above P2PPacket.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/tables.h"
#include "wire/byte_reader.h"
#include "wire/byte_writer.h"

// Offsets of the header fields.
enum : int { PKT_KEY = 0, PKT_LENGTH = 1, PKT_SEQNO = 2, PKT_OP = 3, PKT_VERSION = 4, PKT_MAGIC = 5, PKT_BODY = 6 };

// Sender kinds (magic_id).
enum : uint8_t {
  P2PC_MAGIC_ID = 0x88,            // this service
  P2PD_MAGIC_ID = 0x99,            // a rendezvous server; also its tunnel server kind
  IPC_MAGIC_ID = 0x77,             // a camera
  TUNNEL_THREAD_MAGIC_ID = 0x22,   // answers the tunnel thread makes itself
  PSEUDO_MAGIC_ID = 0x44,          // the main loop's MEDIA_ARRIVED_OP pseudo packet
  VTL_AUTH_MAGIC_ID = 0x55,        // VTL_AUTH_REQ_OP
  HTTP_RELAY_SERVER_MAGIC_ID = 0xAA,
};

// Opcodes.
enum : uint8_t {
  VTL_AUTH_REQ_OP = 1,
  PORT_INFO_REQ_OP = 4,
  PORT_INFO_RESP_OP = 5,
  WAN_INFO_REQ_OP = 6,
  WAN_INFO_RESP_OP = 7,
  STUN_LIST_REQ_OP = 8,
  STUN_LIST_RESP_OP = 9,
  HTTP_TUNNEL_REQ_OP = 35,
  HTTP_TUNNEL_REP_OP = 36,
  TUNNEL_CONNECT_REQ_OP = 37,
  TUNNEL_CONNECT_RESP_OP = 38,
  SET_3GPP_SETTINGS_OP = 39,
  SET_3GPP_SETTINGS_OK_OP = 40,
  SET_3GPP_SETTINGS_FAIL_OP = 41,
  GET_3GPP_SETTINGS_OP = 42,
  GET_3GPP_SETTINGS_OK_OP = 43,
  GET_3GPP_SETTINGS_FAIL_OP = 44,
  HELLO_OP = 100,
  USE_OP = 101,
  CONF_OP = 102,
  FAIL_OP = 103,
  LOGIN_OP = 104,
  CHALLENGE_OP = 105,
  DIGEST_OP = 106,
  LOGIN_OK_OP = 107,
  LOGIN_FAIL_OP = 108,
  CONTROL_OP = 109,
  Error_OP = 111,
  TRY_OP = 112,
  STOP_OP = 120,
  CLOSE_OP = 123,
  KEEP_ALIVE_REQ_OP = 124,
  KEEP_ALIVE_RESP_OP = 125,
  CONTROL_CONF_OP = 126,
  CONTROL_NOTICE_OP = 133,
  CAM_CONTROL_OP = 134,
  LOCATE_CAM_REQ_OP = 200,
  HTTP_TUNNEL_CREATED_OP = 209,
  HTTP_TUNNEL_CREATE_FAIL_OP = 210,
  MEDIA_ARRIVED_OP = 224,
};

// Packet lengths in use.
enum : uint8_t {
  WAN_INFO_REQ_LEN = 20,
  SHORT_REQ_LEN = 32,
  LOCATE_CAM_REQ_LEN = 36,
  HTTP_TUNNEL_REQ_LEN = 40,
  LONG_REQ_LEN = 44,
  STUN_LIST_REQ_LEN = 52,
  VTL_AUTH_REQ_LEN = 88,
};

constexpr uint8_t P2PC_FUNCTION_VERSION = 0x11;  // how this service describes itself

// Every P2P packet starts with this header:
//
//   0     1        2       3    4         5          6 ........ n-3   n-2   n-1
//   +-----+--------+-------+----+---------+----------+------------+-----+----------+
//   | key | length | seqno | op | version | magic_id | body       | pad | checksum |
//   +-----+--------+-------+----+---------+----------+------------+-----+----------+
//
// Every byte after the key is scrambled with the key; checksum = sum of bytes 0..n-2
// of the scrambled packet, modulo 256.
//
// The camera packets, the service's requests (short: 32 bytes, op below 120; long: 44
// bytes, op 120 and up) and the answers of the camera and the rendezvous server:
//
//   6      9        13                                   29     n-2   n-1
//   +------+--------+------------------------------------+------+-----+----------+
//   |cam_id| vtl_id | body (16)                          | 0 .. | pad | checksum |
//   +------+--------+------------------------------------+------+-----+----------+
//
// body: the nonce (HELLO_OP, CHALLENGE_OP), the digest (DIGEST_OP, TRY_OP), the camera's
// clock (13..18, CONF_OP), the media_id (13..16, the long form); the camera's CLOSE_OP has
// its reason at 19. HTTP_TUNNEL_REP_OP has a version byte at 6 and its vtl_id at 10.
struct P2PHeader {
  uint8_t key, length, seqno, op, version, magic;
};
constexpr int P2P_HEADER_LEN = 6;
static_assert(sizeof(P2PHeader) == P2P_HEADER_LEN, "read and written as its bytes");
constexpr int P2P_BODY_LEN = 16;

struct P2PPacket {
  P2PHeader h;
  uint8_t camId[3];
  uint8_t vtlId[4];
  uint8_t body[P2P_BODY_LEN];
  uint8_t closeReason;  // body byte 6, the camera's CLOSE_OP
  bool idsComplete;     // camId and vtlId were both in the packet
  int bodyLen;          // how many body bytes were in the packet (0..16)
};

// The six header bytes.
void WriteP2PHeader(ByteWriter& w, const P2PHeader& h);
// Reads the unscrambled packet of len bytes. Fields past its end read as zero (a field
// cut by the end keeps the bytes that are there), the camera packets' rule; false when
// it has no whole header.
bool ReadP2PPacket(const uint8_t* pkt, int len, P2PPacket* out);
// Writes the clear packet of p.h.length bytes: the header, the ids, the body, zeros up to
// the end (pad and checksum are EncryptPkt's). False, with the writer failed, when it
// does not fit or is shorter than its fields.
bool WriteP2PPacket(ByteWriter& w, const P2PPacket& p);

// Fields of a clear packet rewritten in place, every other byte left as it is: a packet
// prepared elsewhere goes out with a fresh key, this entry's sequence number or
// identity, its long length, another op or sender, or a body of its own.
void SetP2PKey(uint8_t* pkt, uint8_t key);
void SetP2PLength(uint8_t* pkt, uint8_t length);
void SetP2PSeqno(uint8_t* pkt, uint8_t seqno);
void SetP2POp(uint8_t* pkt, uint8_t op);
void SetP2PMagic(uint8_t* pkt, uint8_t magic);
void SetP2PIds(uint8_t* pkt, const uint8_t* camId, const uint8_t* vtlId);  // 3 and 4 bytes
void SetP2PVtlId(uint8_t* pkt, const uint8_t* vtlId);
// The first n bytes of the body (at most P2P_BODY_LEN): a media_id, a digest.
void SetP2PBody(uint8_t* pkt, const void* data, size_t n);

// A random scrambling key for a packet this service sends. Never 0x99: a peer that tells
// a control message over the media channel (prefix 99 99 99 99) by its first byte would
// take a packet with that key for one, and every resend repeats the same bytes.
uint8_t DrawPacketKey();
// The P2P header of a request this service sends (version 1, its own magic), with a
// key from DrawPacketKey; the body is left as it is.
void WriteRequestHeader(uint8_t* p, uint8_t length, uint8_t seqno, uint8_t op);
// Scrambles len bytes in place and writes pad and checksum; 0, or -1 when len < 4.
int EncryptPkt(uint8_t* buf, uint16_t len);
// Checks the checksum and unscrambles in place; 0, or -1 (buffer unchanged).
int DecryptPkt(uint8_t* buf, uint16_t len);
// 0 when byte len-1 is the sum of bytes 0..len-2 modulo 256, else -1 (logged).
int VerifyChecksum(const uint8_t* buf, uint16_t len);
// The camera request for op, length bytes (SHORT_REQ_LEN or LONG_REQ_LEN) at out: a
// fresh key, seqno, camId and vtlId (3 and 4 bytes; camId nullptr: zeros), mediaId as
// the first 4 body bytes when not nullptr, zeros elsewhere (pad and checksum are
// EncryptPkt's). False when length is shorter than the fields.
bool WriteP2PRequest(uint8_t* out, uint8_t length, uint8_t seqno, uint8_t op, const uint8_t* camId,
                     const uint8_t* vtlId, const uint8_t* mediaId);
// Builds the short (op < 120) or long camera request in the entry's txMsg and arms
// its retransmission; does not scramble. mediaId: 4 bytes for the long form.
void MakeP2PRequest(SockInfo* entry, uint8_t op, const uint8_t* camId, const uint8_t* mediaId);
// -1 when the nibbles differ, 0 for 0x00 and 0x11, 1 for the fast-connect versions.
int CheckFunctionVersion(uint8_t version);
