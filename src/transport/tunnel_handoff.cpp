#include "transport/tunnel_handoff.h"

#include <cstring>

#include "core/log.h"

namespace {
SOCKET batchFd = INVALID_SOCKET;
int count = 0;
uint8_t bufs[HANDOFF_MAX][TUNNEL_BUF_SIZE];
sockaddr_in addrs[HANDOFF_MAX];
TxSlot slots[HANDOFF_MAX];
}  // namespace

bool HandOffHold(SOCKET s, const uint8_t* buf, int n, const sockaddr_in* to) {
  if (n <= 0 || n > TUNNEL_BUF_SIZE) return false;
  if (count == HANDOFF_MAX || (count > 0 && s != batchFd)) HandOffFlush();
  batchFd = s;
  memcpy(bufs[count], buf, static_cast<size_t>(n));
  addrs[count] = *to;
  slots[count] = {bufs[count], n, &addrs[count]};
  count++;
  return true;
}

void HandOffFlush() {
  for (int i = 0; i < count;) {
    const int want = count - i;
    int sent = SockSendBatch(batchFd, slots + i, want);
    if (sent < 0) sent = 0;
    i += sent;
    if (sent < want) {
      LogCat(LOG_CAT_ERROR | LOG_CAT_RELAY,
             "\n Err - HttpTunnelThread signal - send back to P2Pc main thread failed!, tlen = %d, rlen = %d", -1,
             slots[i].len);
      i++;
    }
  }
  count = 0;
}
