#include "teglo/app/wayland/display.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"
#include "testing/wl_test_compositor/fixture.h"
#include "testing/wl_test_compositor/server.h"

namespace teglo::app::wayland {
namespace {

using zorvik::testing::TempDir;
using zorvik::testing::WestonServer;
using zorvik::testing::WriteFile;

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::unique_ptr<WestonServer> StartWeston(zorvik::testing::WestonOptions opts = {}) {
  std::string error;
  auto w = WestonServer::Start(opts, &error);
  EXPECT_NE(w, nullptr) << error;
  return w;
}

TEST(WaylandDisplayTest, BindsEachGlobalAtItsOwnVersionAndOpensWithoutASeat) {
  zorvik::testing::WestonOptions opts;
  opts.scale = 2;
  auto weston = StartWeston(opts);
  ASSERT_NE(weston, nullptr);
  ScopedEnv env("WAYLAND_DISPLAY", weston->socket_path());
  auto d = Display::New();
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  Display& disp = **d;
  // weston 10 announces wl_compositor 5, wl_shm 1, wl_output 4, xdg_wm_base 4 and the data device
  // manager 3, and neither activation nor the decoration manager; headless has no seat.
  EXPECT_EQ(disp.BoundVersions(), (std::map<std::string, uint32_t>{{"wl_compositor", kCompositorVersion},
                                                                   {"wl_data_device_manager", kDataDeviceManagerVersion},
                                                                   {"wl_output", kOutputVersion},
                                                                   {"wl_shm", kShmVersion},
                                                                   {"xdg_wm_base", kWmBaseVersion}}));
  EXPECT_EQ(disp.seat(), nullptr);
  EXPECT_NE(disp.keyboard(), nullptr);
  // The second round trip delivered the output's scale.
  ASSERT_EQ(disp.outputs().size(), 1u);
  EXPECT_EQ(disp.outputs().begin()->second.scale, 2);
  disp.Destroy();
  EXPECT_EQ(disp.display(), nullptr);
  disp.Destroy();  // repeatable
  disp.Wakeup();   // after the teardown: harmless
}

// Against the test compositor: a second seat is ignored, and a removed seat or output goes from
// the display (the step that brings the removal dispatches it).
TEST(WaylandDisplayTest, SecondSeatIgnoredAndRemovalsFollowed) {
  TempDir dir;
  zorvik::testing::wl::ServerOptions opts;
  opts.desktop = true;
  opts.second_seat = true;
  opts.output_scales = {1, 2};
  std::string error;
  const std::string socket = (dir / "wl-display").string();
  auto server = zorvik::testing::wl::Server::Create(opts, socket, &error);
  ASSERT_NE(server, nullptr) << error;
  server->StartThread();
  ScopedEnv env("WAYLAND_DISPLAY", socket);
  auto d = Display::New();
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  Display& disp = **d;
  auto seat_binds = [&] {
    auto b = server->Binds();
    return std::ranges::count(b, std::string("wl_seat"), &zorvik::testing::wl::Server::Bind::interface);
  };
  EXPECT_EQ(seat_binds(), 1);
  ASSERT_NE(disp.seat(), nullptr);
  EXPECT_EQ(disp.outputs().size(), 2u);
  // The ignored seat going away changes nothing; the bound one going away drops it.
  server->RemoveSeat(1);
  disp.Wakeup();
  ASSERT_TRUE(disp.Dispatch().has_value());
  EXPECT_NE(disp.seat(), nullptr);
  server->RemoveSeat(0);
  server->RemoveOutput(1);
  for (int i = 0; i < 100 && (disp.seat() != nullptr || disp.outputs().size() != 1); ++i) {
    disp.Wakeup();
    ASSERT_TRUE(disp.Dispatch().has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(disp.seat(), nullptr);
  ASSERT_EQ(disp.outputs().size(), 1u);
  EXPECT_EQ(disp.outputs().begin()->second.scale, 1);
}

TEST(WaylandDisplayTest, NoCompositorIsAConnectError) {
  TempDir dir;
  ScopedEnv env("WAYLAND_DISPLAY", (dir / "no-such-socket").string());
  auto d = Display::New();
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(d.error().Text().starts_with("wayland: wl_display_connect failed: ")) << d.error().Text();
}

TEST(WaylandDisplayTest, ManyWakeupsAreDrainedByOneStep) {
  auto weston = StartWeston();
  ASSERT_NE(weston, nullptr);
  ScopedEnv env("WAYLAND_DISPLAY", weston->socket_path());
  auto d = Display::New();
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  Display& disp = **d;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 250; ++i) disp.Wakeup();
      });
    }
  }
  ASSERT_TRUE(disp.Dispatch().has_value());
  // Nothing is left pending: the next step blocks until a new wake-up. (Were wake-ups left, it
  // would return at once; a slow start of the thread can only hide that, never fail the test.)
  std::atomic<bool> returned = false;
  Status second;
  std::jthread step([&] {
    second = disp.Dispatch();
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(returned.load());
  disp.Wakeup();
  step.join();
  EXPECT_TRUE(returned.load());
  EXPECT_TRUE(second.has_value());
}

TEST(WaylandDisplayTest, TheCompositorGoingAwayEndsTheStep) {
  auto weston = StartWeston();
  ASSERT_NE(weston, nullptr);
  ScopedEnv env("WAYLAND_DISPLAY", weston->socket_path());
  auto d = Display::New();
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  weston->Stop();
  Status st;
  // Steps until the hang-up is seen (a last event may still come first).
  for (int i = 0; i < 10 && st.has_value(); ++i) st = (*d)->Dispatch();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "wayland: display file descriptor gone");
}

