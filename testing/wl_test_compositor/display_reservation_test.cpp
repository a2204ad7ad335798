// The X fixtures' display numbers: never handed to a second server while the fixture that
// reserved one lives, and never one an X server outside the fixtures is on.
#include <gtest/gtest.h>

#include <string>

#include "testing/wl_test_compositor/fixture.h"

namespace zorvik::testing {
namespace {

TEST(DisplayReservationTest, AStoppedServersNumberStaysItsFixturesUntilTheFixtureGoes) {
  std::string error;
  auto first = XvfbServer::Start({}, &error);
  ASSERT_TRUE(first) << error;
  const std::string stopped = first->display();
  // The test that stopped its server may still point at the number (a capture reconnecting, a
  // child given DISPLAY): a server started now must not answer there.
  first->Stop();
  auto second = XvfbServer::Start({}, &error);
  ASSERT_TRUE(second) << error;
  EXPECT_NE(second->display(), stopped);

  auto a = DisplayReservation::Take(&error);
  ASSERT_TRUE(a) << error;
  auto b = DisplayReservation::Take(&error);
  ASSERT_TRUE(b) << error;
  EXPECT_NE(a->number(), b->number());
  EXPECT_NE(":" + std::to_string(a->number()), second->display());
  EXPECT_NE(":" + std::to_string(a->number()), stopped);
}

TEST(DisplayReservationTest, ANumberAnotherXServerIsOnIsPassedOver) {
  std::string error;
  auto probe = DisplayReservation::Take(&error);
  ASSERT_TRUE(probe) << error;
  const int n = probe->number();
  probe.reset();
  // An X server that knows nothing of the reservations takes the number the next search would
  // find first.
  BackgroundProcess::Options po;
  po.argv = {"Xvfb",       ":" + std::to_string(n),
             "-displayfd", "1",
             "-nolisten",  "tcp",
             "-extension", "GLX",
             "-screen",    "0",
             "64x64x24"};
  po.discard_stderr = true;
  po.unset_env = {"LD_PRELOAD"};
  std::string line;
  auto foreign = BackgroundProcess::Start(po, &line, &error);
  ASSERT_TRUE(foreign) << error;
  ASSERT_EQ(line, std::to_string(n));

  auto taken = DisplayReservation::Take(&error);
  ASSERT_TRUE(taken) << error;
  EXPECT_NE(taken->number(), n);
  taken.reset();
  auto x = XvfbServer::Start({}, &error);
  ASSERT_TRUE(x) << error;
  EXPECT_NE(x->display(), ":" + std::to_string(n));
}

}  // namespace
}  // namespace zorvik::testing
