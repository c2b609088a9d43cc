// The sockets and the poll loop of p2pd-sim.
#pragma once
#include "options.h"

enum : int {
  SIM_EXIT_OK = 0,
  SIM_EXIT_BIND = 1,   // a port could not be bound (the message names it)
  SIM_EXIT_USAGE = 2,  // bad flags
  SIM_EXIT_RUNTIME = 3, // the poll loop failed
};

// Binds every port and serves until SIGTERM or SIGINT; returns the exit status.
int RunServer(const SimOptions& opts);
