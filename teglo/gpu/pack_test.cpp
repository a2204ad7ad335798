// The atlas packer and the FBO sets; textures on a NullDevice under a RecordingDevice.
#include "teglo/gpu/pack.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "teglo/base/error.h"
#include "testing/gpu/null_device.h"
#include "testing/gpu/recording_device.h"

namespace teglo::gpu {
namespace {

using gputest::NullDevice;
using gputest::RecordingDevice;

TEST(PackerTest, ChoosesTheSpaceThatKeepsThePageSmallest) {
  Packer p({8192, 8192});
  EXPECT_EQ(p.Add({100, 50}), (Placement{0, {0, 0}}));
  // (100,0) makes the page 130 × 50 = 6,500, (0,50) 100 × 80 = 8,000.
  EXPECT_EQ(p.Add({30, 30}), (Placement{0, {100, 0}}));
  EXPECT_EQ(p.Sizes(), (std::vector<image::Point>{{130, 50}}));
  // Below the first box now costs nothing more than the page has.
  EXPECT_EQ(p.Add({20, 20}), (Placement{0, {100, 30}}));
  EXPECT_EQ(p.Sizes(), (std::vector<image::Point>{{130, 50}}));
}

TEST(PackerTest, PageBound) {
  Packer p({8192, 8192});
  // A page as large as the bound never wins: its area is not strictly smaller.
  EXPECT_EQ(p.Add({8192, 8192}), std::nullopt);
  EXPECT_EQ(p.Add({8193, 1}), std::nullopt);
  p.Clear();
  EXPECT_EQ(p.Add({8192, 8191}), (Placement{0, {0, 0}}));
  EXPECT_EQ(p.Add({-1, 5}), std::nullopt);
}

TEST(PackerTest, FullPageOpensTheNext) {
  Packer p({100, 100});
  EXPECT_EQ(p.TryAdd({10, 10}), std::nullopt);  // no page yet
  EXPECT_EQ(p.Add({60, 60}), (Placement{0, {0, 0}}));
  EXPECT_EQ(p.Add({60, 60}), (Placement{1, {0, 0}}));
  // Only the last page is filled, even where an earlier one has room.
  EXPECT_EQ(p.Add({30, 40}), (Placement{1, {60, 0}}));
  EXPECT_EQ(p.Sizes(), (std::vector<image::Point>{{60, 60}, {90, 60}}));
  p.Clear();
  EXPECT_TRUE(p.Sizes().empty());
  EXPECT_EQ(p.TryAdd({1, 1}), std::nullopt);
  p.NewPage();
  EXPECT_EQ(p.TryAdd({1, 1}), (Placement{0, {0, 0}}));
}

// Random sequences: no two placements on a page overlap, every one lies inside the bound and
// the page's recorded extent, pages only advance, and Add fails only for a size that an empty
// page cannot hold.
TEST(PackerTest, RandomSequencesNeverOverlap) {
  std::mt19937 rng(104);
  for (int run = 0; run < 60; ++run) {
    image::Point max{std::uniform_int_distribution<int>(16, 512)(rng),
                     std::uniform_int_distribution<int>(16, 512)(rng)};
    Packer p(max);
    std::uniform_int_distribution<int> side(1, run % 3 == 0 ? 600 : 120);
    std::vector<std::vector<image::Rectangle>> pages;
    int last_page = 0;
    for (int i = 0; i < 300; ++i) {
      image::Point s{side(rng), side(rng)};
      std::optional<Placement> got = p.Add(s);
      bool fits_empty = s.X <= max.X && s.Y <= max.Y && s.X * s.Y < max.X * max.Y;
      ASSERT_EQ(got.has_value(), fits_empty) << s.String() << " in " << max.String();
      if (!got) continue;
      ASSERT_GE(got->Idx, last_page);
      last_page = got->Idx;
      pages.resize(got->Idx + 1);
      image::Rectangle r{got->Pos, got->Pos.Add(s)};
      ASSERT_GE(r.Min.X, 0);
      ASSERT_GE(r.Min.Y, 0);
      ASSERT_LE(r.Max.X, max.X);
      ASSERT_LE(r.Max.Y, max.Y);
      ASSERT_LE(r.Max.X, p.Sizes()[got->Idx].X);
      ASSERT_LE(r.Max.Y, p.Sizes()[got->Idx].Y);
      for (const image::Rectangle& o : pages[got->Idx]) {
        ASSERT_TRUE(o.Intersect(r).Empty()) << o.String() << " and " << r.String();
      }
      pages[got->Idx].push_back(r);
    }
    // A failed Add leaves the fresh page it tried (its callers stop the program then).
    EXPECT_GE(p.Sizes().size(), pages.size());
  }
}

TEST(FboSetTest, HeadroomReuseAndShrinkingTheSet) {
  NullDevice null;
  RecordingDevice dev(null);
  FboSet set;
  set.Resize(dev, driver::TextureFormat::kFloat, std::vector<image::Point>{{100, 100}, {50, 20}, {8, 8}});
  EXPECT_EQ(dev.TakeCalls(), (std::vector<std::string>{
                                 "NewTexture Float 105x105 Nearest Nearest Texture|Framebuffer -> #1",
                                 "NewTexture Float 52x21 Nearest Nearest Texture|Framebuffer -> #2",
                                 "NewTexture Float 8x8 Nearest Nearest Texture|Framebuffer -> #3",
                             }));
  ASSERT_EQ(set.Fbos().size(), 3u);
  EXPECT_EQ(set.Fbos()[0].size, (image::Point{105, 105}));

  // 104 × 104 fits the 105 × 105 texture; three pages down to one releases pages 1 and 2.
  set.Resize(dev, driver::TextureFormat::kFloat, std::vector<image::Point>{{104, 104}});
  EXPECT_EQ(dev.TakeCalls(), (std::vector<std::string>{"Release #2", "Release #3"}));
  EXPECT_EQ(set.Fbos().size(), 1u);
  EXPECT_EQ(dev.Live(), 1);

  // Outgrown in one direction: a new texture; a later smaller page keeps it (FBOs never shrink).
  set.Resize(dev, driver::TextureFormat::kFloat, std::vector<image::Point>{{106, 10}});
  EXPECT_EQ(dev.TakeCalls(), (std::vector<std::string>{
                                 "Release #1",
                                 "NewTexture Float 111x10 Nearest Nearest Texture|Framebuffer -> #4",
                             }));
  set.Resize(dev, driver::TextureFormat::kFloat, std::vector<image::Point>{{20, 10}});
  EXPECT_TRUE(dev.TakeCalls().empty());

  set.Delete(0);
  EXPECT_EQ(dev.TakeCalls(), (std::vector<std::string>{"Release #4"}));
  EXPECT_EQ(dev.Live(), 0);
}

TEST(FboSetTest, TextureSideAtMostTheDevicesLargest) {
  NullDevice null;  // 4096
  RecordingDevice dev(null);
  {
    FboSet set;
    set.Resize(dev, driver::TextureFormat::kSRGBA, std::vector<image::Point>{{4000, 3000}});
    EXPECT_EQ(set.Fbos()[0].size, (image::Point{4096, 3150}));
    EXPECT_EQ(dev.Live(), 1);
  }
  EXPECT_EQ(dev.Live(), 0);  // the set releases its textures with it
}

TEST(FboSetDeathTest, CreationFailureIsFatal) {
  NullDevice null;
  RecordingDevice dev(null);
  dev.SetCreationHook([](std::string_view) -> Status { return Fail("no texture memory"); });
  FboSet set;
  EXPECT_DEATH(set.Resize(dev, driver::TextureFormat::kFloat, std::vector<image::Point>{{10, 10}}),
               "^no texture memory\n");
}

}  // namespace
}  // namespace teglo::gpu
