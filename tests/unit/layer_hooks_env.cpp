// The unit tests drive the layers without Run, so they join them as Run does.
#include <gtest/gtest.h>

#include "service/hooks.h"

namespace {
class LayerHooks : public testing::Environment {
 public:
  void SetUp() override { InstallLayerHooks(); }
};
testing::Environment* const layerHooks = testing::AddGlobalTestEnvironment(new LayerHooks);
}  // namespace
