/*
 * Checks that every length from 0 to 39 round-trips without '=', '+' or '/', pins one encoding of
 * the url alphabet, and checks that the decoder rejects padding, spaces, standard-alphabet
 * characters and lengths with one leftover character.
 */
#include "src/base/base64.h"

#include <gtest/gtest.h>

namespace zorvik {
namespace {

TEST(Base64Test, RoundTripsUnpaddedUrlAlphabet) {
  for (size_t n = 0; n < 40; ++n) {
    std::vector<uint8_t> data(n);
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 37 + 251);
    std::string enc = Base64UrlEncode(data);
    EXPECT_EQ(enc.find_first_of("=+/"), std::string::npos);
    auto dec = Base64UrlDecode(enc);
    ASSERT_TRUE(dec.has_value()) << enc;
    EXPECT_EQ(*dec, data);
  }
  EXPECT_EQ(Base64UrlEncode(std::vector<uint8_t>{0xfb, 0xff}), "-_8");
}

TEST(Base64Test, RejectsPaddingWhiteSpaceAndStandardAlphabet) {
  // "A" fails on its length; each other input holds a character outside the url-safe alphabet.
  for (const char* bad : {"QQ==", "QQ Q", "a+b/", "A", "QUJD\n", "Q!"}) {
    EXPECT_FALSE(Base64UrlDecode(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace zorvik
