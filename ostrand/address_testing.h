// What the tests of bus-address discovery change: where it looks and what it remembers.
#pragma once

#include <optional>
#include <string>

namespace ostrand {

// The runtime directory to look in instead of /run/user/<uid>; nullopt restores it.
void SetRuntimeDirForTesting(std::optional<std::string> dir);
// Forgets the session bus address discovery found.
void ResetDiscoveredAddressForTesting();

}  // namespace ostrand
