// Bytes of the player's RTSP connection, as reads deliver them: RTSP text and '$' frames,
// cut where the first input byte says. Fed in two reads and fed whole, the parser hands
// on the same frames and the same text; through the proxy the text and frames go to the
// camera on a direct channel (even lengths) or a tunnel channel (odd lengths) without
// ever building a relay packet beyond the entry's buffer.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/netif.h"
#include "core/states.h"
#include "core/tables.h"
#include "media/player_input.h"
#include "media/rtsp_context.h"
#include "media/rtsp_interleaved.h"
#include "media/rtsp_proxy.h"
#include "record_checks.h"
#include "window_entries.h"

namespace {
struct Taken {
  std::string text;
  std::vector<std::string> frames;  // channel byte, then the packet
  int tooLong = 0;
};

void Collect(void* ctx, PlayerInputKind kind, uint8_t channel, const uint8_t* data, int len) {
  Taken* t = static_cast<Taken*>(ctx);
  if (len < 0 || len > PLAYER_TEXT_MAX) __builtin_trap();
  std::string bytes(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
  if (kind == PLAYER_IN_TEXT) {
    if (len == 0) __builtin_trap();  // nothing is handed on empty
    t->text += bytes;
  } else if (kind == PLAYER_IN_FRAME) {
    t->frames.push_back(std::string(1, static_cast<char>(channel)) + bytes);
  } else {
    t->tooLong++;
  }
}

Taken Feed(const uint8_t* data, size_t size, size_t cut) {
  static PlayerInput in;
  PlayerInputReset(&in);
  Taken t;
  PlayerInputFeed(&in, data, static_cast<int>(cut), Collect, &t);
  PlayerInputFeed(&in, data + cut, static_cast<int>(size - cut), Collect, &t);
  return t;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4 * RTSP_DATA_SIZE) return 0;
  logSinks = 0;
  logCategories = 0xFFFFFFFFu;
  size_t cut = data[0] % size;
  const uint8_t* stream = data + 1;
  size_t n = size - 1;
  if (cut > n) cut = n;
  record_checks::InterleavedFrameHeadRecord(stream, n);  // the stream's start as a frame head

  Taken split = Feed(stream, n, cut);
  Taken whole = Feed(stream, n, n);
  if (split.text != whole.text || split.frames != whole.frames || split.tooLong != whole.tooLong) __builtin_trap();

  // The same bytes through the proxy, in reads of at most what one read takes.
  SockInfo* e = FuzzRtspChannel();
  bool tunnel = n & 1;
  e->sockfd_type = tunnel ? SOCK_TYPE_HTTP_TUNNEL : SOCK_TYPE_P2P;
  e->state = tunnel ? STATE_HT_FW_VIDEO : STATE_STREAMING;
  e->txMsg_len = 0;
  memset(&rtsp_client, 0, sizeof(rtsp_client));
  ResetPlayerStream();
  for (size_t at = 0; at < n;) {
    size_t len = at < cut ? cut - at : n - at;
    if (len > static_cast<size_t>(RtspChannelCapacity(e))) len = static_cast<size_t>(RtspChannelCapacity(e));
    if (len == 0) len = n - at;
    memcpy(rtsp_client.data, stream + at, len);
    PlayerStreamIn(static_cast<int>(len));
    if (e->txMsg_len > TX_MSG_SIZE) __builtin_trap();
    at += len;
  }
  return 0;
}
