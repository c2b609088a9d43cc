// Binding a socket near a wanted port without changing the port's number of digits, so
// that a text naming the port can be rewritten in place.
#pragma once
#include <cstdint>

#include "platform/net.h"

// Results of SocketOpenBind.
enum : int {
  BIND_WANTED_PORT = 0,     // bound on the wanted port
  BIND_OTHER_PORT = 1,      // bound on another port, written back into *port
  BIND_ERR_NO_SOCKET = -1,  // no socket could be made
  BIND_ERR_NO_PORT = -2,    // no free port within the retries
  BIND_ERR_DIGITS = -3,     // bound, but on a port with another number of digits
};

// Opens a socket of type (SOCK_DGRAM or SOCK_STREAM) into *sock, first closing the one it
// holds, and binds it to addrText : *port. After a failed bind the next port is the
// current one plus step; when that would have another number of digits than the wanted
// port, the search turns: the step changes sign and goes on from the wanted port. Gives up
// after more than retries failed binds. On success *sock and *port hold the bound socket
// and port (also for BIND_ERR_DIGITS); on failure *sock is 0.
int SocketOpenBind(int type, SOCKET* sock, const char* addrText, uint16_t* port, int step,
                   int retries);
