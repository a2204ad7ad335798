/*
 * Turns GPU frames and PNG files into RGBA images and checks a rendering against an expected
 * picture. CompareImages walks both images in step from their own origins and takes each pixel's
 * largest channel difference. It fails when more pixels than the allowed share exceed the channel
 * tolerance, and its save lambda then writes the actual, expected and, for equal sizes, diff PNGs
 * into OutputDir. CompareGolden either rewrites the golden or reads it with ReadPNG and hands it
 * to CompareImages, so a golden's failure files are named after its stem.
 */
#include "testing/gpu/images.h"

#include <fmt/format.h>
#include <png.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace teglo::gputest {
namespace {

// Outside a running test there is no test info, so failure files fall back to "image".
// Parameterised names contain '/', which would make a subdirectory: "P/Suite" and "Case/0" give
// "P_Suite.Case_0".
std::string CurrentTestName() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) return "image";
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return name;
}

// The expected pixel greyed and faded where it matches, red where it does not.
image::RGBAImage Diff(const image::RGBAImage& actual, const image::RGBAImage& expected, int channel) {
  // Only the expected bounds are walked, and actual is read at the same offset from its own Min,
  // so the two images must be the same size; CompareImages calls this only after checking that.
  auto b = expected.Bounds();
  image::RGBAImage diff(image::Rect(0, 0, b.Dx(), b.Dy()));
  for (int64_t y = 0; y < b.Dy(); ++y) {
    for (int64_t x = 0; x < b.Dx(); ++x) {
      auto e = expected.At(b.Min.X + x, b.Min.Y + y);
      auto a = actual.At(actual.Bounds().Min.X + x, actual.Bounds().Min.Y + y);
      int d = std::max({std::abs(a.R - e.R), std::abs(a.G - e.G), std::abs(a.B - e.B), std::abs(a.A - e.A)});
      if (d > channel) {
        diff.Set(x, y, {255, 0, 0, 255});
      } else {
        // The channel sum is at most 765, so the grey runs from 192 to 255 and always fits a byte:
        // white gives 255, and {20,40,200} gives 192 + 260/12 = 213.
        auto g = static_cast<uint8_t>(192 + (e.R + e.G + e.B) / 12);
        diff.Set(x, y, {g, g, g, 255});
      }
    }
  }
  return diff;
}

}  // namespace

image::RGBAImage ReadOutput(driver::Device& dev, driver::Texture& output, int width, int height) {
  image::RGBAImage img(image::Rect(0, 0, width, height));
  auto stride = static_cast<int>(img.Stride());
  std::vector<uint8_t> raw(img.Pix().size());
  // On a failed read the failure is recorded without stopping the test, and the image comes back
  // without the read's bytes.
  if (auto s = output.ReadPixels(image::Rect(0, 0, width, height), raw, stride); !s) {
    ADD_FAILURE() << "reading the output back: " << s.error().Text();
    return img;
  }
  // The read buffer and the image share one stride, so whole rows copy as they are; with a
  // bottom-left origin and height 3, image row 0 takes read row 2 and row 2 takes row 0.
  bool flip = dev.Caps().bottom_left_origin;
  auto pix = img.Pix();
  auto row = static_cast<size_t>(stride);
  for (size_t y = 0; y < static_cast<size_t>(height); ++y) {
    size_t from = flip ? static_cast<size_t>(height) - 1 - y : y;
    std::memcpy(pix.data() + y * row, raw.data() + from * row, row);
  }
  return img;
}

Result<image::RGBAImage> ReadPNG(const std::string& path) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&png, path.c_str()) == 0) {
    return Fail(fmt::format("read {}: {}", path, png.message));
  }
  // Asking for RGBA before finishing has libpng convert whatever the file holds to 8-bit RGBA; the
  // image is sized from the header that begin read.
  png.format = PNG_FORMAT_RGBA;
  image::RGBAImage img(image::Rect(0, 0, png.width, png.height));
  auto pix = img.Pix();
  if (png_image_finish_read(&png, nullptr, pix.data(), static_cast<png_int_32>(img.Stride()), nullptr) == 0) {
    std::string message = png.message;
    png_image_free(&png);
    return Fail(fmt::format("read {}: {}", path, message));
  }
  return img;
}

