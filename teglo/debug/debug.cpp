/*
 * Parses DAVIVARUVU at most once per process and publishes the text switch through an atomic that
 * Text reads. call_once makes concurrent first callers of Parse wait until parsing is done, so the
 * usage text is printed at most once.
 */
#include "teglo/debug/debug.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>

namespace teglo::debug {
namespace {

constexpr std::string_view kVariable = "DAVIVARUVU";
constexpr std::string_view kText = "text";
constexpr std::string_view kSilent = "silent";

std::atomic<bool> text_flag{false};
std::once_flag parse_once;

void ParseOnce() {
  const char* value = std::getenv(kVariable.data());
  if (value == nullptr) return;
  bool usage = false, silent = false;
  std::string_view rest(value);
  // Every comma separates an entry, so "text," holds an empty entry; blanks are not trimmed.
  while (true) {
    size_t comma = rest.find(',');
    std::string_view entry = rest.substr(0, comma);
    if (entry == kText) {
      // The release store pairs with the acquire load in Text.
      text_flag.store(true, std::memory_order_release);
    } else if (entry == kSilent) {
      silent = true;
    } else {
      usage = true;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // One unknown entry anywhere prints the usage unless silent appears anywhere: "silent,foo"
  // prints nothing, while "text,," prints it for its two empty entries.
  if (usage && !silent) {
    std::fprintf(stderr,
                 "Usage of %s:\n\tA comma-delimited list of debug subsystems to enable. Currently recognized "
                 "systems:\n\n\t- %s: text debug info including system font resolution\n\t- %s: silence this "
                 "usage message even if %s contains invalid content\n",
                 kVariable.data(), kText.data(), kSilent.data(), kVariable.data());
    std::fflush(stderr);
  }
}

}  // namespace

void Parse() { std::call_once(parse_once, ParseOnce); }

bool Text() { return text_flag.load(std::memory_order_acquire); }

}  // namespace teglo::debug
