// The native stream against a real PipeWire daemon (with its session manager) and a test source
// on it, and the reading of a buffer's damage block.
#include "src/screen/pw_capture.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>

#include "ostrand/value.h"
#include "src/screen/frame_pool_testing.h"
#include "testing/child_process.h"
#include "testing/dbus_daemon.h"
#include "testing/pipewire_daemon.h"
#include "testing/pw_test_source.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/wait_for.h"

namespace zorvik::screen {
namespace {

using testing::PwTestSource;

std::vector<uint8_t> Pattern(uint32_t w, uint32_t h, uint32_t seed) {
  std::vector<uint8_t> px(size_t{w} * h * 4);
  std::mt19937 rng(seed);
  for (auto& b : px) b = static_cast<uint8_t>(rng());
  return px;
}

// px with the rectangle r filled from another pattern.
std::vector<uint8_t> Paint(std::vector<uint8_t> px, uint32_t w, const Rect& r, uint8_t seed) {
  for (int y = r.y; y < r.y + r.h; ++y) {
    for (int x = r.x; x < r.x + r.w; ++x) {
      for (int c = 0; c < 4; ++c) px[(size_t(y) * w + size_t(x)) * 4 + size_t(c)] = uint8_t(seed + x * 7 + y * 3 + c);
    }
  }
  return px;
}


class PwCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pw_.Running()); }

  // A capture connected to the source's node, both streaming.
  std::unique_ptr<PwCapture> Connect(PwTestSource& src) {
    EXPECT_TRUE(src.Ready());
    auto cap = PwCapture::New();
    EXPECT_NE(cap, nullptr);
    if (!cap) return nullptr;
    auto fd = ostrand::UnixFd::Adopt(pw_.ConnectSocket());
    EXPECT_EQ(cap->Connect(fd, src.NodeId()), 0);
    EXPECT_TRUE(testing::WaitFor([&] { return cap->IsStreaming() && src.Streaming(); }, std::chrono::seconds(10)))
        << "capture state " << cap->StreamState() << ", source state " << src.State();
    return cap;
  }

  // Pushes a frame and waits until the capture took its buffer in.
  static void Send(PwTestSource& src, PwCapture& cap, const PwTestSource::Frame& f) {
    const uint64_t before = cap.BuffersSeen();
    ASSERT_TRUE(src.Push(f));
    ASSERT_TRUE(testing::WaitFor([&] { return cap.BuffersSeen() > before; }));
  }
  // The same for a frame that must be published.
  static void PushAndWait(PwTestSource& src, PwCapture& cap, const PwTestSource::Frame& f) {
    const uint64_t before = Serial(cap);
    Send(src, cap, f);
    EXPECT_GT(Serial(cap), before);
  }
  static uint64_t Serial(PwCapture& cap) {
    auto got = cap.AcquireDamage();
    if (!got) return 0;
    cap.PutDamage(got->damage);
    return got->frame.Serial();
  }

  testing::DbusDaemon bus_;
  testing::PipewireDaemon pw_{bus_};
};

TEST_F(PwCaptureTest, EachFormatNegotiatesAndFramesCarryTheSourcesPixels) {
  for (uint32_t format : {kFormatBGRx, kFormatBGRA, kFormatRGBx, kFormatRGBA}) {
    SCOPED_TRACE(format);
    PwTestSource src({.socket = pw_.Socket(), .format = format, .width = 64, .height = 48});
    auto cap = Connect(src);
    ASSERT_NE(cap, nullptr);
    auto px = Pattern(64, 48, format);
    PushAndWait(src, *cap, {.pixels = px});
    EXPECT_EQ(cap->GetFormat(), (FrameFormat{64, 48, 256, format}));
    auto got = cap->AcquireDamage();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->frame.Serial(), 1u);
    EXPECT_EQ(got->frame.Format(), (FrameFormat{64, 48, 256, format}));
    EXPECT_EQ(std::memcmp(got->frame.Data(), px.data(), px.size()), 0);
    // The first frame's damage is unknown: the stream started.
    EXPECT_TRUE(got->damage.Full());
  }
}

