// The login entry that starts the server hidden in the tray: the desktop file
// zorvik-server.desktop in the user's autostart directory, whose Exec line runs this executable
// with --autostart. The application enables or disables it when the user toggles the setting and
// reconciles it at start-up (IsCurrent says whether the entry still names this executable).
//
//   auto manager = autostart::New();
//   if (!manager->IsCurrent()) ZORVIK_TRY(manager->Enable());
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "src/base/error.h"

namespace zorvik::autostart {

inline constexpr std::string_view kEntryName = "zorvik-server.desktop";

// Neither an absolute XDG_CONFIG_HOME nor an absolute HOME says where the user's autostart
// directory is: there is no entry to write, read or remove.
inline constexpr ErrorKind kErrNoConfigDir{
    "autostart: no autostart directory: neither XDG_CONFIG_HOME nor HOME is an absolute path"};

class Manager {
 public:
  virtual ~Manager() = default;
  // Writes the entry (mode 0644, creating its directory with mode 0755) as a new file renamed
  // over the old one, so a symbolic link there is replaced and never written through. Errors:
  // "autostart: resolve executable: ...", kErrNoConfigDir, "autostart: create dir: ...",
  // "autostart: write desktop file: ...".
  virtual Status Enable() = 0;
  // Removes the entry; a missing one (or no place for one) is no error. Error: "autostart: remove
  // desktop file: ...".
  virtual Status Disable() = 0;
  // Whether anything exists at the entry's path.
  virtual bool IsEnabled() = 0;
  // Whether the entry has exactly the Exec line Enable would write now; false when the executable
  // cannot be resolved or the entry cannot be read.
  virtual bool IsCurrent() = 0;
};

struct Options {
  // The autostart directory; empty: the user's (XDG_CONFIG_HOME when absolute, else HOME/.config
  // when HOME is absolute, then "autostart"; with neither there is none).
  std::string dir = {};
  // The executable the entry starts; empty: the running one, read from `self_exe`.
  std::string exe = {};
  std::string self_exe = "/proc/self/exe";
};

std::unique_ptr<Manager> New(Options opts = {});

// The entry's path for these options; kErrNoConfigDir when the user's directory is unknown.
Result<std::string> EntryPath(const Options& opts);
// The entry's whole text for an executable.
std::string EntryText(std::string_view exe);
// The path as one quoted argument of an Exec key: each '"', '$', '\\' and '`' escaped with a
// backslash, '%' doubled, invalid UTF-8 bytes as U+FFFD, all in double quotes; then every
// backslash doubled again for the key's string value.
std::string EscapeDesktopExec(std::string_view path);

}  // namespace zorvik::autostart
