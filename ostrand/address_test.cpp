/*
 * Tests for address.cpp: escaping round-trips, GetKey's choice of part, and the order in which the
 * session address is discovered. SessionAddressTest gives each test its own runtime directory and
 * a PATH holding only a fake dbus-launch shell script. It clears the remembered address before and
 * after each test, because that address lives for the whole process. EnvGuard puts back every
 * environment variable a test changed.
 */
#include "ostrand/address.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ostrand/address_testing.h"
#include "src/base/env.h"
#include "testing/temp_dir.h"

namespace ostrand {
namespace {

using zorvik::testing::TempDir;
using zorvik::testing::WriteFile;

// Each case escapes and then decodes back to its input. Escaping writes lowercase hex, yet
// "%2F%2f" shows that decoding takes either case; the bad inputs have too few characters after '%'
// or non-hex digits.
TEST(AddressEscape, KeepsOnlyTheOptionallyEscapedBytes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"/run/user/1000/bus", "/run/user/1000/bus"},
      {"AZaz09-_/.\\*", "AZaz09-_/.\\*"},
      {"a b", "a%20b"},
      {"x=y,z;", "x%3dy%2cz%3b"},
      {"\xff\x01%", "%ff%01%25"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeBusAddressValue(c.in), c.out) << c.in;
    auto back = UnescapeBusAddressValue(c.out);
    ASSERT_TRUE(back) << c.out;
    EXPECT_EQ(*back, c.in);
  }
  EXPECT_EQ(*UnescapeBusAddressValue("%2F%2f"), "//");
  for (std::string bad : {"%", "%2", "a%zz", "%g0"}) {
    EXPECT_FALSE(UnescapeBusAddressValue(bad)) << bad;
  }
}

// The first part whose key is followed by '=' wins; a bad escape or an absent key gives "".
TEST(AddressKeys, FirstMatchingPartUnescapedElseEmpty) {
  EXPECT_EQ(GetKey("path=%2ftmp%2fbus,guid=1", "path"), "/tmp/bus");
  EXPECT_EQ(GetKey("path=/a,path=/b", "path"), "/a");
  EXPECT_EQ(GetKey("pathx=/a,path=/b", "path"), "/b");
  EXPECT_EQ(GetKey("path=%zz", "path"), "");
  EXPECT_EQ(GetKey("guid=1", "path"), "");
  EXPECT_EQ(GetKey("", "path"), "");
}