TEST_F(PwCaptureTest, TightAndPaddedChunkStrides) {
  struct Case {
    const char* name;
    int32_t stride;
    uint32_t offset;
  };
  const Case cases[] = {{"stride 0 means the row", 0, 0},
                        {"tight", 256, 0},
                        {"padded", 320, 0},
                        {"padded at an offset", 300, 96}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PwTestSource src({.socket = pw_.Socket(), .width = 64, .height = 48, .buffer_size = 320 * 48 + 96});
    auto cap = Connect(src);
    ASSERT_NE(cap, nullptr);
    // A whole frame, then frames whose damaged rectangles alone changed (copied by rows).
    uint64_t last = 0;
    auto px = Pattern(64, 48, 10);
    for (uint32_t i = 1; i <= 4; ++i) {
      const Rect r = i == 1 ? Rect{0, 0, 64, 48} : Rect{int(i) * 5, int(i) * 7, 20, 9};
      if (i > 1) px = Paint(px, 64, r, uint8_t(i));
      PushAndWait(src, *cap, {.pixels = px, .damage = {r}, .offset = c.offset, .stride = c.stride});
      auto got = cap->AcquireDamage();
      ASSERT_TRUE(got);
      EXPECT_GT(got->frame.Serial(), last);
      last = got->frame.Serial();
      EXPECT_EQ(got->frame.Format().stride, 256u);
      EXPECT_EQ(std::memcmp(got->frame.Data(), px.data(), px.size()), 0) << "frame " << i;
    }
  }
}

TEST_F(PwCaptureTest, DamageRegionsReachTheNextTake) {
  PwTestSource src({.socket = pw_.Socket(), .width = 64, .height = 48});
  auto cap = Connect(src);
  ASSERT_NE(cap, nullptr);
  auto px = Pattern(64, 48, 5);
  PushAndWait(src, *cap, {.pixels = px, .damage = {{0, 0, 64, 48}}});
  ASSERT_TRUE(cap->AcquireDamage()->damage.Full());

  // Two frames before a take: both regions; only they changed, and the pixels are exact.
  const Rect a{1, 2, 3, 4}, b{40, 30, 10, 5};
  px = Paint(px, 64, a, 1);
  PushAndWait(src, *cap, {.pixels = px, .damage = {a}});
  px = Paint(px, 64, b, 2);
  PushAndWait(src, *cap, {.pixels = px, .damage = {b}});
  auto got = cap->AcquireDamage();
  ASSERT_TRUE(got);
  ASSERT_FALSE(got->damage.Full());
  EXPECT_EQ(std::vector<Rect>(got->damage.Rects().begin(), got->damage.Rects().end()), (std::vector<Rect>{a, b}));
  EXPECT_EQ(std::memcmp(got->frame.Data(), px.data(), px.size()), 0);
  got.reset();

  // A first region of zero size: no damage, yet a new frame.
  const uint64_t serial = Serial(*cap);
  PushAndWait(src, *cap, {.pixels = px, .damage = {{5, 5, 0, 3}, {1, 1, 2, 2}}});
  got = cap->AcquireDamage();
  EXPECT_EQ(got->frame.Serial(), serial + 1);
  EXPECT_TRUE(got->damage.Empty());
  EXPECT_EQ(std::memcmp(got->frame.Data(), px.data(), px.size()), 0);
  got.reset();

  // The most a block holds, 16 regions, all arrive.
  std::vector<Rect> many;
  for (int i = 0; i < 16; ++i) many.push_back({i * 4, i * 3, 2, 2});
  for (const Rect& r : many) px = Paint(px, 64, r, uint8_t(r.x));
  PushAndWait(src, *cap, {.pixels = px, .damage = many});
  got = cap->AcquireDamage();
  EXPECT_EQ(std::vector<Rect>(got->damage.Rects().begin(), got->damage.Rects().end()), many);
  EXPECT_EQ(std::memcmp(got->frame.Data(), px.data(), px.size()), 0);
}

TEST_F(PwCaptureTest, WithoutDamageMetadataEveryTakeIsWhole) {
  PwTestSource src({.socket = pw_.Socket(), .width = 32, .height = 16, .damage_meta = false});
  auto cap = Connect(src);
  ASSERT_NE(cap, nullptr);
  for (uint32_t i = 0; i < 4; ++i) {
    auto px = Pattern(32, 16, i);
    PushAndWait(src, *cap, {.pixels = px});
    auto got = cap->AcquireDamage();
    EXPECT_TRUE(got->damage.Full());
    EXPECT_EQ(std::memcmp(got->frame.Data(), px.data(), px.size()), 0);
  }
}

