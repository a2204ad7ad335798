/*
 * Checks both key tables against expectations written out apart from them. WantLabels builds the
 * expected code-to-label map, and WantCodes the expected toolkit-name-to-code map from the US
 * layout's rows. The first two tests compare each table in both directions, so a missing, extra or
 * wrong entry fails. The third pins names that share a code, names left out, and how the two
 * tables meet when a window key is labelled.
 */
#include "src/ui/key_names.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zorvik::ui {
namespace {

// The labels the Keys tab prints, written out by number so that a slip in the table's code names
// shows up here.
std::map<uint16_t, std::string> WantLabels() {
  std::map<uint16_t, std::string> m;
  // Gives consecutive codes from first onward, so run(87, {"F11", "F12"}) sets 87 and 88; codes
  // between runs, such as 84 to 86, 99 and 101, stay unlabelled.
  auto run = [&](uint16_t first, std::vector<std::string> labels) {
    for (const std::string& l : labels) m[first++] = l;
  };
  run(1, {"Esc", "1", "2", "3", "4", "5", "6", "7", "8", "9", "0", "-", "=", "Backspace", "Tab"});
  run(16, {"Q", "W", "E", "R", "T", "Y", "U", "I", "O", "P", "[", "]", "Enter", "L-Ctrl"});
  run(30, {"A", "S", "D", "F", "G", "H", "J", "K", "L", ";", "'", "`", "L-Shift", "\\"});
  run(44, {"Z", "X", "C", "V", "B", "N", "M", ",", ".", "/", "R-Shift", "KP *", "L-Alt", "Space", "CapsLock"});
  run(59, {"F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "NumLock", "ScrollLock"});
  run(71, {"KP 7", "KP 8", "KP 9", "KP -", "KP 4", "KP 5", "KP 6", "KP +", "KP 1", "KP 2", "KP 3", "KP 0", "KP ."});
  run(87, {"F11", "F12"});
  run(96, {"KP Enter", "R-Ctrl", "KP /"});
  run(100, {"R-Alt"});
  run(102, {"Home", "Up", "PgUp", "Left", "Right", "End", "Down", "PgDn", "Insert", "Delete"});
  run(125, {"L-Meta", "R-Meta"});
  run(183, {"F13", "F14", "F15", "F16", "F17", "F18", "F19"});
  return m;
}

std::map<std::string, uint16_t> WantCodes() {
  std::map<std::string, uint16_t> m;
  const std::string letters = "QWERTYUIOPASDFGHJKLZXCVBNM";
  // In keyboard row order: Q to P are 16 to 25, A to L are 30 to 38, and Z to M are 44 to 50.
  const uint16_t letter_codes[] = {16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 30, 31, 32,
                                   33, 34, 35, 36, 37, 38, 44, 45, 46, 47, 48, 49, 50};
  for (size_t i = 0; i < letters.size(); ++i) m[std::string(1, letters[i])] = letter_codes[i];
  const std::string digits = "1234567890";
  const std::string shifted = "!@#$%^&*()";
  for (size_t i = 0; i < digits.size(); ++i) {
    // Digit i sits on code 2 + i, so "1" is 2 and "0" is 11; the symbol typed with Shift on that
    // key shares the code.
    m[std::string(1, digits[i])] = static_cast<uint16_t>(2 + i);
    m[std::string(1, shifted[i])] = static_cast<uint16_t>(2 + i);
  }
  const std::string plain = "-=[];'`\\,./";
  const std::string upper = "_+{}:\"~|<>?";
  // Each plain character and the shifted one at the same index share a code, so "\\" and "|" both
  // give 43.
  const uint16_t punct_codes[] = {12, 13, 26, 27, 39, 40, 41, 43, 51, 52, 53};
  for (size_t i = 0; i < plain.size(); ++i) {
    m[std::string(1, plain[i])] = punct_codes[i];
    m[std::string(1, upper[i])] = punct_codes[i];
  }
  const std::pair<std::string, uint16_t> named[] = {
      {"⎋", 1},   {"⌫", 14},     {"Tab", 15},  {"⏎", 28},   {"Space", 57}, {"←", 105},   {"→", 106},
      {"↑", 103}, {"↓", 108},    {"⇱", 102},   {"⇲", 107},  {"⇞", 104},    {"⇟", 109},   {"⌦", 111},
      {"F1", 59}, {"F2", 60},    {"F3", 61},   {"F4", 62},  {"F5", 63},    {"F6", 64},   {"F7", 65},
      {"F8", 66}, {"F9", 67},    {"F10", 68},  {"F11", 87}, {"F12", 88},   {"Ctrl", 29}, {"Shift", 42},
      {"Alt", 56}, {"Super", 125}, {"⌘", 125},
  };
  for (const auto& [name, code] : named) m[name] = code;
  return m;
}

TEST(LinuxKeyName, LabelsExactlyTheListedCodes) {
  const std::map<uint16_t, std::string> want = WantLabels();
  // 108 is the sum of the runs above (15+14+14+15+12+13+2+3+1+10+2+7), so a run that gains or
  // loses a label fails here first.
  ASSERT_EQ(want.size(), 108u);
  EXPECT_EQ(LinuxKeyLabels().size(), want.size());
  // The counter is 32-bit because a 16-bit one would wrap after UINT16_MAX and never end the loop.
  for (uint32_t code = 0; code <= UINT16_MAX; ++code) {
    const std::optional<std::string_view> got = LinuxKeyName(static_cast<uint16_t>(code));
    auto it = want.find(static_cast<uint16_t>(code));
    if (it == want.end()) {
      // The message, and *got with it, is evaluated only when the check fails, which is exactly
      // when got holds a value.
      EXPECT_FALSE(got.has_value()) << "code " << code << " reads " << *got;
    } else {
      ASSERT_TRUE(got.has_value()) << "code " << code;
      EXPECT_EQ(*got, it->second) << "code " << code;
    }
  }
}

TEST(TegloToLinux, GivesEveryNameItsUnshiftedLeftKey) {
  const std::map<std::string, uint16_t> want = WantCodes();
  // 99 is 26 letters, 10 digits and their 10 symbols, 11 punctuation keys and their 11 shifted
  // forms, and 31 named keys.
  ASSERT_EQ(want.size(), 99u);
  EXPECT_EQ(TegloKeyCodes().size(), want.size());
  for (const auto& [name, code] : want) {
    const std::optional<uint16_t> got = TegloToLinux(name);
    ASSERT_TRUE(got.has_value()) << name;
    EXPECT_EQ(*got, code) << name;
  }
  // The reverse direction: together with the size check it leaves the table holding exactly the
  // expected names.
  for (const KeyNameCode& k : TegloKeyCodes()) EXPECT_TRUE(want.contains(std::string(k.name))) << k.name;
}

TEST(TegloToLinux, SharedAndMissingNames) {
  EXPECT_EQ(TegloToLinux("1"), TegloToLinux("!"));
  EXPECT_EQ(TegloToLinux("⌘"), TegloToLinux("Super"));
  // The keypad's Enter has a name of its own that the table leaves out; so do names the toolkit
  // never produces and lower-case letters.
  for (const char* name : {"⌤", "", "a", "Insert", "F13", "Ctrl-C", "AA"}) {
    EXPECT_FALSE(TegloToLinux(name).has_value()) << name;
  }
  // A right-hand Ctrl in the window logs as the left key, while the device's code 97 keeps its
  // own label.
  EXPECT_EQ(LinuxKeyName(*TegloToLinux("Ctrl")), "L-Ctrl");
  EXPECT_EQ(LinuxKeyName(97), "R-Ctrl");
  // The keypad's digits and operators come with the main keys' names.
  EXPECT_EQ(LinuxKeyName(*TegloToLinux("7")), "7");
  // "*" is Shift on the main row's 8 key, so it gives code 9 and the label "8", not the keypad's
  // "KP *" at 55.
  EXPECT_EQ(LinuxKeyName(*TegloToLinux("*")), "8");
}

}  // namespace
}  // namespace zorvik::ui
