// Pomrex: the background connection service of the camera viewer.
// A viewer application loads the library and calls Run once; from then on it talks to
// the service over loopback UDP (requests to 127.0.0.1:port, indications to 6038).
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
// Starts the service on its own threads and returns at once.
// port: the viewer-link port; kept at 6037 unless 1024 < port < 65535.
// Returns 0 when the threads were started, -1 when the service mutex cannot be made.
__attribute__((visibility("default"))) int Run(uint32_t port);
#ifdef __cplusplus
}
#endif
