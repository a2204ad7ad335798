// Pictures in GPU tests: reading a frame back top-down, PNG files, and comparing a rendering with
// an expected image or a golden PNG.
//
// Two renderers never agree to the bit (llvmpipe and lavapipe round differently, edges are
// sampled differently), so images match when every channel is within a tolerance (±2 by default)
// except for a small share of pixels (0.1% by default, the edges); both are set per call.
//
// Goldens are PNGs in testdata/ beside the test that owns them (the renderer's in
// teglo/gpu/testdata/, shared by its OpenGL and Vulkan runs). When a comparison fails, the actual
// and expected images and a diff (red where a pixel is beyond the tolerance) are written to
// <build>/gpu-test-output/ and named in the failure. With TEGLO_UPDATE_GOLDEN=1 in the
// environment CompareGolden rewrites the golden instead; look at the new PNG before committing it.
//
// PNGs hold the 8-bit premultiplied bytes of the frame as they are.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "teglo/base/error.h"
#include "teglo/gpu/driver/driver.h"
#include "teglo/image/image.h"

namespace teglo::gputest {

namespace driver = teglo::gpu::driver;

struct Tolerance {
  int channel = 2;          // largest difference of a channel that still matches
  double outliers = 0.001;  // share of pixels allowed beyond it
};

// The frame output texture (width × height) that a frame rendered into, read back so that row 0
// is the top of the picture: rows are flipped when the device's origin is bottom-left.
image::RGBAImage ReadOutput(driver::Device& dev, driver::Texture& output, int width, int height);

Result<image::RGBAImage> ReadPNG(const std::string& path);
Status WritePNG(const std::string& path, const image::RGBAImage& img);

// Where failed comparisons leave their pictures: $ZORVIK_TEST_BINARY_DIR/gpu-test-output (made
// on demand), else the working directory.
std::string OutputDir();

// Equal sizes and every pixel within tolerance but for the allowed share. On failure writes
// <name>.actual.png, <name>.expected.png and <name>.diff.png to OutputDir(); name defaults to the
// running test's "Suite.Test".
::testing::AssertionResult CompareImages(const image::RGBAImage& actual, const image::RGBAImage& expected,
                                         Tolerance tol = {}, std::string_view name = "");

// CompareImages against the PNG at golden_path (TEGLO_UPDATE_GOLDEN=1: writes actual there).
::testing::AssertionResult CompareGolden(const image::RGBAImage& actual, const std::string& golden_path,
                                         Tolerance tol = {});

}  // namespace teglo::gputest
