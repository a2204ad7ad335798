// The keyboard-map context on real keymaps compiled by xkbcommon from xkb-data's names, with
// libx11-data's compose tables: key names, typed text, modifiers, dead keys and the Compose key,
// keymaps loaded from a descriptor, and the compose table fallback.
#include "teglo/app/xkb/xkb.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <cstring>
#include <string>
#include <vector>

#include "teglo/base/log.h"

namespace teglo::app::xkb {
namespace {

namespace key = io::key;
using Strings = std::vector<std::string>;

// Evdev key codes; XKB's are 8 more.
constexpr uint32_t Kc(uint32_t evdev) { return evdev + 8; }
// XKB key codes of the named keys, each being the evdev code plus 8. kA is 30 + 8 = 38, and kTab
// is 15 + 8 = 23, the <TAB> code that the hand-written keymap in BackTabKeyReadsAsShiftTab
// declares.
constexpr uint32_t kA = Kc(30), kC = Kc(46), kE = Kc(18), kY = Kc(21), kTab = Kc(15), kEsc = Kc(1),
                   kBackspace = Kc(14), kEnter = Kc(28), kDelete = Kc(111), kKp5 = Kc(76), kKp9 = Kc(73),
                   kApostrophe = Kc(40), kEqual = Kc(13), kRightAlt = Kc(100), kSpace = Kc(57), kInsert = Kc(110),
                   kCapsLock = Kc(58);

// Shorthands that keep the key sequences of the table rows short.
constexpr key::State P = key::State::kPress;
constexpr key::State R = key::State::kRelease;

// Renders one event as a comparable line: "key <name> <state>" with the modifiers appended only
// when any are set, or "edit <text>". Any other event kind becomes "other", so it shows up in a
// comparison instead of vanishing.
std::string Str(const io::event::Event& e) {
  if (const auto* k = std::get_if<key::Event>(&e)) {
    std::string s = fmt::format("key {} {}", k->Name, key::String(k->State));
    if (k->Modifiers != key::Modifiers{}) s += " " + key::String(k->Modifiers);
    return s;
  }
  if (const auto* x = std::get_if<key::EditEvent>(&e)) return "edit " + x->Text;
  return "other";
}

// Layout, variant and options of the rule names. The helpers below fix rules and model to evdev
// and pc105.
struct Keymap {
  const char* layout;
  const char* variant = "";
  const char* options = "";
};

// Compiles the keymap from names and hands it to the context with a new state.
void SetNames(Context& c, const Keymap& km) {
  xkb_rule_names names{"evdev", "pc105", km.layout, km.variant, km.options};
  xkb_keymap* keymap = xkb_keymap_new_from_names(c.Ctx(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  ASSERT_NE(keymap, nullptr) << km.layout;
  // The context takes ownership of both the keymap and the new state, so neither is released here.
  c.SetKeymap(keymap, xkb_state_new(keymap));
}

// The keymap of names as text, the way a compositor sends it (with a terminating zero).
std::string KeymapText(const Keymap& km) {
  // A separate library context, so the text does not depend on any context under test. Both the
  // context and the keymap are released before returning.
  xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  xkb_rule_names names{"evdev", "pc105", km.layout, km.variant, km.options};
  xkb_keymap* keymap = xkb_keymap_new_from_names(ctx, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  char* s = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
  // strlen + 1 keeps the terminating zero, which LoadKeymap expects as the last of the bytes it is
  // given.
  std::string text(s, std::strlen(s) + 1);
  free(s);
  xkb_keymap_unref(keymap);
  xkb_context_unref(ctx);
  return text;
}

// A memfd holding bytes, grown to file_size when that is larger.
int Memfd(const std::string& bytes, off_t file_size = 0) {
  int fd = memfd_create("keymap", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // ftruncate only grows the file here. With file_size 0 the file is exactly as long as bytes, and
  // LoadKeymap's size checks compare against that length.
  if (file_size > 0) {
    EXPECT_EQ(ftruncate(fd, file_size), 0);
  }
  return fd;
}

// One bit per named modifier, at that modifier's index in a keymap compiled from the library's
// default rule names. An empty list gives 0, which is how a row holds nothing down or locked.
uint32_t ModMask(Context& c, const Strings& mods) {
  uint32_t m = 0;
  xkb_keymap* km = xkb_keymap_new_from_names(c.Ctx(), nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS);
  for (const std::string& name : mods) m |= 1u << xkb_keymap_mod_get_index(km, name.c_str());
  xkb_keymap_unref(km);
  return m;
}

// A context in the "C" locale with the keymap of text (ending in its zero byte), loaded from a
// descriptor as a compositor hands it over.
std::unique_ptr<Context> WithKeymapText(const std::string& text) {
  auto c = Context::New("C");
  EXPECT_TRUE(c.has_value());
  const int fd = Memfd(text);
  // The format value 1 is passed although LoadKeymap does not consult it. The size includes the
  // terminating zero.
  Status s = (*c)->LoadKeymap(1, fd, static_cast<int64_t>(text.size()));
  EXPECT_TRUE(s.has_value()) << s.error().Text();
  // LoadKeymap neither closes nor keeps fd, so it is closed here once the load is done.
  close(fd);
  return std::move(*c);
}

// Feeds each key in order to one context and flattens every returned event into a Str line. A
// row's expectation therefore covers the whole sequence, and keys that yield nothing simply add no
// lines.
Strings Press(Context& c, const std::vector<std::pair<uint32_t, key::State>>& keys) {
  Strings got;
  for (auto [code, state] : keys) {
    for (const io::event::Event& e : c.DispatchKey(code, state)) got.push_back(Str(e));
  }
  return got;
}

// Each row names a keymap, a locale for the compose table, modifiers held down and locked (passed
// through UpdateMask), then the keys and the event lines they must give.
TEST(XkbTest, KeysTable) {
  struct Row {
    std::string name;
    Keymap keymap;
    std::string locale;
    Strings depressed;  // modifiers held
    // Modifiers locked, such as Mod2 in the num-lock row.
    Strings locked;
    std::vector<std::pair<uint32_t, key::State>> keys;
    Strings want;
  };
  // compose:ralt makes right Alt the Compose key. Dead keys and Compose give no events of their
  // own: in "dead acute twice" the first tap gives nothing and the second press gives only the
  // accent's text. During a sequence, named keys still report key events ("key ' Press"). Tab
  // after Compose reports its key with no text, and the following "a" types normally.
  const Keymap us{"us"}, intl{"us", "intl"}, de{"de"}, compose{"us", "", "compose:ralt"};
  // Control, Alt and Super suppress the text while Mod5 keeps it. Insert, Caps Lock and keypad 5
  // without num lock give no events at all.
  const Row rows[] = {
      {"a press and release", us, "C", {}, {}, {{kA, P}, {kA, R}}, {"key A Press", "edit a", "key A Release"}},
      {"shift", us, "C", {"Shift"}, {}, {{kA, P}}, {"key A Press Shift", "edit A"}},
      {"ctrl+c gives no text", us, "C", {"Control"}, {}, {{kC, P}}, {"key C Press Ctrl"}},
      {"alt gives no text", us, "C", {"Mod1"}, {}, {{kA, P}}, {"key A Press Alt"}},
      {"super gives no text", us, "C", {"Mod4"}, {}, {{kA, P}}, {"key A Press Super"}},
      {"mod5 keeps the text", us, "C", {"Mod5"}, {}, {{kA, P}}, {"key A Press", "edit a"}},
      {"shift+tab", us, "C", {"Shift"}, {}, {{kTab, P}}, {"key Tab Press Shift"}},
      {"control characters give no text",
       us,
       "C",
       {},
       {},
       {{kEsc, P}, {kBackspace, P}, {kEnter, P}, {kDelete, P}, {kTab, P}},
       {"key ⎋ Press", "key ⌫ Press", "key ⏎ Press", "key ⌦ Press", "key Tab Press"}},
      {"space", us, "C", {}, {}, {{kSpace, P}}, {"key Space Press", "edit  "}},
      {"unnamed keys", us, "C", {}, {}, {{kInsert, P}, {kCapsLock, P}}, {}},
      {"keypad with num lock", us, "C", {}, {"Mod2"}, {{kKp5, P}}, {"key 5 Press", "edit 5"}},
      {"keypad without num lock", us, "C", {}, {}, {{kKp5, P}, {kKp9, P}}, {"key ⇱ Press"}},
      {"german z", de, "de_DE.UTF-8", {}, {}, {{kY, P}}, {"key Z Press", "edit z"}},
      // Dead keys and the Compose key, tapped as people type them.
      {"dead acute then e",
       intl,
       "en_US.UTF-8",
       {},
       {},
       {{kApostrophe, P}, {kApostrophe, R}, {kE, P}, {kE, R}},
       {"key E Press", "edit é", "key E Release"}},
      {"german dead acute then e",
       de,
       "de_DE.UTF-8",
       {},
       {},
       {{kEqual, P}, {kEqual, R}, {kE, P}, {kE, R}},
       {"key E Press", "edit é", "key E Release"}},
      {"compose ' e",
       compose,
       "en_US.UTF-8",
       {},
       {},
       {{kRightAlt, P}, {kRightAlt, R}, {kApostrophe, P}, {kApostrophe, R}, {kE, P}, {kE, R}},
       {"key ' Press", "key ' Release", "key E Press", "edit é", "key E Release"}},
      {"dead acute twice types the accent",
       intl,
       "en_US.UTF-8",
       {},
       {},
       {{kApostrophe, P}, {kApostrophe, R}, {kApostrophe, P}},
       {"edit ´"}},
      {"a sequence that does not exist is dropped whole",
       compose,
       "en_US.UTF-8",
       {},
       {},
       {{kRightAlt, P}, {kRightAlt, R}, {kTab, P}, {kA, P}},
       {"key Tab Press", "key A Press", "edit a"}},
  };
  // Each row gets a fresh context in its own locale, so compose state and modifiers never carry
  // over to the next row.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto c = Context::New(r.locale);
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    SetNames(**c, r.keymap);
    (*c)->UpdateMask(ModMask(**c, r.depressed), 0, ModMask(**c, r.locked), 0, 0, 0);
    EXPECT_EQ(Press(**c, r.keys), r.want);
  }
}

// Without a keymap every query answers empty and UpdateMask is accepted. The releases may then run
// any number of times and in any order, including DestroyKeymapState after Destroy.
TEST(XkbTest, NothingWithoutAKeymap) {
  auto c = Context::New("C");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(Press(**c, {{kA, P}, {kA, R}}), Strings{});
  EXPECT_EQ((*c)->Modifiers(), key::Modifiers{});
  EXPECT_FALSE((*c)->IsRepeatKey(kA));
  (*c)->UpdateMask(1, 0, 0, 0, 0, 0);
  // Releases may be repeated.
  (*c)->Destroy();
  (*c)->Destroy();
  (*c)->DestroyKeymapState();
}

TEST(XkbTest, ModifiersAndRepeat) {
  auto c = Context::New("C");
  ASSERT_TRUE(c.has_value());
  SetNames(**c, {"us"});
  // The us keymap makes letters repeat and modifier keys not repeat.
  EXPECT_TRUE((*c)->IsRepeatKey(kA));
  EXPECT_FALSE((*c)->IsRepeatKey(Kc(42)));  // Shift
  (*c)->UpdateMask(ModMask(**c, {"Control", "Shift", "Mod1", "Mod4", "Mod5"}), 0, 0, 0, 0, 0);
  EXPECT_EQ((*c)->Modifiers(),
            key::Modifiers::kCtrl | key::Modifiers::kShift | key::Modifiers::kAlt | key::Modifiers::kSuper);
}

// Each row loads over a German keymap. Success shows as the key at kY typing y, as with us,
// instead of z, as with de; failure shows as no keymap at all.
TEST(XkbTest, LoadKeymapFromADescriptor) {
  const std::string us = KeymapText({"us"});
  const std::string garbage = std::string("xkb_keymap { this is no keymap") + '\0';
  struct Row {
    std::string name;
    std::string bytes;
    off_t file_size;
    int64_t size;
    std::string error;  // empty: loads
  };
  // n counts the terminating zero.
  const int64_t n = static_cast<int64_t>(us.size());
  // Error texts give the size asked for and the file's size. With the us text of n bytes, size n +
  // 4096 lies beyond the file. A 17 MiB file with size 17 << 20 = 17825792 fits the file but
  // exceeds kMaxKeymapSize, 16 << 20 = 16777216.
  const Row rows[] = {
      {"the compositor's keymap", us, 0, n, ""},
      {"size 0", us, 0, 0, "newXKB: keymap size 0 invalid for a file of " + std::to_string(n) + " bytes"},
      {"beyond the file", us, 0, n + 4096,
       fmt::format("newXKB: keymap size {} invalid for a file of {} bytes", n + 4096, n)},
      {"above 16 MiB", us, (17 << 20), (17 << 20),
       fmt::format("newXKB: keymap size {} invalid for a file of {} bytes", 17 << 20, 17 << 20)},
      {"not a keymap", garbage, 0, static_cast<int64_t>(garbage.size()), "newXKB: xkb_keymap_new_from_buffer failed"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto c = Context::New("C");
    ASSERT_TRUE(c.has_value());
    // A failed load leaves no keymap, even where one was loaded before.
    SetNames(**c, {"de"});
    const int fd = Memfd(r.bytes, r.file_size);
    Status s = (*c)->LoadKeymap(1, fd, r.size);
    // The descriptor stays open: the caller closes it.
    EXPECT_EQ(fcntl(fd, F_GETFD) >= 0, true);
    close(fd);
    if (r.error.empty()) {
      ASSERT_TRUE(s.has_value()) << s.error().Text();
      EXPECT_EQ(Press(**c, {{kY, P}}), (Strings{"key Y Press", "edit y"}));  // us, not de
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().Text(), r.error);
      EXPECT_FALSE((*c)->HasKeymap());
      // With no keymap left, the key press yields no events.
      EXPECT_EQ(Press(**c, {{kY, P}}), Strings{});
    }
  }
}

// A keymap whose Tab gives ISO_Left_Tab without Shift held still reports Tab with Shift, the same
// line as the shift+tab row of the table.
TEST(XkbTest, BackTabKeyReadsAsShiftTab) {
  // A keymap whose Tab key sends ISO_Left_Tab on its own.
  const std::string text = std::string(R"(xkb_keymap {
  xkb_keycodes { minimum = 8; maximum = 255; <TAB> = 23; };
  xkb_types { include "complete" };
  xkb_compat { include "complete" };
  xkb_symbols { key <TAB> { [ ISO_Left_Tab ] }; };
};)") + '\0';
  std::unique_ptr<Context> c = WithKeymapText(text);
  EXPECT_EQ(Press(*c, {{kTab, P}}), Strings{"key Tab Press Shift"});
}

// The keymap's codes 10 to 13 are Kc(2) to Kc(5) in the presses below.
TEST(XkbTest, TextLongerThanTheBufferIsReadWhole) {
  // A keymap whose keys type one, two, three and four bytes of UTF-8.
  const std::string text = std::string(R"(xkb_keymap {
  xkb_keycodes { minimum = 8; maximum = 255; <AE01> = 10; <AE02> = 11; <AE03> = 12; <AE04> = 13; };
  xkb_types { include "complete" };
  xkb_compat { include "complete" };
  xkb_symbols {
    key <AE01> { [ x ] }; key <AE02> { [ eacute ] }; key <AE03> { [ EuroSign ] }; key <AE04> { [ U1F600 ] };
  };
};)") + '\0';
  std::unique_ptr<Context> c = WithKeymapText(text);
  EXPECT_EQ(Press(*c, {{Kc(2), P}}), (Strings{"key X Press", "edit x"}));
  // One byte of text plus its terminating zero: 1 + 1 = 2.
  EXPECT_EQ(c->BufferSize(), 2u);
  // é, € and 😀 take 2, 3 and 4 bytes. These keys give only edit events, with no key event.
  EXPECT_EQ(Press(*c, {{Kc(3), P}, {Kc(4), P}, {Kc(5), P}, {Kc(3), P}}),
            (Strings{"edit é", "edit €", "edit 😀", "edit é"}));
  // The longest text, 4 bytes, plus its zero gives 5, and the second é fits without growing the
  // buffer.
  EXPECT_EQ(c->BufferSize(), 5u);

  // A composed text is read through the same buffer, grown from its first byte.
  auto d = Context::New("en_US.UTF-8");
  ASSERT_TRUE(d.has_value());
  SetNames(**d, {"us", "intl"});
  EXPECT_EQ(Press(**d, {{kApostrophe, P}, {kE, P}}), (Strings{"key E Press", "edit é"}));
  // The composed é is 2 bytes, so the new context's buffer grows to 2 + 1 = 3.
  EXPECT_EQ((*d)->BufferSize(), 3u);
}

TEST(XkbTest, ALocaleWithoutComposeTableFallsBackWithOneWarning) {
  Strings lines;
  // The sink writes into a local vector, so it is removed right after New. That way the sink
  // catches only New's lines and never outlives the vector.
  SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
  auto c = Context::New("xx_YY.UTF-8");
  SetLogSink(nullptr);
  ASSERT_TRUE(c.has_value());
  // A compose table is still present, because the "C" table is loaded in place of the missing one.
  EXPECT_TRUE((*c)->HasCompose());
  EXPECT_EQ(lines, Strings{"xkb: no compose table for the locale \"xx_YY.UTF-8\"; using the \"C\" table"});
  SetNames(**c, {"us"});
  EXPECT_EQ(Press(**c, {{kA, P}}), (Strings{"key A Press", "edit a"}));
  // Known locales open quietly.
  for (const char* loc : {"en_US.UTF-8", "de_DE.UTF-8", "C"}) {
    // Each locale is checked with a fresh list, so one locale's lines cannot hide another's.
    lines.clear();
    SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
    auto k = Context::New(loc);
    SetLogSink(nullptr);
    ASSERT_TRUE(k.has_value());
    EXPECT_TRUE((*k)->HasCompose()) << loc;
    EXPECT_EQ(lines, Strings{}) << loc;
  }
}

// Both cases of a letter give the same upper-case name: 0x61 and 0x41 both read "A". The nullopt
// rows are keysyms with no toolkit name.
TEST(XkbTest, ConvertKeysymTable) {
  struct Row {
    uint32_t sym;
    std::optional<std::string_view> want;
  };
  const Row rows[] = {
      {0x61, "A"},         {0x7a, "Z"},        {0x41, "A"},        {0x31, "1"},        {0x21, "!"},
      {0x7e, "~"},         {0x20, "Space"},    {0xffb5, "5"},      {0xff9d, "⇱"},      {0xff9a, std::nullopt},
      {0xff9b, std::nullopt}, {0xff9e, std::nullopt}, {0xffac, std::nullopt}, {0xff63, std::nullopt},
      {0xffe5, std::nullopt}, {0xffe7, std::nullopt}, {0xfe20, "Tab"}, {0xff8d, "⌤"},   {0xffc9, "F12"},
      {0xff94, "F4"},      {0xffaa, "*"},      {0xffbd, "="},      {0xffec, "Super"},  {0xe9, std::nullopt},
  };
  // std::hex prints a failing keysym in the same base as the table.
  for (const Row& r : rows) EXPECT_EQ(ConvertKeysym(r.sym), r.want) << std::hex << r.sym;
}

}  // namespace
}  // namespace teglo::app::xkb
