// ipcam-sim: a camera for tests and demos. It registers with p2pd-sim, answers the
// port exchange, the greeting and the digest login, keeps a control channel alive and
// serves RTSP with real H.264 from ffmpeg over the media channel, and misbehaves on
// purpose when told to.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

#include "cam_log.h"
#include "camera.h"
#include "options.h"

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  CamOptions opts;
  const int rv = ParseCamOptions(argc, argv, &opts);
  if (rv == CAM_OPT_HELP) return CAM_EXIT_OK;
  if (rv != CAM_OPT_OK) return CAM_EXIT_USAGE;
  // Nonces and RTSP session ids only need to differ from run to run.
  srand(static_cast<unsigned>(time(nullptr)) ^ static_cast<unsigned>(getpid()));
  SetCamLogTime(opts.logTime);
  return RunCamera(opts);
}
