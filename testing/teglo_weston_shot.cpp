/*
 * Polls weston's output with weston-screenshooter in a scratch directory, counting pixels close to
 * a colour until enough show or 20 s pass.
 */
#include "testing/teglo_weston_shot.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "testing/child_process.h"
#include "testing/gpu/images.h"
#include "testing/temp_dir.h"
#include "testing/wait_for.h"
#include "testing/wl_test_compositor/fixture.h"

namespace teglo::testing {

int64_t ShownPixels(const zorvik::testing::WestonServer& weston, image::NRGBA colour, int64_t want) {
  zorvik::testing::TempDir dir;
  int64_t found = 0;
  auto close_to = [](uint8_t a, uint8_t b) { return std::abs(int(a) - int(b)) <= 2; };
  zorvik::testing::WaitFor(
      [&] {
        // Clears the previous shot first, so the loop below reads only the picture this run made.
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
          std::filesystem::remove(e.path());
        zorvik::testing::ChildOptions co;
        co.argv = {"weston-screenshooter"};
        co.env["WAYLAND_DISPLAY"] = weston.socket_path();
        co.cwd = dir.path().string();
        auto r = zorvik::testing::RunChild(co);
        // A failed run or an unreadable picture counts as not yet, and WaitFor goes on trying.
        if (!r.exit_code || *r.exit_code != 0) return false;
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
          if (!e.path().filename().string().starts_with("wayland-screenshot")) continue;
          auto img = gputest::ReadPNG(e.path().string());
          if (!img) return false;
          // The count is reset for each picture, so the value returned is the last picture's
          // count.
          found = 0;
          image::Rectangle b = img->Bounds();
          for (int64_t y = b.Min.Y; y < b.Max.Y; ++y) {
            for (int64_t x = b.Min.X; x < b.Max.X; ++x) {
              image::RGBA c = img->At(x, y);
              if (close_to(c.R, colour.R) && close_to(c.G, colour.G) && close_to(c.B, colour.B)) ++found;
            }
          }
          // Only the first screenshot file found is judged.
          return found >= want;
        }
        return false;
      },
      std::chrono::seconds(20));
  return found;
}

}  // namespace teglo::testing