// A flagged or short chunk is dropped; its damage comes with the next frame that is published.
TEST_F(PwCaptureTest, DroppedBuffersKeepTheirDamage) {
  PwTestSource src({.socket = pw_.Socket(), .width = 32, .height = 16});
  auto cap = Connect(src);
  ASSERT_NE(cap, nullptr);
  auto px = Pattern(32, 16, 9);
  PushAndWait(src, *cap, {.pixels = px});
  (void)cap->AcquireDamage();
  const uint64_t serial = Serial(*cap);
  const Rect a{0, 0, 4, 4}, b{10, 10, 4, 4}, c{20, 2, 3, 3};
  px = Paint(px, 32, a, 3);
  Send(src, *cap, {.pixels = px, .damage = {a}, .flags = 1});  // corrupted
  px = Paint(px, 32, b, 4);
  Send(src, *cap, {.pixels = px, .damage = {b}, .size = 32 * 4 * 16 - 1});  // one byte short
  px = Paint(px, 32, c, 5);
  PushAndWait(src, *cap, {.pixels = px, .damage = {c}});
  auto got = cap->AcquireDamage();
  EXPECT_EQ(got->frame.Serial(), serial + 1);
  EXPECT_EQ(std::vector<Rect>(got->damage.Rects().begin(), got->damage.Rects().end()), (std::vector<Rect>{a, b, c}));
  EXPECT_EQ(std::memcmp(got->frame.Data(), px.data(), px.size()), 0);
}

TEST_F(PwCaptureTest, TheStreamsNameAndPropertiesAndItsState) {
  PwTestSource src({.socket = pw_.Socket(), .width = 32, .height = 16});
  auto cap = Connect(src);
  ASSERT_NE(cap, nullptr);
  // The capture's node: the input stream with the screen role; its properties as PipeWire
  // reports them.
  testing::ChildOptions opts;
  opts.argv = {"pw-cli", "ls", "Node"};
  opts.env = pw_.ChildEnv();
  auto ls = testing::RunChild(opts);
  ASSERT_EQ(ls.exit_code, 0) << ls.err;
  const size_t role = ls.out.find("media.role = \"Screen\"");
  ASSERT_NE(role, std::string::npos) << ls.out;
  const size_t id_at = ls.out.rfind("\tid ", role);
  ASSERT_NE(id_at, std::string::npos);
  const std::string id = ls.out.substr(id_at + 4, ls.out.find(',', id_at) - id_at - 4);
  opts.argv = {"pw-cli", "info", id};
  auto info = testing::RunChild(opts);
  ASSERT_EQ(info.exit_code, 0) << info.err;
  for (const char* prop : {"media.name = \"zorvik-capture\"", "media.type = \"Video\"",
                           "media.category = \"Capture\"", "media.role = \"Screen\"",
                           "media.class = \"Stream/Input/Video\""}) {
    EXPECT_NE(info.out.find(prop), std::string::npos) << prop << " in " << info.out;
  }

  src.SetActive(false);
  EXPECT_TRUE(testing::WaitFor([&] { return cap->StreamState() == kPwStreamPaused; })) << cap->StreamState();
  src.SetActive(true);
  EXPECT_TRUE(testing::WaitFor([&] { return cap->IsStreaming() && src.Streaming(); })) << cap->StreamState();
  // Back to streaming, the next take's damage is unknown.
  auto px = Pattern(32, 16, 2);
  PushAndWait(src, *cap, {.pixels = px, .damage = {{0, 0, 1, 1}}});
  EXPECT_TRUE(cap->AcquireDamage()->damage.Full());
}

TEST_F(PwCaptureTest, TheDescriptorStaysTheCallersAndNothingLeaks) {
  const size_t before = testing::OpenDescriptorCount();
  {
    PwTestSource src({.socket = pw_.Socket(), .width = 16, .height = 16});
    auto cap = PwCapture::New();
    ASSERT_NE(cap, nullptr);
    EXPECT_EQ(cap->Connect(ostrand::UnixFd(), src.NodeId()), -1);
  }
  {
    PwTestSource src({.socket = pw_.Socket(), .width = 16, .height = 16});
    auto cap = Connect(src);
    ASSERT_NE(cap, nullptr);
  }
  auto fd = ostrand::UnixFd::Adopt(pw_.ConnectSocket());
  {
    // A client configuration without the native protocol: nothing connects, and the descriptor
    // is not handed to a context that would never close it.
    testing::TempDir conf_dir;
    testing::WriteFile(conf_dir / "client.conf", "context.modules = [ ]\n");
    testing::ScopedEnv conf{{{"PIPEWIRE_CONFIG_DIR", conf_dir.path().string()}}};
    auto cap = PwCapture::New();
    ASSERT_NE(cap, nullptr);
    EXPECT_EQ(cap->Connect(fd, 1), -1);
  }
  {
    PwTestSource src({.socket = pw_.Socket(), .width = 16, .height = 16});
    auto cap = PwCapture::New();
    ASSERT_EQ(cap->Connect(fd, src.NodeId()), 0);
  }
  // The caller's descriptor is still open and its own.
  EXPECT_EQ(::fcntl(fd.Fd(), F_GETFD), FD_CLOEXEC);
  fd = ostrand::UnixFd();
  EXPECT_EQ(testing::OpenDescriptorCount(), before);
}

