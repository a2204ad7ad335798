// Load against real display servers: the test compositor's seat, an Xvfb with setxkbmap, and
// xkbcommon's configured default; the fall-through between them through the fetch seams.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <wayland-client.h>

#include <optional>
#include <string>

#include "src/base/env.h"
#include "src/input/xkbmap/fetch.h"
#include "testing/child_process.h"
#include "testing/wl_test_compositor/fixture.h"

// x11_lock_group.c: xcb's XKB header is C only.
extern "C" int xkbmap_test_lock_group(const char* display, uint8_t group);

namespace zorvik::input::xkbmap {
namespace {

// Sets or unsets a variable for the life of the object, restoring the old value afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value)
      : name_(std::move(name)), old_(env::Lookup(name_)) {
    Put(value);
  }
  ~ScopedEnv() { Put(old_); }

 private:
  void Put(const std::optional<std::string>& v) {
    if (v) {
      env::Set(name_, *v);
    } else {
      env::Unset(name_);
    }
  }
  std::string name_;
  std::optional<std::string> old_;
};

// Every variable Load or the libraries under it read, cleared so the host's session plays no part.
class LoadEnv {
 public:
  LoadEnv(std::optional<std::string> wayland, std::optional<std::string> display,
          std::optional<std::string> runtime = std::nullopt)
      : wayland_("WAYLAND_DISPLAY", std::move(wayland)),
        display_("DISPLAY", std::move(display)),
        runtime_("XDG_RUNTIME_DIR", std::move(runtime)),
        socket_("WAYLAND_SOCKET", std::nullopt),
        rules_("XKB_DEFAULT_RULES", std::nullopt),
        layout_("XKB_DEFAULT_LAYOUT", std::nullopt) {}

 private:
  ScopedEnv wayland_, display_, runtime_, socket_, rules_, layout_;
};

std::unique_ptr<testing::WlTestCompositor> StartCompositor(const std::string& mode,
                                                           const std::string& layout) {
  std::string err;
  auto wl = testing::WlTestCompositor::Start({.mode = mode, .layout = layout, .globals = {}}, &err);
  EXPECT_TRUE(wl) << err;
  return wl;
}

TEST(LoadTest, TakesTheCompositorsKeymap) {
  auto wl = StartCompositor("keyboard", "fr");
  ASSERT_TRUE(wl);
  LoadEnv e(wl->socket(), std::nullopt, wl->runtime_dir().string());
  Result<Keymap> km = Load();
  ASSERT_TRUE(km) << km.error().Text();
  EXPECT_EQ(km->Source(), "wayland");
  EXPECT_EQ(km->Layout(), "French");
  EXPECT_EQ(km->Chords(U'a'), (std::vector<Chord>{{KEY_Q, {}}}));
}

// No seat, a seat without a keyboard, a keyboard without a keymap, and a keymap whose announced
// size is larger than its file (reading it whole would die of SIGBUS): each gives no text, and
// Load falls through to the default layout.
TEST(LoadTest, FallsThroughWhenTheCompositorHasNoKeymap) {
  for (const char* mode : {"no-seat", "no-keyboard", "no-keymap", "bad-size"}) {
    SCOPED_TRACE(mode);
    auto wl = StartCompositor(mode, "fr");
    ASSERT_TRUE(wl);
    LoadEnv e(wl->socket(), std::nullopt, wl->runtime_dir().string());
    EXPECT_EQ(FetchWaylandKeymap(), std::nullopt);
    ScopedEnv layout("XKB_DEFAULT_LAYOUT", "de");
    Result<Keymap> km = Load();
    ASSERT_TRUE(km) << km.error().Text();
    EXPECT_EQ(km->Source(), "names");
    EXPECT_EQ(km->Layout(), "German");
  }
}

TEST(LoadTest, NoCompositorListening) {
  testing::TempDir runtime;
  LoadEnv e("wl-nobody-here", std::nullopt, runtime.path().string());
  EXPECT_EQ(FetchWaylandKeymap(), std::nullopt);
  Result<Keymap> km = Load();
  ASSERT_TRUE(km) << km.error().Text();
  EXPECT_EQ(km->Source(), "names");
}

void LockGroup(const std::string& display, uint8_t group) {
  ASSERT_EQ(xkbmap_test_lock_group(display.c_str(), group), 0);
}

TEST(LoadTest, TakesTheXServersKeymapAndGroup) {
  std::string why;
  auto x = testing::XvfbServer::Start(&why);
  ASSERT_TRUE(x) << why;
  testing::ChildOptions setxkbmap;
  setxkbmap.argv = {"setxkbmap", "-display", x->display(), "-layout", "us,de"};
  testing::ChildResult r = testing::RunChild(setxkbmap);
  ASSERT_EQ(r.exit_code, 0) << r.err;

  LoadEnv e(std::nullopt, x->display());
  Result<Keymap> first = Load();
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Source(), "x11");
  EXPECT_EQ(first->Layout(), "English (US)");
  EXPECT_EQ(first->Chords(U'z'), (std::vector<Chord>{{KEY_Z, {}}}));
  EXPECT_EQ(first->Chords(U'ü'), std::nullopt);

  LockGroup(x->display(), 1);
  Result<Keymap> second = Load();
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->Source(), "x11");
  EXPECT_EQ(second->Layout(), "German");
  EXPECT_EQ(second->Chords(U'z'), (std::vector<Chord>{{KEY_Y, {}}}));
  EXPECT_EQ(second->Chords(U'ü'), (std::vector<Chord>{{KEY_LEFTBRACE, {}}}));

  // A Wayland display that does not answer falls through to the X server.
  testing::TempDir runtime;
  LoadEnv both("wl-nobody-here", x->display(), runtime.path().string());
  Result<Keymap> via_x = Load();
  ASSERT_TRUE(via_x) << via_x.error().Text();
  EXPECT_EQ(via_x->Source(), "x11");
}

