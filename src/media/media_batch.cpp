#include "media/media_batch.h"

#include "core/log.h"
#include "media/player_queue.h"

namespace {
constexpr int MEDIA_BATCH_MAX = 32;  // one drained batch of a streaming channel

struct Held {
  SOCKET fd;
  const char* failText;
};

bool open = false;
int count = 0;
TxSlot slots[MEDIA_BATCH_MAX];  // main thread only
Held held[MEDIA_BATCH_MAX];
}  // namespace

void MediaBatchBegin() {
  open = true;
  count = 0;
}

bool MediaBatchHold(SOCKET fd, const uint8_t* buf, int len, const sockaddr_in* to, const char* failText) {
  if (!open || count == MEDIA_BATCH_MAX) return false;
  slots[count] = {buf, len, to};
  held[count] = {fd, failText};
  count++;
  return true;
}

bool MediaBatchOpen() { return open; }

void MediaBatchFlush() {
  int i = 0;
  while (i < count) {
    // A run of datagrams from the same socket goes out in one call; one that fails is
    // logged as a single send would be, and the rest of the run goes on after it.
    int run = 1;
    while (i + run < count && held[i + run].fd == held[i].fd) run++;
    int sent = SockSendBatch(held[i].fd, &slots[i], run);
    if (sent < 0) sent = 0;
    i += sent;
    if (sent < run) {
      LogMessage("%s", held[i].failText);
      i++;
    }
  }
  count = 0;
  open = false;
  PlayerQueueFlush();
}
