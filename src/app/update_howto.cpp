/*
 * Works out, once per process, the text telling the user how to update this copy.
 * DefaultHowToSources points at a marker file found from the /proc/self/exe link and at
 * /etc/os-release. UpdateHowTo::Text reads both through an injectable reader inside
 * std::call_once, trims the marker and passes both texts to UpdateHowToFor. That function picks
 * manual, command or generic wording, with IsSuse choosing zypper over dnf for rpm.
 */
#include "src/app/update_howto.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "src/base/text.h"
#include "src/update/update.h"

namespace zorvik::app {
namespace {

// An empty file gives "" rather than nullopt; only a failed open or a read error gives nullopt.
std::optional<std::string> ReadWholeFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream s;
  s << f.rdbuf();
  if (f.bad()) return std::nullopt;
  return s.str();
}

std::filesystem::path Executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  // When the link can't be read, the empty path makes DefaultHowToSources leave the marker unset,
  // so Text yields the manual wording.
  return ec ? std::filesystem::path() : p;
}

bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

// The whole line is trimmed but the key is not, so "ID = suse" has key "ID " and is skipped.
bool IsSuse(std::string_view os_release) {
  while (!os_release.empty()) {
    size_t nl = os_release.find('\n');
    std::string_view line = TrimSpace(os_release.substr(0, nl));
    // The last line may lack a newline: then the whole remainder is consumed, which ends the loop.
    os_release.remove_prefix(nl == std::string_view::npos ? os_release.size() : nl + 1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    if (key != "ID" && key != "ID_LIKE") continue;
    std::string_view value = line.substr(eq + 1);
    while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
    size_t i = 0;
    while (i < value.size()) {
      while (i < value.size() && IsAsciiSpace(value[i])) ++i;
      size_t start = i;
      while (i < value.size() && !IsAsciiSpace(value[i])) ++i;
      std::string_view word = value.substr(start, i - start);
      // The match is per word: "rhel susex" and "sles-suse" both fail, while "opensuse-leap"
      // passes by prefix.
      if (word == "suse" || word.starts_with("opensuse")) return true;
    }
  }
  return false;
}

std::string UpdateHowToFor(std::string_view marker, std::string_view os_release,
                           std::string_view vendor_host) {
  // Text makes this empty for a missing, unreadable or whitespace-only marker file.
  if (marker.empty()) {
    return "Zorvik was installed manually, so you need to update it manually: download the new version "
           "from " +
           std::string(vendor_host) + " and install it. Then quit Zorvik and open the new version.";
  }
  std::string command;
  // Comparisons are case-sensitive, so "DEB" gets the generic wording.
  if (marker == "deb") {
    command = "sudo apt update && sudo apt upgrade";
  } else if (marker == "rpm") {
    // An empty or unreadable os-release counts as not SUSE, giving dnf.
    command = IsSuse(os_release) ? "sudo zypper update" : "sudo dnf upgrade";
  } else if (marker == "pacman") {
    command = "sudo pacman -Syu";
  }
  if (command.empty()) {
    return "You installed Zorvik with a package manager, so update it there. Then quit Zorvik and open it "
           "again.";
  }
  return "You installed Zorvik with a package manager, so update it there: run " + command +
         " in a terminal. Then quit Zorvik and open it again.";
}

HowToSources DefaultHowToSources() {
  HowToSources s;
  std::filesystem::path exe = Executable();
  if (!exe.empty())
    s.marker = (exe.parent_path() / ".." / "share" / "zorvik-server" / "package").lexically_normal();
  s.os_release = "/etc/os-release";
  s.vendor_host = update::VendorHost();
  return s;
}

const std::string& UpdateHowTo::Text() {
  // Concurrent callers block until the first run finishes; if the lambda throws, the flag stays
  // unset and a later call retries.
  std::call_once(once_, [this] {
    std::function<std::optional<std::string>(const std::filesystem::path&)> read = ReadWholeFile;
    if (sources_.read) read = sources_.read;
    std::string marker;
    // With no marker path the reader is not called for it at all.
    if (!sources_.marker.empty()) {
      // Trimming lets "deb\n" match "deb".
      if (auto m = read(sources_.marker)) marker = TrimSpace(*m);
    }
    std::string os_release = read(sources_.os_release).value_or("");
    text_ = UpdateHowToFor(marker, os_release, sources_.vendor_host);
  });
  return text_;
}

UpdateHowTo& ProcessUpdateHowTo() {
  // A function-local static, built on the first call with its initialization serialized by the
  // language, lives until the process ends.
  static UpdateHowTo how_to(DefaultHowToSources());
  return how_to;
}

}  // namespace zorvik::app
