// Namespaces of a test process's own, entered before any test runs, so that what the tests start
// (servers, firewall tools, the privileged sub-commands) can neither reach the machine's network
// nor change its firewall or its files.
//
//   [[maybe_unused]] ::testing::Environment* const kOwn = ::testing::AddGlobalTestEnvironment(
//       new testing::OwnNamespaces({.mount = true, .tmpfs = {"/var/lib", "/run"}}));
//   ...
//   ASSERT_TRUE(testing::OutsideMachineNetwork());  // before anything that changes a firewall
//
// Namespaces belong to the thread that enters them: the environment checks that the process has
// no other thread yet, and threads and children started afterwards inherit them. The user
// namespace stays the initial one, so cases that drop to user 65534 still work (tests run as root).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvik::testing {

struct NamespaceOptions {
  // Besides the network namespace (loopback up): a mount namespace whose mounts never propagate
  // back, with a fresh tmpfs on each of these directories that exists.
  bool mount = false;
  std::vector<std::string> tmpfs;
};

class OwnNamespaces final : public ::testing::Environment {
 public:
  explicit OwnNamespaces(NamespaceOptions options = {}) : options_(std::move(options)) {}
  void SetUp() override;

 private:
  NamespaceOptions options_;
};

// True only when OwnNamespaces has run and this process is neither in the network namespace it
// started in nor in that of process 1 (where that can be read).
bool OutsideMachineNetwork();

}  // namespace zorvik::testing
