// Linked into every fuzz target: the targets drive the layers without Run, so they
// join them as Run does before the first input.
#include <cstdint>

#include "service/hooks.h"

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  InstallLayerHooks();
  return 0;
}
