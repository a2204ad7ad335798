// The update bar's how-to text: how to update this copy of Zorvik, which depends on how it was
// installed. The distribution packages write a marker file beside the program's share directory
// naming their format; /etc/os-release tells zypper systems from dnf ones. The text is worked out
// once per process, on first use.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zorvik::app {

// Whether the os-release text's ID or ID_LIKE names SUSE ("suse", or a word starting "opensuse").
bool IsSuse(std::string_view os_release);

// The how-to text for a package marker ("deb", "rpm", "pacman", anything else, or "" for none),
// the os-release text and the vendor web site's host name.
std::string UpdateHowToFor(std::string_view marker, std::string_view os_release,
                           std::string_view vendor_host);

struct HowToSources {
  std::filesystem::path marker;      // the package marker file
  std::filesystem::path os_release;  // the operating system's identification file
  std::string vendor_host;
  // Reads a whole file; nullopt when it is missing or unreadable. Null: the file system.
  std::function<std::optional<std::string>(const std::filesystem::path&)> read;
};

// ../share/zorvik-server/package beside the running executable, /etc/os-release and the build's
// vendor host.
HowToSources DefaultHowToSources();

class UpdateHowTo {
 public:
  explicit UpdateHowTo(HowToSources sources) : sources_(std::move(sources)) {}
  // Reads the sources on the first call only; callers that arrive meanwhile wait for it.
  const std::string& Text();

 private:
  HowToSources sources_;
  std::once_flag once_;
  std::string text_;
};

// The process's one how-to text, from DefaultHowToSources().
UpdateHowTo& ProcessUpdateHowTo();

}  // namespace zorvik::app
