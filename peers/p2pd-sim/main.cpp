// p2pd-sim: a rendezvous server for tests and demos. It answers the public-address
// and camera-location queries of the service from a table of cameras (given on the
// command line or registered by the cameras themselves), passes the port exchange
// between the service and a registered camera, logs the viewer-authentication
// requests, and misbehaves on purpose when told to.
#include <cstdio>

#include "camera_table.h"
#include "options.h"
#include "server.h"
#include "sim_clock.h"
#include "sim_log.h"

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  SimOptions opts;
  const int rv = ParseOptions(argc, argv, &opts);
  if (rv == OPT_HELP) return SIM_EXIT_OK;
  if (rv != OPT_OK) return SIM_EXIT_USAGE;
  g_simQuiet = opts.quiet;
  return RunServer(opts);
}