// Sets or clears environment variables for one test and restores them afterwards.
class EnvGuard {
 public:
  void Set(const std::string& k, std::optional<std::string> v) {
    // Only the first Set of a key saves it, so the destructor restores the value from before the
    // test. A saved nullopt means the variable was unset.
    if (!saved_.count(k)) saved_[k] = zorvik::env::Lookup(k);
    if (v) zorvik::env::Set(k, *v);
    else zorvik::env::Unset(k);
  }
  ~EnvGuard() {
    for (auto& [k, v] : saved_) {
      if (v) zorvik::env::Set(k, *v);
      else zorvik::env::Unset(k);
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class SessionAddressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without this, an earlier test's remembered address would answer before any file or script
    // set up here.
    ResetDiscoveredAddressForTesting();
    SetRuntimeDirForTesting((runtime_ / "run").string());
    std::filesystem::create_directories(runtime_ / "run");
    std::filesystem::create_directories(runtime_ / "bin");
    // No real dbus-launch: the fake one (when written) is the only one on PATH.
    env_.Set("PATH", (runtime_ / "bin").string());
    // The variable is unset so discovery runs; tests that need it set it again through env_.
    env_.Set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  }
  void TearDown() override {
    SetRuntimeDirForTesting(std::nullopt);
    ResetDiscoveredAddressForTesting();
  }
  void FakeDbusLaunch(const std::string& body) {
    auto p = runtime_ / "bin" / "dbus-launch";
    WriteFile(p, "#!/bin/sh\n" + body);
    // The script is made executable so posix_spawnp can run it from PATH; each call replaces it.
    chmod(p.c_str(), 0755);
  }

  TempDir runtime_;
  EnvGuard env_;
};

TEST_F(SessionAddressTest, EnvironmentWinsUnlessEmptyOrBareAutolaunch) {
  // An empty regular file is enough, because Exists only calls stat.
  WriteFile(runtime_ / "run" / "bus", "");
  env_.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/somewhere");
  EXPECT_EQ(*SessionBusAddress(), "unix:path=/somewhere");
  env_.Set("DBUS_SESSION_BUS_ADDRESS", "autolaunch:scope=x");
  // Only the exact value "autolaunch:" falls through to discovery.
  EXPECT_EQ(*SessionBusAddress(), "autolaunch:scope=x");
  env_.Set("DBUS_SESSION_BUS_ADDRESS", "autolaunch:");
  EXPECT_EQ(*SessionBusAddress(), "unix:path=" + EscapeBusAddressValue((runtime_ / "run" / "bus").string()));
}

TEST_F(SessionAddressTest, RuntimeBusSocketIsRememberedWithoutTouchingTheEnvironment) {
  auto bus = runtime_ / "run" / "bus";
  WriteFile(bus, "");
  std::string want = "unix:path=" + EscapeBusAddressValue(bus.string());
  EXPECT_EQ(*SessionBusAddress(), want);
  EXPECT_EQ(DiscoveredSessionBusAddress(), want);
  EXPECT_FALSE(zorvik::env::Lookup("DBUS_SESSION_BUS_ADDRESS"));
  // Found once, it stays the answer even after the file went away.
  std::filesystem::remove(bus);
  EXPECT_EQ(*SessionBusAddress(), want);
}

TEST_F(SessionAddressTest, DbusSessionFileLosesItsLineEnd) {
  WriteFile(runtime_ / "run" / "dbus-session", "DBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/x,guid=1\r\n");
  EXPECT_EQ(*SessionBusAddress(), "unix:path=/tmp/x,guid=1");
}

TEST_F(SessionAddressTest, DbusSessionFileWithOtherTextFallsThroughToDbusLaunch) {
  // The file lacks the prefix, so discovery moves on to dbus-launch. Its first line is taken and
  // remembered, and the PID line is ignored.
  WriteFile(runtime_ / "run" / "dbus-session", "SOMETHING=else\n");
  FakeDbusLaunch("echo 'DBUS_SESSION_BUS_ADDRESS=unix:path=/launched,guid=2'\necho 'DBUS_SESSION_BUS_PID=42'\n");
  EXPECT_EQ(*SessionBusAddress(), "unix:path=/launched,guid=2");
  EXPECT_EQ(DiscoveredSessionBusAddress(), "unix:path=/launched,guid=2");
  EXPECT_FALSE(zorvik::env::Lookup("DBUS_SESSION_BUS_ADDRESS"));
}

TEST_F(SessionAddressTest, DbusLaunchFailures) {
  struct Case {
    std::string script;
    std::string error;
  } cases[] = {
      {"echo nothing here\n", "dbus: couldn't determine address of session bus"},
      {"printf 'A=b'\n", "dbus: couldn't determine address of session bus"},
      {"printf 'line\\nA=b\\n'\n", "dbus: couldn't determine address of session bus"},
      {"echo 'DBUS_SESSION_BUS_ADDRESS=x'\nexit 3\n", "exit status 3"},
  };
  // Each case runs its script, since a failure remembers nothing. The exit-3 case fails even
  // though its output holds an address.
  for (const auto& c : cases) {
    FakeDbusLaunch(c.script);
    auto r = SessionBusAddress();
    ASSERT_FALSE(r) << c.script;
    EXPECT_EQ(r.error().Text(), c.error);
    EXPECT_FALSE(DiscoveredSessionBusAddress());
  }
}

TEST_F(SessionAddressTest, MissingDbusLaunchIsAnError) {
  // The bin directory is empty and no runtime files exist, so spawning fails with a message naming
  // the program.
  auto r = SessionBusAddress();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("dbus-launch"), std::string::npos) << r.error().Text();
}

TEST(SystemAddress, EnvironmentOrTheStandardSocket) {
  EnvGuard env;
  // This test is not a fixture, so it keeps its own guard to restore the variable.
  env.Set("DBUS_SYSTEM_BUS_ADDRESS", std::nullopt);
  EXPECT_EQ(SystemBusAddress(), "unix:path=/var/run/dbus/system_bus_socket");
  env.Set("DBUS_SYSTEM_BUS_ADDRESS", "");
  EXPECT_EQ(SystemBusAddress(), "unix:path=/var/run/dbus/system_bus_socket");
  env.Set("DBUS_SYSTEM_BUS_ADDRESS", "tcp:host=h,port=1");
  EXPECT_EQ(SystemBusAddress(), "tcp:host=h,port=1");
}

}  // namespace
}  // namespace ostrand
