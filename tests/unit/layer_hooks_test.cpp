// The daemon installs the calls from lower layers into higher ones before its
// first command; every test runs with them in place, as the daemon does.
#include "protocol/hooks.h"

#include <gtest/gtest.h>

namespace {

struct layer_hooks : testing::Environment {
    void SetUp() override { install_layer_hooks(); }
};

const testing::Environment* const installed = testing::AddGlobalTestEnvironment(new layer_hooks);

} // namespace
