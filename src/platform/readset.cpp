/*
 * Keeps an ordered array of distinct handles and waits on it with poll. SockSelect overwrites its
 * input with the readable handles, so a caller that waits again must first add the others back.
 */
#include "platform/readset.h"

#include <cerrno>
#include <poll.h>

ReadSet g_readSet;

void ReadSetZero(ReadSet* set) { set->fd_count = 0; }

bool ReadSetHas(const ReadSet* set, SOCKET s) {
  for (uint32_t i = 0; i < set->fd_count; i++)
    if (set->fd_array[i] == s) return true;
  return false;
}

int ReadSetAdd(ReadSet* set, SOCKET s) {
  if (ReadSetHas(set, s)) return 0;
  if (set->fd_count >= READ_SET_MAX) return -1;
  set->fd_array[set->fd_count++] = s;
  return 0;
}

void ReadSetRemove(ReadSet* set, SOCKET s) {
  for (uint32_t i = 0; i < set->fd_count; i++) {
    if (set->fd_array[i] != s) continue;
    for (uint32_t j = i + 1; j < set->fd_count; j++) set->fd_array[j - 1] = set->fd_array[j];
    set->fd_count--;
    return;
  }
}

int SockSelect(int maxFdPlusOne, ReadSet* set, long timeoutUs) {
  (void)maxFdPlusOne;
  pollfd fds[READ_SET_MAX];
  uint32_t n = set->fd_count;
  for (uint32_t i = 0; i < n; i++) fds[i] = pollfd{set->fd_array[i], POLLIN, 0};
  // Rounds up to whole milliseconds, so a short wait does not become a poll that returns at once:
  // 1 us gives 1 ms, 1001 us gives 2 ms.
  int timeoutMs = static_cast<int>((timeoutUs + 999) / 1000);
  int r = ::poll(fds, n, timeoutMs);
  if (r < 0) {
    SockSetLastError(SockErrorFromErrno(errno));
    return SOCKET_ERROR;
  }
  uint32_t kept = 0;
  for (uint32_t i = 0; i < n; i++) {
    // POLLNVAL means a closed handle, as select reports an invalid socket.
    if (fds[i].revents & POLLNVAL) {
      SockSetLastError(WSAENOTSOCK);
      return SOCKET_ERROR;
    }
    // Errors and hang-ups count as readable, so a following receive can report them. Writing in
    // place works because kept never exceeds i: from 5, 7, 9 with 7 and 9 ready, the array starts
    // 7, 9.
    if (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) set->fd_array[kept++] = fds[i].fd;
  }
  set->fd_count = kept;
  return static_cast<int>(kept);
}
