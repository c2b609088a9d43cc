// Handle 0 means "no socket" to the service (a caller passing 0 asks for a socket of
// the callee's own), so a program that runs it keeps 0..2 taken: a standard stream the
// program was started without is opened on /dev/null, and no socket can get 0, 1 or 2.
#pragma once

namespace cli {

void KeepStandardHandles();

}  // namespace cli