Status WritePNG(const std::string& path, const image::RGBAImage& img) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(img.Bounds().Dx());
  png.height = static_cast<png_uint_32>(img.Bounds().Dy());
  png.format = PNG_FORMAT_RGBA;
  if (png_image_write_to_file(&png, path.c_str(), 0, img.Pix().data(), static_cast<png_int_32>(img.Stride()),
                              nullptr) == 0) {
    return Fail(fmt::format("write {}: {}", path, png.message));
  }
  return {};
}

std::string OutputDir() {
  const char* build = std::getenv("ZORVIK_TEST_BINARY_DIR");
  std::filesystem::path dir =
      build != nullptr ? std::filesystem::path(build) / "gpu-test-output" : std::filesystem::current_path();
  // A failure to make the directory is ignored here; the PNG writes that follow then fail, and
  // callers drop those statuses.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir.string();
}

::testing::AssertionResult CompareImages(const image::RGBAImage& actual, const image::RGBAImage& expected,
                                         Tolerance tol, std::string_view name) {
  std::string base = name.empty() ? CurrentTestName() : std::string(name);
  // Each failure writes its files again over earlier ones of the same name; the diff is made only
  // for equal sizes, which Diff needs.
  auto save = [&](std::string_view why) {
    std::string prefix = OutputDir() + "/" + base;
    std::string files = prefix + ".{actual,expected}.png";
    (void)WritePNG(prefix + ".actual.png", actual);
    (void)WritePNG(prefix + ".expected.png", expected);
    if (actual.Bounds().Size() == expected.Bounds().Size()) {
      (void)WritePNG(prefix + ".diff.png", Diff(actual, expected, tol.channel));
      files = prefix + ".{actual,expected,diff}.png";
    }
    return ::testing::AssertionFailure() << why << " (see " << files << ")";
  };
  auto a = actual.Bounds();
  auto e = expected.Bounds();
  if (a.Size() != e.Size()) {
    return save(fmt::format("sizes differ: actual {}x{}, expected {}x{}", a.Dx(), a.Dy(), e.Dx(), e.Dy()));
  }
  int64_t outliers = 0;
  int worst = 0;
  // first is a position relative to both images' Min and stays {-1,-1} only when nothing is beyond
  // tolerance; worst covers all pixels, counted or not.
  image::Point first{-1, -1};
  for (int64_t y = 0; y < e.Dy(); ++y) {
    for (int64_t x = 0; x < e.Dx(); ++x) {
      auto p = actual.At(a.Min.X + x, a.Min.Y + y);
      auto q = expected.At(e.Min.X + x, e.Min.Y + y);
      int d = std::max({std::abs(p.R - q.R), std::abs(p.G - q.G), std::abs(p.B - q.B), std::abs(p.A - q.A)});
      worst = std::max(worst, d);
      if (d > tol.channel) {
        if (outliers == 0) first = {x, y};
        ++outliers;
      }
    }
  }
  auto total = e.Dx() * e.Dy();
  // With 1200 pixels and the default 0.001 the limit is 1.2, so one outlier passes and two fail.
  if (static_cast<double>(outliers) > tol.outliers * static_cast<double>(total)) {
    return save(
        fmt::format("{} of {} pixels differ by more than {} (allowed {:.4g}%), the first at {}, "
                    "the largest difference {}",
                    outliers, total, tol.channel, tol.outliers * 100, first.String(), worst));
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult CompareGolden(const image::RGBAImage& actual, const std::string& golden_path,
                                         Tolerance tol) {
  const char* update = std::getenv("TEGLO_UPDATE_GOLDEN");
  if (update != nullptr && std::string_view(update) == "1") {
    if (auto s = WritePNG(golden_path, actual); !s) return ::testing::AssertionFailure() << s.error().Text();
    std::fprintf(stderr, "wrote golden %s: look at it before committing\n", golden_path.c_str());
    return ::testing::AssertionSuccess();
  }
  auto expected = ReadPNG(golden_path);
  if (!expected) {
    // Without a golden there is nothing to diff against, so only the rendering is saved, named
    // after the running test.
    std::string out = OutputDir() + "/" + CurrentTestName() + ".actual.png";
    (void)WritePNG(out, actual);
    return ::testing::AssertionFailure() << expected.error().Text() << " (the rendering is in " << out
                                         << "; TEGLO_UPDATE_GOLDEN=1 writes the golden)";
  }
  // The stem names the failure files: a golden at testdata/blit.png leaves blit.actual.png,
  // blit.expected.png and blit.diff.png.
  return CompareImages(actual, *expected, tol, std::filesystem::path(golden_path).stem().string());
}

}  // namespace teglo::gputest
