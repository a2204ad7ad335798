// Where the buses are: the escaping of bus address values, the keys of an address entry, and the
// discovery of the session bus (environment, runtime directory, dbus-launch) and the system bus.
//
// An address found by discovery is kept here, in memory owned by the client, and never written
// into the process environment (setenv racing getenv in other threads is undefined behaviour).
// Code that starts child processes asks DiscoveredSessionBusAddress() for it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "src/base/error.h"

namespace ostrand {

// Keeps "-", digits, ASCII letters, "_", "/", ".", "\\" and "*"; every other byte becomes "%xx".
std::string EscapeBusAddressValue(std::string_view s);
// Decodes "%xx" escapes; a malformed escape is an error.
zorvik::Result<std::string> UnescapeBusAddressValue(std::string_view s);
// The unescaped value of key in one entry's key-value text ("path=/x,guid=…"); "" when absent or
// malformed (an empty value counts as absent).
std::string GetKey(std::string_view kv, std::string_view key);

// The session bus address: DBUS_SESSION_BUS_ADDRESS (unless empty or exactly "autolaunch:"), an
// address found earlier in this process, the runtime directory's "bus" socket or "dbus-session"
// file, and last the output of dbus-launch.
zorvik::Result<std::string> SessionBusAddress();
// DBUS_SYSTEM_BUS_ADDRESS, or the standard system bus socket.
std::string SystemBusAddress();

// The session bus address that discovery found (runtime directory or dbus-launch), if any.
std::optional<std::string> DiscoveredSessionBusAddress();

}  // namespace ostrand
