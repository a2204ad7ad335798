// The system bus, stood in for by a private daemon named by DBUS_SYSTEM_BUS_ADDRESS. A binary of
// its own, since it changes the process environment.
#include <gtest/gtest.h>

#include "ostrand/address.h"
#include "ostrand/conn.h"
#include "src/base/env.h"
#include "testing/dbus_daemon.h"

namespace ostrand {
namespace {

TEST(SystemBus, ConnectsToTheAddressInTheEnvironment) {
  zorvik::testing::DbusDaemon::Options opts;
  opts.type = "system";
  opts.tcp = false;
  zorvik::testing::DbusDaemon bus(opts);
  ASSERT_TRUE(bus.Running());
  zorvik::env::Set("DBUS_SYSTEM_BUS_ADDRESS", bus.UnixAddress());
  EXPECT_EQ(SystemBusAddress(), bus.UnixAddress());
  auto c = ConnectSystemBus();
  ASSERT_TRUE(c) << c.error().Text();
  auto id = (*c)->BusObject().Call("org.freedesktop.DBus.GetId", 0);
  std::string got;
  ASSERT_TRUE(id->Store(got));
  EXPECT_FALSE(got.empty());
  EXPECT_EQ((*c)->ServerGuid(), GetKey(bus.UnixAddress().substr(5), "guid"));
  (*c)->Close();
  bus.Stop();
  auto gone = ConnectSystemBus();
  EXPECT_FALSE(gone);
  zorvik::env::Unset("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace ostrand
