// The driver contract run against the scripted driver, which makes frames by itself here as a
// platform does. The Wayland and X11 drivers' test binaries run the same suite.
#include "teglo/app/driver_contract.h"

#include "testing/teglo_scripted_driver.h"

namespace teglo::app {
namespace {

struct ScriptedTraits {
  static std::shared_ptr<testing::ScriptedPlatform>& Platform() {
    static std::shared_ptr<testing::ScriptedPlatform> p;
    return p;
  }
  static void SetUp() {
    Platform() = std::make_shared<testing::ScriptedPlatform>();
    Platform()->auto_frames = true;
    Platform()->Install();
  }
  static void TearDown() {
    testing::ScriptedPlatform::Uninstall();
    Platform().reset();
  }
  static std::vector<Option> Options() { return {CustomRenderer(true)}; }
};

}  // namespace

namespace contract {
INSTANTIATE_TYPED_TEST_SUITE_P(Scripted, DriverContract, ::testing::Types<ScriptedTraits>);
}  // namespace contract

}  // namespace teglo::app
