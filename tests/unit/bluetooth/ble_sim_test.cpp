// The simulator's own scripting rules, which every other test here relies on.
#include "platform/sim/ble_sim.h"

#include <gtest/gtest.h>

#include <string>

namespace kestro::ble::sim {
namespace {

// A fault or hold armed under a name that no operation checks would never fire, and a test that
// expects the failure path would pass without ever reaching it.
TEST(SimBlePlatform, RefusesToArmAnOperationItDoesNotKnow)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const std::string name :
         {"device.stauts", "Device.status", "device.status ", "device", "", "services.uuid.start", "chars_all"}) {
        EXPECT_DEATH(SimBlePlatform().fail(name), "no operation is named \"" + name + "\"") << name;
        EXPECT_DEATH(SimBlePlatform().hold(name), "no operation is named \"" + name + "\"") << name;
    }
}

}  // namespace
}  // namespace kestro::ble::sim
