#include "platform/readset.h"

#include <cerrno>
#include <poll.h>

ReadSet g_readSet;

void ReadSetZero(ReadSet* set) {
  set->fd_count = 0;
  set->write_fd = 0;
  set->write_ready = false;
  set->connect_count = 0;
}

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

void ReadSetWantWrite(ReadSet* set, SOCKET s) {
  set->write_fd = s;
  set->write_ready = false;
}

bool ReadSetWritable(const ReadSet* set, SOCKET s) { return s > 0 && set->write_fd == s && set->write_ready; }

int ReadSetAddConnect(ReadSet* set, SOCKET s) {
  if (set->connect_count >= READ_SET_CONNECTS_MAX) return -1;
  set->connect_ready[set->connect_count] = false;
  set->connect_array[set->connect_count++] = s;
  return 0;
}

bool ReadSetConnectDone(const ReadSet* set, SOCKET s) {
  for (uint32_t i = 0; i < set->connect_count; i++)
    if (set->connect_array[i] == s) return set->connect_ready[i];
  return false;
}

void ReadSetRemove(ReadSet* set, SOCKET s) {
  if (s > 0 && set->write_fd == s) {
    set->write_fd = 0;
    set->write_ready = false;
  }
  for (uint32_t i = 0; i < set->fd_count; i++) {
    if (set->fd_array[i] != s) continue;
    for (uint32_t j = i + 1; j < set->fd_count; j++) set->fd_array[j - 1] = set->fd_array[j];
    set->fd_count--;
    return;
  }
}

int SockSelect(int maxFdPlusOne, ReadSet* set, long timeoutUs) {
  (void)maxFdPlusOne;
  pollfd fds[READ_SET_MAX + 1 + READ_SET_CONNECTS_MAX];
  uint32_t n = set->fd_count;
  uint32_t writeAt = READ_SET_MAX + 1;  // where the write handle is polled; none
  for (uint32_t i = 0; i < n; i++) {
    fds[i] = pollfd{set->fd_array[i], POLLIN, 0};
    if (set->write_fd > 0 && set->fd_array[i] == set->write_fd) {
      fds[i].events |= POLLOUT;
      writeAt = i;
    }
  }
  uint32_t polled = n;
  if (set->write_fd > 0 && writeAt > READ_SET_MAX) {
    writeAt = polled;
    fds[polled++] = pollfd{set->write_fd, POLLOUT, 0};
  }
  const uint32_t connectsAt = polled;
  for (uint32_t i = 0; i < set->connect_count; i++) {
    set->connect_ready[i] = false;
    fds[polled++] = pollfd{set->connect_array[i], POLLOUT, 0};
  }
  set->write_ready = false;
  int timeoutMs = static_cast<int>((timeoutUs + 999) / 1000);
  int r = ::poll(fds, polled, timeoutMs);
  if (r < 0) {
    SockSetLastError(SockErrorFromErrno(errno));
    return SOCKET_ERROR;
  }
  uint32_t kept = 0;
  int decided = 0;
  for (uint32_t i = 0; i < polled; i++) {
    // POLLNVAL means a closed handle, as select reports an invalid socket.
    if (fds[i].revents & POLLNVAL) {
      SockSetLastError(WSAENOTSOCK);
      return SOCKET_ERROR;
    }
    // A failed connection is "ready" for writing too: the write finds the error.
    if (i == writeAt && (fds[i].revents & (POLLOUT | POLLERR | POLLHUP))) set->write_ready = true;
    if (i < n && (fds[i].revents & (POLLIN | POLLERR | POLLHUP))) set->fd_array[kept++] = fds[i].fd;
    if (i >= connectsAt && (fds[i].revents & (POLLOUT | POLLERR | POLLHUP))) {
      set->connect_ready[i - connectsAt] = true;
      decided++;
    }
  }
  set->fd_count = kept;
  return static_cast<int>(kept) + (set->write_ready ? 1 : 0) + decided;
}