TEST(LoadTest, NoXServerFallsThroughToTheDefault) {
  LoadEnv e(std::nullopt, ":254");  // nothing listens there
  ScopedEnv layout("XKB_DEFAULT_LAYOUT", "fr");
  Result<Keymap> km = Load();
  ASSERT_TRUE(km) << km.error().Text();
  EXPECT_EQ(km->Source(), "names");
  EXPECT_EQ(km->Layout(), "French");
}

TEST(LoadTest, NothingCompiles) {
  LoadEnv e(std::nullopt, std::nullopt);
  ScopedEnv rules("XKB_DEFAULT_RULES", "zorvik-no-such-rules");
  Result<Keymap> km = Load();
  ASSERT_FALSE(km);
  EXPECT_EQ(km.error().Text(), "xkbmap: no display server answered and no default layout compiled");
}

// With no readable xkb data directory at all xkbcommon refuses to make a context.
TEST(LoadTest, NoContext) {
  testing::TempDir home;
  LoadEnv e(std::nullopt, std::nullopt);
  ScopedEnv root("XKB_CONFIG_ROOT", (home.path() / "none").string());
  ScopedEnv extra("XKB_CONFIG_EXTRA_PATH", (home.path() / "none").string());
  ScopedEnv h("HOME", home.path().string());
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  Result<Keymap> km = Load();
  ASSERT_FALSE(km);
  EXPECT_EQ(km.error().Text(), "xkbmap: cannot create an xkb context");
}

// Globals the compositor advertises by name only are visible to clients, and do not disturb the
// seat.
TEST(LoadTest, CompositorAdvertisesNamedGlobals) {
  std::string err;
  auto wl = testing::WlTestCompositor::Start(
      {.mode = "keyboard", .layout = "us", .globals = {"zwp_virtual_keyboard_manager_v1", "ext_test_v1"}},
      &err);
  ASSERT_TRUE(wl) << err;
  LoadEnv e(wl->socket(), std::nullopt, wl->runtime_dir().string());
  wl_display* display = wl_display_connect(nullptr);
  ASSERT_NE(display, nullptr);
  std::vector<std::string> names;
  static const wl_registry_listener listener = {
      .global = [](void* data, wl_registry*, uint32_t, const char* iface,
                   uint32_t) { static_cast<std::vector<std::string>*>(data)->push_back(iface); },
      .global_remove = [](void*, wl_registry*, uint32_t) {},
  };
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &listener, &names);
  ASSERT_GE(wl_display_roundtrip(display), 0);
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  EXPECT_EQ(names, (std::vector<std::string>{"wl_seat", "zwp_virtual_keyboard_manager_v1", "ext_test_v1"}));
  std::optional<std::string> text = FetchWaylandKeymap();
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("xkb_keymap"), std::string::npos);
}

// Which fetch Load asks, by environment, and what it settles on.
TEST(LoadTest, FallThroughOrder) {
  struct Case {
    std::optional<std::string> wayland, display;
    std::optional<std::string> wayland_text;  // what the Wayland fetch returns
    bool x11_answers;
    bool want_wayland_called, want_x11_called;
    std::string want_source;
  };
  const std::string us_text = [] {
    ContextPtr ctx(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
    xkb_rule_names names{.rules = "evdev", .model = "pc105", .layout = "us", .variant = "", .options = ""};
    KeymapPtr km(xkb_keymap_new_from_names(ctx.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
    char* s = xkb_keymap_get_as_string(km.get(), XKB_KEYMAP_FORMAT_TEXT_V1);
    std::string t = s;
    free(s);
    return t;
  }();
  std::vector<Case> cases = {
      {"wl-0", ":9", us_text, true, true, false, "wayland"},
      {"wl-0", ":9", std::nullopt, true, true, true, "x11"},
      {"wl-0", ":9", "xkb_keymap { this does not compile", true, true, true, "x11"},
      {"wl-0", ":9", std::nullopt, false, true, true, "names"},
      {"", ":9", us_text, true, false, true, "x11"},
      {std::nullopt, "", us_text, true, false, false, "names"},
      {"wl-0", std::nullopt, std::nullopt, true, true, false, "names"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    LoadEnv e(c.wayland, c.display);
    bool wayland_called = false, x11_called = false;
    Fetchers f{
        .wayland =
            [&] {
              wayland_called = true;
              return c.wayland_text;
            },
        .x11 =
            [&](xkb_context* ctx) {
              x11_called = true;
              X11Keymap out;
              if (!c.x11_answers) return out;
              xkb_rule_names names{
                  .rules = "evdev", .model = "pc105", .layout = "us,de", .variant = "", .options = ""};
              out.keymap.reset(xkb_keymap_new_from_names(ctx, &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
              out.group = 1;
              return out;
            },
    };
    Result<Keymap> km = LoadWith(f);
    ASSERT_TRUE(km) << km.error().Text();
    EXPECT_EQ(wayland_called, c.want_wayland_called);
    EXPECT_EQ(x11_called, c.want_x11_called);
    EXPECT_EQ(km->Source(), c.want_source);
    // The X server's reported group is the layout the chords come from.
    if (c.want_source == "x11") {
      EXPECT_EQ(km->Layout(), "German");
    }
  }
}

}  // namespace
}  // namespace zorvik::input::xkbmap