// The source at 60 frames a second, two readers checking every frame they hold, and the capture
// destroyed while frames still come (for ./dev asan and ./dev tsan).
TEST_F(PwCaptureTest, TwoReadersAtSixtyFramesAndDestructionMidStream) {
  PwTestSource src({.socket = pw_.Socket(), .width = 64, .height = 32});
  auto cap = Connect(src);
  ASSERT_NE(cap, nullptr);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, seen{0};
  auto reader = [&] {
    uint64_t last = 0;
    while (!stop.load()) {
      auto got = cap->AcquireDamage();
      if (!got) continue;
      // Every frame is one byte value throughout; a torn slot would mix two.
      const uint8_t* p = got->frame.Data();
      const size_t n = size_t{got->frame.Format().stride} * got->frame.Format().height;
      for (size_t i = 1; i < n; ++i) {
        if (p[i] != p[0]) {
          ++bad;
          break;
        }
      }
      if (got->frame.Serial() < last) ++bad;
      if (got->frame.Serial() != last) ++seen;
      last = got->frame.Serial();
    }
  };
  std::jthread r1(reader), r2(reader);
  std::jthread producer([&](std::stop_token st) {
    for (uint8_t v = 1; !st.stop_requested(); ++v) {
      // Skipped buffers do no harm here: every frame is whole.
      (void)src.Push({.pixels = std::vector<uint8_t>(64 * 32 * 4, v), .damage = {{0, 0, 64, 32}}},
                     std::chrono::milliseconds(200));
      std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
  });
  ASSERT_TRUE(testing::WaitFor([&] { return seen.load() >= 40; }, std::chrono::seconds(20)));
  stop = true;
  r1.join();
  r2.join();
  cap.reset();  // frames keep coming from the source
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  producer.request_stop();
  producer.join();
  EXPECT_EQ(bad.load(), 0);
}

// A buffer's damage block: regions in order up to a zero-sized one, at most 16.
TEST(PwDamageBlock, ReadDamageRegions) {
  auto block = [](std::vector<std::array<int64_t, 4>> regions, size_t extra = 0) {
    std::vector<uint8_t> out(regions.size() * 16 + extra);
    for (size_t i = 0; i < regions.size(); ++i) {
      const int32_t xy[2] = {int32_t(regions[i][0]), int32_t(regions[i][1])};
      const uint32_t wh[2] = {uint32_t(regions[i][2]), uint32_t(regions[i][3])};
      std::memcpy(out.data() + i * 16, xy, 8);
      std::memcpy(out.data() + i * 16 + 8, wh, 8);
    }
    return out;
  };
  std::vector<std::array<int64_t, 4>> sixteen, seventeen;
  for (int i = 0; i < 17; ++i) (i < 16 ? sixteen : seventeen).push_back({i, i, 1, 1});
  seventeen.insert(seventeen.begin(), sixteen.begin(), sixteen.end());
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    std::optional<std::vector<Rect>> want;
  };
  std::vector<Rect> sixteen_rects;
  for (int i = 0; i < 16; ++i) sixteen_rects.push_back({i, i, 1, 1});
  auto with_zero_17th = seventeen;
  with_zero_17th[16] = {0, 0, 0, 0};
  const Case cases[] = {
      {"empty block", {}, std::vector<Rect>{}},
      {"first region zero wide", block({{5, 5, 0, 4}, {1, 1, 1, 1}}), std::vector<Rect>{}},
      {"stops at a zero-high region", block({{1, 2, 3, 4}, {5, 5, 7, 0}, {9, 9, 9, 9}}),
       std::vector<Rect>{{1, 2, 3, 4}}},
      {"negative position kept", block({{-3, -4, 5, 6}}), std::vector<Rect>{{-3, -4, 5, 6}}},
      {"a trailing partial region is not read", block({{1, 2, 3, 4}}, 15), std::vector<Rect>{{1, 2, 3, 4}}},
      {"huge size saturates", block({{0, 0, 0xFFFFFFFFll, 1}}), std::vector<Rect>{{0, 0, INT32_MAX, 1}}},
      {"sixteen", block(sixteen), sixteen_rects},
      {"seventeen valid: unknown", block(seventeen), std::nullopt},
      {"a zero seventeenth ends the list", block(with_zero_17th), sixteen_rects},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadDamageRegions(c.data), c.want);
  }
}

}  // namespace
}  // namespace zorvik::screen
