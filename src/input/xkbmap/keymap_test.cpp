// Chord tables of real layouts (xkb-data, compiled by xkbcommon) and of a small hand-written
// keymap. Expected chords are read off the layouts' key tables: evdev code = xkb keycode - 8.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <string>

#include "src/input/xkbmap/fetch.h"
#include "src/input/xkbmap/xkb_handles.h"
#include "src/input/xkbmap/xkbmap.h"

namespace zorvik::input::xkbmap {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

Keymap FromNames(const char* layout, uint32_t index = 0) {
  ContextPtr ctx(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
  EXPECT_TRUE(ctx);
  xkb_rule_names names{.rules = "evdev", .model = "pc105", .layout = layout, .variant = "", .options = ""};
  KeymapPtr km(xkb_keymap_new_from_names(ctx.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
  EXPECT_TRUE(km) << layout;
  if (!km) return {};
  return Build(km.get(), index, "names");
}

Keymap FromText(const char* text) {
  ContextPtr ctx(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
  KeymapPtr km(
      xkb_keymap_new_from_string(ctx.get(), text, XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS));
  EXPECT_TRUE(km);
  if (!km) return {};
  return Build(km.get(), 0, "names");
}

Chord K(uint16_t key, std::vector<uint16_t> mods = {}) { return Chord{key, std::move(mods)}; }

struct Case {
  char32_t ch;
  std::vector<Chord> chords;  // empty: unreachable
};

void ExpectCases(const Keymap& km, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    std::optional<std::vector<Chord>> got = km.Chords(c.ch);
    if (c.chords.empty()) {
      EXPECT_FALSE(got.has_value()) << "U+" << std::hex << static_cast<uint32_t>(c.ch)
                                    << " should be unreachable";
    } else {
      ASSERT_TRUE(got.has_value()) << "U+" << std::hex << static_cast<uint32_t>(c.ch) << " unreachable";
      EXPECT_EQ(*got, c.chords) << "U+" << std::hex << static_cast<uint32_t>(c.ch);
    }
  }
}

// Nothing the virtual keyboard cannot send, and no modifier other than the ones allowed.
void ExpectCodesInRange(const Keymap& km, const std::vector<uint16_t>& allowed_mods) {
  for (const Keymap::Table* table : {&km.Direct(), &km.Dead()}) {
    for (const auto& [ch, chord] : *table) {
      EXPECT_LE(chord.key, 255) << "U+" << std::hex << static_cast<uint32_t>(ch);
      for (uint16_t m : chord.mods) {
        EXPECT_THAT(allowed_mods, ::testing::Contains(m)) << "U+" << std::hex << static_cast<uint32_t>(ch);
      }
    }
  }
}

TEST(BuildTest, Us) {
  Keymap km = FromNames("us");
  EXPECT_EQ(km.Source(), "names");
  EXPECT_EQ(km.Layout(), "English (US)");
  ExpectCases(km, {
                      {U'a', {K(KEY_A)}},
                      {U'A', {K(KEY_A, {KEY_LEFTSHIFT})}},
                      {U'!', {K(KEY_1, {KEY_LEFTSHIFT})}},
                      {U'~', {K(KEY_GRAVE, {KEY_LEFTSHIFT})}},
                      {U' ', {K(KEY_SPACE)}},
                      {U'\t', {K(KEY_TAB)}},
                      {U'\r', {K(KEY_ENTER)}},
                      {U'\n', {K(KEY_ENTER)}},
                      // The keypad's * needs no modifier, so it beats Shift+8 although its keycode is higher.
                      {U'*', {K(KEY_KPASTERISK)}},
                      // Lower keycode first within one combination: the main row's minus, not the keypad's.
                      {U'-', {K(KEY_MINUS)}},
                      {U'é', {}},
                      {U'中', {}},
                  });
  EXPECT_THAT(km.Dead(), IsEmpty());
  // The us layout's Level 3 key is the pc LVL3 key (evdev 84): right Alt stays Alt_R.
  ExpectCodesInRange(km, {KEY_LEFTSHIFT, 84});
}

TEST(BuildTest, GermanDeadKeysAndAltGr) {
  Keymap km = FromNames("de");
  EXPECT_EQ(km.Layout(), "German");
  ExpectCases(km, {
                      {U'z', {K(KEY_Y)}},
                      {U'y', {K(KEY_Z)}},
                      {U'ü', {K(KEY_LEFTBRACE)}},
                      {U'Ü', {K(KEY_LEFTBRACE, {KEY_LEFTSHIFT})}},
                      {U'ß', {K(KEY_MINUS)}},
                      {U'"', {K(KEY_2, {KEY_LEFTSHIFT})}},
                      // AltGr is the right Alt key, preferred over the LVL3 key that carries the same keysym.
                      {U'@', {K(KEY_Q, {KEY_RIGHTALT})}},
                      {U'€', {K(KEY_E, {KEY_RIGHTALT})}},
                      {U'{', {K(KEY_7, {KEY_RIGHTALT})}},
                      // Dead acute (key =, no modifier) then e; dead grave is the same key with Shift.
                      {U'é', {K(KEY_EQUAL), K(KEY_E)}},
                      {U'è', {K(KEY_EQUAL, {KEY_LEFTSHIFT}), K(KEY_E)}},
                      // Dead circumflex on the key left of 1.
                      {U'ê', {K(KEY_GRAVE), K(KEY_E)}},
                      {U'ŝ', {K(KEY_GRAVE), K(KEY_S)}},
                      // The circumflex exists only as a dead key: dead key, then the space bar.
                      {U'^', {K(KEY_GRAVE), K(KEY_SPACE)}},
                      {U'`', {K(KEY_EQUAL, {KEY_LEFTSHIFT}), K(KEY_SPACE)}},
                      // Decomposes into three code points: not a dead-key pair.
                      {U'ǘ', {}},
                  });
  EXPECT_EQ(km.Dead().at(0x0301), K(KEY_EQUAL));
  ExpectCodesInRange(km, {KEY_LEFTSHIFT, KEY_RIGHTALT});
}

TEST(BuildTest, French) {
  Keymap km = FromNames("fr");
  EXPECT_EQ(km.Layout(), "French");
  ExpectCases(km, {
                      {U'a', {K(KEY_Q)}},
                      {U'q', {K(KEY_A)}},
                      {U'1', {K(KEY_1, {KEY_LEFTSHIFT})}},
                      {U'é', {K(KEY_2)}},
                      {U'ê', {K(KEY_LEFTBRACE), K(KEY_E)}},
                      {U'ë', {K(KEY_LEFTBRACE, {KEY_LEFTSHIFT}), K(KEY_E)}},
                      // The 0 key's AltGr level has @, before the q key's (higher keycode).
                      {U'@', {K(KEY_0, {KEY_RIGHTALT})}},
                      {U'#', {K(KEY_3, {KEY_RIGHTALT})}},
                  });
  ExpectCodesInRange(km, {KEY_LEFTSHIFT, KEY_RIGHTALT});
}

TEST(BuildTest, SecondLayoutOfTwo) {
  Keymap first = FromNames("us,de", 0);
  Keymap second = FromNames("us,de", 1);
  EXPECT_EQ(first.Layout(), "English (US)");
  EXPECT_EQ(second.Layout(), "German");
  ExpectCases(first, {{U'z', {K(KEY_Z)}}, {U'ü', {}}, {U'@', {K(KEY_2, {KEY_LEFTSHIFT})}}});
  ExpectCases(second, {
                          {U'z', {K(KEY_Y)}},
                          {U'ü', {K(KEY_LEFTBRACE)}},
                          {U'@', {K(KEY_Q, {KEY_RIGHTALT})}},
                          {U'é', {K(KEY_EQUAL), K(KEY_E)}},
                      });
}

// No Level 3 or Mode_switch key, only a right Shift, and one key past evdev 255.
constexpr const char* kSmallKeymap = R"(xkb_keymap {
  xkb_keycodes "small" {
    minimum = 8;
    maximum = 300;
    <AD01> = 24;
    <RTRN> = 36;
    <AC01> = 38;
    <AC02> = 39;
    <AB01> = 52;
    <RTSH> = 62;
    <SPCE> = 65;
    <HIGH> = 300;
  };
  xkb_types "small" {
    type "ONE_LEVEL" { modifiers = none; map[none] = Level1; level_name[Level1] = "Any"; };
    type "TWO_LEVEL" { modifiers = Shift; map[Shift] = Level2;
                       level_name[Level1] = "Base"; level_name[Level2] = "Shift"; };
    type "FOUR_LEVEL" { modifiers = Shift+Mod5; map[Shift] = Level2; map[Mod5] = Level3;
                        map[Shift+Mod5] = Level4; level_name[Level1] = "Base"; level_name[Level2] = "Shift";
                        level_name[Level3] = "Alt Base"; level_name[Level4] = "Shift Alt"; };
  };
  xkb_compat "small" {
    interpret Shift_R { action = SetMods(modifiers = Shift); };
  };
  xkb_symbols "small" {
    name[Group1] = "Small";
    key <AD01> { type = "FOUR_LEVEL", [ q, Q, x, X ] };
    key <RTRN> { type = "ONE_LEVEL", [ Return ] };
    key <AC01> { type = "TWO_LEVEL", [ a, A ] };
    key <AC02> { type = "TWO_LEVEL", [ dead_acute, s ] };
    key <AB01> { type = "TWO_LEVEL", [ a, z ] };
    key <RTSH> { type = "ONE_LEVEL", [ Shift_R ] };
    key <SPCE> { type = "ONE_LEVEL", [ space ] };
    key <HIGH> { type = "TWO_LEVEL", [ b, B ] };
    modifier_map Shift { <RTSH> };
  };
};
)";

TEST(CompileTest, TextTheParserWouldCrashOnIsRefused) {
  ContextPtr ctx(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
  xkb_context_set_log_level(ctx.get(), XKB_LOG_LEVEL_CRITICAL);
  // A symbols body opening with a comma: xkbcommon 1.5 writes through a null pointer on it.
  const std::string small(kSmallKeymap);
  std::string crashing = small;
  crashing.replace(crashing.find("{ type = \"ONE_LEVEL\", [ Return ] }"), std::string("{ type").size(),
                   "{ /* */ ,\n type");
  EXPECT_FALSE(CompileKeymapText(ctx.get(), "xkb_keycodes{key<>{,[]"));
  EXPECT_FALSE(CompileKeymapText(ctx.get(), crashing));
  // A comma after a brace inside a string, a comment or past the text's end is no such thing.
  EXPECT_TRUE(CompileKeymapText(ctx.get(), small));
  std::string quoted = small;
  quoted.replace(quoted.find("\"Small\""), 7, "\"{,\"");
  EXPECT_TRUE(CompileKeymapText(ctx.get(), quoted));
  EXPECT_TRUE(CompileKeymapText(ctx.get(), "// {,\n# {,\n" + small));
  EXPECT_TRUE(CompileKeymapText(ctx.get(), small + std::string(1, '\0') + "{,"));
}

TEST(CompileTest, BraceThenCommaIsFoundOnlyOutsideStringsAndComments) {
  struct Case {
    const char* text;
    bool refused;
  };
  const Case cases[] = {
      {"{,", true},
      {"a { \t\r\n\f\v, b", true},
      {"{ /* note */ ,", true},
      {"{ # note\n ,", true},
      {"{ // note\n ,", true},
      {"{{,", true},
      {"\"x\" {,", true},
      {"/* {, */ { ,", true},
      {"/**/{/***/,", true},
      {"", false},
      {"{", false},
      {"{ a, b }", false},
      {"{ \"\",", false},
      {"\"{,\"", false},
      {"\"{,", false},
      {"/* {, */", false},
      {"/* {,", false},
      {"/*/ {, */", false},
      {"# {,", false},
      {"// {,\n", false},
      {"{ /* unterminated ,", false},
      {"{ # to the end ,", false},
      {"{ / ,", false},
      {"{ } ,", false},
      {", {", false},
  };
  for (const Case& c : cases) EXPECT_EQ(OpensWithComma(c.text), c.refused) << c.text;
}

TEST(CompileTest, KeycodesPastTheBoundAreFoundWhereAKeymapGivesThem) {
  struct Case {
    const char* text;
    bool refused;
  };
  const Case cases[] = {
      {"<ESC> = 9;", false},
      {"<ESC> = 4095;", false},
      {"<ESC> = 4096;", true},
      {"<LEFT>               = 1333333313;", true},
      {"<X>=0x1000;", true},
      {"<X> = 0XFFF;", false},
      {"<X> = 99999999999999999999999;", true},
      {"maximum = 708;", false},
      {"maximum = 70000;", true},
      {"MAXIMUM = 70000;", true},
      {"Minimum = 5000;", true},
      {"<X> /* note */ = # note\n 5000;", true},
      {"// <X> = 5000;\n", false},
      {"/* <X> = 5000; */", false},
      {"\"<X> = 5000;\"", false},
      {"keysym = 0x1008FF26;", false},
      {"indicator 1 = \"Caps Lock\"; <I> = 12;", false},
      {"alias <AC12> = <BKSL>;", false},
      {"<X> = 5000", true},
      {"<X> =", false},
      {"<X = 5000;", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DeclaresKeycodeBeyond(c.text, kMaxKeycode), c.refused) << c.text;
  }
}

TEST(CompileTest, AKeycodePastTheBoundIsRefusedWithoutCompiling) {
  // A whole keymap that compiles with a modest keycode, and the same one past the bound.
  ContextPtr ctx(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
  ASSERT_TRUE(ctx);
  const std::string keymap = [](const char* code) {
    return std::string("xkb_keymap { xkb_keycodes { minimum = 8; maximum = 4095; <A> = ") + code +
           "; }; xkb_types { include \"basic\" }; xkb_compat { include \"basic\" };"
           " xkb_symbols { key <A> { [ a ] }; }; };";
  }("38");
  EXPECT_TRUE(CompileKeymapText(ctx.get(), keymap));
  std::string past = keymap;
  past.replace(past.find("= 38;"), 5, "= 1333333313;");
  EXPECT_FALSE(CompileKeymapText(ctx.get(), past));
}

TEST(BuildTest, HandWrittenKeymap) {
  Keymap km = FromText(kSmallKeymap);
  EXPECT_EQ(km.Layout(), "Small");
  ExpectCases(km, {
                      // The first key for a wins (keycode 38 before 52).
                      {U'a', {K(KEY_A)}},
                      // Shift falls back to the right Shift, the only one there is.
                      {U'A', {K(KEY_A, {KEY_RIGHTSHIFT})}},
                      {U'z', {K(KEY_Z, {KEY_RIGHTSHIFT})}},
                      {U's', {K(KEY_S, {KEY_RIGHTSHIFT})}},
                      {U'q', {K(KEY_Q)}},
                      // Level 3 of the q key: no key switches to it, so no chord may claim it.
                      {U'x', {}},
                      {U'X', {}},
                      // Keycode 300 is evdev 292, beyond the virtual keyboard.
                      {U'b', {}},
                      {U'\n', {K(KEY_ENTER)}},
                      {U'á', {K(KEY_S), K(KEY_A)}},
                      {U'´', {K(KEY_S), K(KEY_SPACE)}},
                      {U'é', {}},
                  });
  ExpectCodesInRange(km, {KEY_RIGHTSHIFT});
}

TEST(SplitTest, Runs) {
  Keymap km = FromNames("us");
  Chord a = K(KEY_A), b = K(KEY_B), c = K(KEY_C), cap_a = K(KEY_A, {KEY_LEFTSHIFT});
  struct SplitCase {
    std::string text;
    std::vector<xkbmap::Run> runs;
  };
  std::vector<SplitCase> cases = {
      {"", {}},
      {"ab中c", {{"ab", {a, b}}, {"中", {}}, {"c", {c}}}},
      {"Ab", {{"Ab", {cap_a, b}}}},
      {"中é", {{"中é", {}}}},
      {"中a", {{"中", {}}, {"a", {a}}}},
      // Malformed bytes are unreachable and keep their own bytes; a cut-short sequence counts one
      // byte at a time.
      {"a\xff\xfe"
       "b",
       {{"a", {a}}, {"\xff\xfe", {}}, {"b", {b}}}},
      {"\xe4\xb8"
       "a",
       {{"\xe4\xb8", {}}, {"a", {a}}}},
      {"a\nb", {{"a\nb", {a, K(KEY_ENTER), b}}}},
  };
  for (const SplitCase& c : cases) {
    EXPECT_EQ(km.Split(c.text), c.runs) << c.text;
  }
}

}  // namespace
}  // namespace zorvik::input::xkbmap
