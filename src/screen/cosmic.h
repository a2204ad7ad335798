// COSMIC's tablet mapping and the connected outputs for its display picker.
//
// The COSMIC compositor decides from its own input-device file which output a tablet's absolute
// positions cover. WriteCosmicTabletMap binds the virtual tablet to one output by writing the
// file's entry for it (an empty output name removes the entry); a small scanner finds, replaces,
// appends or removes that one entry and keeps every other byte of the file as it was.
//
//   if (auto st = screen::WriteCosmicTabletMap("DP-2"); !st) log::Warn(..., {{"error", st.error()}});
//   for (const auto& name : screen::ConnectedOutputs()) picker.Add(name);
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/error.h"

namespace zorvik::screen {

// The file under the home directory (HOME; the XDG configuration variable is not consulted).
inline constexpr std::string_view kCosmicInputDevicesPath = ".config/cosmic/com.system76.CosmicComp/v1/input_devices";

// Writes (or, for "", removes) the virtual tablet's entry. The file is replaced durably: a crash
// or a full disk leaves the old file whole; it keeps its mode and a symbolic link stays a link.
// Errors: "cosmic config: %w", "cosmic config read: %w", "cosmic config merge: %w",
// "cosmic config remove: %w", "cosmic config dir: %w", "cosmic config write: %w".
Status WriteCosmicTabletMap(const std::string& output);

// The connectors with a display attached, from the entries "cardN-<connector>" of the DRM
// directory whose "status" reads "connected", in name order; nothing when the directory cannot
// be read.
std::vector<std::string> ConnectedOutputs(const std::filesystem::path& drm_root = "/sys/class/drm");

// The scanner, one step a function. Positions are byte offsets into the text.
namespace cosmic {

// An entry's byte range: from its key's opening quote to just behind the last non-blank
// character of its value.
struct Entry {
  size_t start = 0;
  size_t end = 0;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// A double quote, the text with a backslash before every double quote and backslash, a quote.
std::string RonQuote(std::string_view s);
// "<device>":(state:Enabled,map_to_output:Some("<output>")) for the virtual tablet.
std::string TabletEntry(std::string_view output);
// Behind blanks, "//" line comments and "/*" block comments from pos.
size_t SkipRonSpace(std::string_view text, size_t pos);
// Where the value that starts behind a key's colon ends.
Result<size_t> RonValueEnd(std::string_view text, size_t pos);
// The entry whose key, at the map's top level, is exactly `name` (raw bytes between the quotes).
Result<std::optional<Entry>> FindEntry(std::string_view text, std::string_view name);
// The entry replaced in place, or appended.
Result<std::string> MergeEntry(std::string_view text, std::string_view name, std::string_view entry);
// The entry added behind the map's last entry, on a line of its own in a multi-line map.
Result<std::string> AppendEntry(std::string_view text, std::string_view entry);
// The text without the entry, its separating comma and its line; whether anything was removed.
Result<std::pair<std::string, bool>> RemoveEntry(std::string_view text, std::string_view name);

}  // namespace cosmic
}  // namespace zorvik::screen
