// The one way the program reads and changes its environment after start-up. setenv racing getenv
// is undefined behaviour, so every access goes through one lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::env {

// Every environment variable the program itself reads, and why. Each read names one of these.
// (Libraries read their own, such as TZ; child processes get the whole environment.)
//
// Where the program keeps its files and finds other programs:
inline constexpr std::string_view kHome = "HOME";                      // ~/.config/zorvik; IBus's files
inline constexpr std::string_view kXdgConfigHome = "XDG_CONFIG_HOME";  // IBus's bus address files
inline constexpr std::string_view kTmpDir = "TMPDIR";                  // where an update download goes
inline constexpr std::string_view kXdgRuntimeDir = "XDG_RUNTIME_DIR";  // KWin scripts written, Hyprland's sockets
inline constexpr std::string_view kPath = "PATH";  // the helper programs run (pkexec, typing tools)
// Which desktop session this is:
inline constexpr std::string_view kXdgCurrentDesktop =
    "XDG_CURRENT_DESKTOP";                                               // COSMIC gets the tablet mapping
inline constexpr std::string_view kXdgSessionType = "XDG_SESSION_TYPE";  // Wayland or X11 text routes
inline constexpr std::string_view kWaylandDisplay =
    "WAYLAND_DISPLAY";                                   // a Wayland session: its keymap, its tools
inline constexpr std::string_view kDisplay = "DISPLAY";  // an X11 session: its keymap, its tools
// Compositors with an IPC socket of their own, followed for the focused window:
inline constexpr std::string_view kSwaySock = "SWAYSOCK";
inline constexpr std::string_view kHyprlandInstanceSignature = "HYPRLAND_INSTANCE_SIGNATURE";
// The buses the program talks to:
inline constexpr std::string_view kDbusSessionBusAddress = "DBUS_SESSION_BUS_ADDRESS";
inline constexpr std::string_view kDbusSystemBusAddress = "DBUS_SYSTEM_BUS_ADDRESS";
inline constexpr std::string_view kIbusAddress = "IBUS_ADDRESS";  // IBus's own bus, when set
// The privileged helper: the user who asked pkexec, so the helper sets up that user's access.
inline constexpr std::string_view kPkexecUid = "PKEXEC_UID";
// Overrides for rehearsals and tests; each is logged when it takes effect:
inline constexpr std::string_view kUpdateUrl = "MAPLUME_UPDATE_URL";  // the manifest address of a rehearsal
inline constexpr std::string_view kReentryY = "MAPLUME_REENTRY_Y";    // the height a pen walks back in at
// The first update check's delay for the executable's process tests, which cannot wait 30 s.
inline constexpr std::string_view kTestUpdateDelayMs = "ZORVIK_TEST_UPDATE_DELAY_MS";
// The network namespace of the test that started the mDNS test program, which must never answer
// there (nor in the namespace of pid 1): only in a namespace of its own.
inline constexpr std::string_view kMachineNetns = "ZORVIK_MACHINE_NETNS";

std::optional<std::string> Lookup(std::string_view name);
// The value, or "" when unset.
std::string Get(std::string_view name);
void Set(std::string_view name, std::string_view value);
void Unset(std::string_view name);
// The whole environment as "NAME=value" entries, for handing to a child process.
std::vector<std::string> Snapshot();

}  // namespace zorvik::env
