// Unpadded base64url, the form of every identifier, key and token Zorvik stores or sends.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"

namespace zorvik {

std::string Base64UrlEncode(std::span<const uint8_t> data);
// Rejects padding, white space and characters outside the url-safe alphabet.
Result<std::vector<uint8_t>> Base64UrlDecode(std::string_view text);

}  // namespace zorvik
