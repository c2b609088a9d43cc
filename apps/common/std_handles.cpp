/*
 * Plugs closed handles among 0..2 with the null device; going upward, open's lowest-free rule
 * normally lands on the gap itself.
 */
#include "common/std_handles.h"

#include <fcntl.h>
#include <unistd.h>

namespace cli {

void KeepStandardHandles() {
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    const int n = open("/dev/null", O_RDWR);
    if (n >= 0 && n != fd) {
      dup2(n, fd);
      close(n);
    }
  }
}

}  // namespace cli
