// The output queue of the player's RTSP connection.
//
// Who writes: the queue is written at once whenever a text is queued, or a frame while
// no media batch is open; frames queued inside a batch go out in one write when the
// batch is flushed (or earlier, when the queue has no room left for the next one).
// The main loop asks for write readiness of the connection only while bytes are left
// over (a socket with room is always writable, so asking all the time would never let
// the wait sleep). Flushing only at every turn would leave the rest of a response
// waiting up to the 200 ms wait of an idle loop; the write interest sends it as soon as
// the player has read.
#include "media/player_queue.h"

#include <cstring>

#include "core/drops.h"
#include "core/log.h"
#include "media/media_batch.h"
#include "media/rtsp_context.h"

namespace {
struct Queue {
  SOCKET nonBlocking;  // the connection made non-blocking; 0 none yet
  int head;            // first byte not yet written
  int tail;            // end of what is queued
};
Queue q;
uint8_t buf[PLAYER_QUEUE_SIZE];  // main thread only; only what is queued is touched

// Room for len more bytes at the tail, moving what waits to the front when that helps.
bool MakeRoom(int len) {
  if (PLAYER_QUEUE_SIZE - q.tail >= len) return true;
  if (q.tail - q.head + len > PLAYER_QUEUE_SIZE) return false;
  memmove(buf, buf + q.head, static_cast<size_t>(q.tail - q.head));
  q.tail -= q.head;
  q.head = 0;
  return true;
}

int Queued(const uint8_t* head, int headLen, const uint8_t* data, int len, bool hold) {
  SOCKET fd = rtsp_client.fd;
  if (fd <= 0) return PLAYER_NO_CONNECTION;
  // Inside a batch, what is held is written before the queue is called full.
  if (hold && !MakeRoom(headLen + len)) PlayerQueueFlush();
  if (!MakeRoom(headLen + len)) {
    CountDrop(DROP_MEDIA, "player connection queue full", &rtsp_client.clientAddr);
    return PLAYER_QUEUE_FULL;
  }
  if (headLen > 0) memcpy(buf + q.tail, head, static_cast<size_t>(headLen));
  if (len > 0) memcpy(buf + q.tail + headLen, data, static_cast<size_t>(len));
  q.tail += headLen + len;
  if (!hold) PlayerQueueFlush();
  return PLAYER_QUEUED;
}
}  // namespace

int PlayerQueueText(const uint8_t* text, int len) {
  if (len <= 0) return PLAYER_QUEUED;
  return Queued(nullptr, 0, text, len, false);
}

int PlayerQueueFrame(uint8_t channel, const uint8_t* data, int len) {
  if (len < 0 || len > INTERLEAVED_MAX_LEN) return PLAYER_TOO_LONG;
  uint8_t head[INTERLEAVED_HEADER_LEN];
  ByteWriter w(head, sizeof head);
  WriteInterleavedFrameHead(w, {channel, static_cast<uint16_t>(len)});
  return Queued(head, INTERLEAVED_HEADER_LEN, data, len, MediaBatchOpen());
}

void PlayerQueueFlush() {
  SOCKET fd = rtsp_client.fd;
  if (fd <= 0 || q.head == q.tail) return;
  if (q.nonBlocking != fd && SockSetNonBlocking(fd, true) == 0) q.nonBlocking = fd;
  while (q.head < q.tail) {
    int n = SockSend(fd, buf + q.head, q.tail - q.head);
    if (n > 0) {
      q.head += n;
      continue;
    }
    int err = SockLastError();
    if (n < 0 && (err == WSAEWOULDBLOCK || err == WSAEINTR)) return;  // the rest waits for room
    LogMessage("\n FAIELD to write %d bytes to the player, errno = %d\n", q.tail - q.head, err);
    // A message may be cut here: nothing more may follow it on this stream. The read
    // side sees the close and ends the play as a player's leaving does.
    SockShutdown(fd);
    break;
  }
  q.head = q.tail = 0;
}

int PlayerQueuePending() { return q.tail - q.head; }

void PlayerQueueWantWrite(ReadSet* set) {
  if (rtsp_client.fd > 0 && q.head != q.tail) ReadSetWantWrite(set, rtsp_client.fd);
}

void PlayerQueueReset() { q = Queue{}; }
