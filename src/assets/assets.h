// The build's identity and the data built into the program: its version, the commit of the UI
// toolkit it was built with, the application and tray icons, and the licence texts of the
// components it is made of (shown in the About window).
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "src/base/error.h"

namespace zorvik::assets {

// The program's version ("1.1.0"), set when the program is built.
std::string_view Version();
// The short commit of the Teglo toolkit the build used; empty or "unknown" when not recorded.
std::string_view TegloCommit();

// A built-in file by its name ("icons/app_blue_48.png", "licenses/fmt.txt");
// "open <name>: file does not exist" for an unknown name.
Result<std::span<const unsigned char>> ReadFile(std::string_view name);

// The application icon: 48 px for size 48, the 128 px icon for any other size.
Result<std::span<const unsigned char>> AppIconBluePng(int size);
// The tray icon, 128 x 128 RGBA.
Result<std::span<const unsigned char>> TrayIconSni();

// One third-party component the program links, opens at run time, embeds or is built from.
struct LicenseRow {
  std::string_view name;         // as the About window shows it; its text's first line
  std::string_view key;          // the text is "licenses/" + key + ".txt"
  std::string_view license;      // SPDX expression
  std::string_view description;  // one line on what the program uses it for
};

// Every component in the order the About window lists them.
std::span<const LicenseRow> LicenseRows();
// Shown component name -> key of its licence text, one entry per row of LicenseRows().
const std::map<std::string, std::string>& LicenseKeys();
// The text of "licenses/" + key + ".txt", or the read error when there is no such file.
Result<std::string_view> LicenseText(std::string_view key);

}  // namespace zorvik::assets