TEST(WaylandUIScaleTest, ParsesAPositiveFiniteFactorElseOne) {
  struct Case {
    const char* out;
    float want;
  } cases[] = {
      {"1.25\n", 1.25f}, {"  2 \n", 2}, {"3.5", 3.5f}, {"1", 1},     {"0", 1},    {"0.0\n", 1},
      {"-1.5", 1},       {"nan", 1},    {"inf", 1},    {"-inf", 1},  {"abc", 1},  {"", 1},
      {"1.5x", 1},       {"1e-50", 1},  {"0.5", 0.5f},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseUIScale(c.out), c.want) << '"' << c.out << '"';
}

TEST(WaylandUIScaleTest, RunsGsettingsFromThePath) {
  TempDir dir;
  auto script = [&](const std::string& body) {
    WriteFile(dir / "gsettings", "#!/bin/sh\n" + body);
    chmod((dir / "gsettings").c_str(), 0755);
  };
  ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
  struct Case {
    const char* body;
    float want;
  } cases[] = {
      // The arguments are passed as they are, with no shell between.
      {"[ \"$1 $2 $3\" = 'get org.gnome.desktop.interface text-scaling-factor' ] && echo 1.25 || echo 9\n", 1.25f},
      {"echo 2.5\n", 2.5f},
      {"echo 0\n", 1},
      {"echo -3\n", 1},
      {"echo nan\n", 1},
      {"echo 2; exit 1\n", 1},
      {"echo 'No such schema' >&2; exit 1\n", 1},
      // Pages of output are no number.
      {"yes 1.5 | head -c 100000; echo\n", 1},
      // SIGPIPE is back to its default in the child, though this process ignores it (below): the
      // child ends by it instead of going on to print a factor.
      {"kill -PIPE $$; echo 7\n", 1},
  };
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  sigaction(SIGPIPE, &ignore, &old);
  for (const Case& c : cases) {
    script(c.body);
    EXPECT_EQ(DetectUIScale(), c.want) << c.body;
  }
  sigaction(SIGPIPE, &old, nullptr);
  // No program at all.
  std::filesystem::remove(dir / "gsettings");
  ScopedEnv empty("PATH", dir.path().string());
  EXPECT_EQ(DetectUIScale(), 1);
}

}  // namespace
}  // namespace teglo::app::wayland
