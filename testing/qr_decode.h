// Reads the QR code in a picture with zbarimg (zbar-tools), a decoder that shares nothing with the
// program's encoder, so a test sees what a phone's camera would see.
//
//   EXPECT_EQ(testing::DecodeQR(*image).value(), payload);
//
// The picture goes through a PNG file in a temporary directory that is removed at once: test
// data made from fixed or throw-away keys only.
#pragma once

#include <string>

#include "src/base/error.h"
#include "teglo/image/image.h"

namespace zorvik::testing {

// The text of the one QR code zbarimg finds in img. zbarimg ends its output with a newline; the
// result is the output without it, so that a payload ending in a newline keeps its own. Fails when
// zbarimg finds no code or cannot run.
Result<std::string> DecodeQR(const teglo::image::Image& img);

}  // namespace zorvik::testing
