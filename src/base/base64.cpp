/*
 * Converts bytes to and from unpadded base64url by translating to and from standard base64 around
 * OpenSSL's EVP block coder. Encoding takes the standard output, strips its '=' padding and swaps
 * '+' and '/' for '-' and '_'. Decoding checks the url-safe alphabet while mapping it back,
 * restores padding, decodes, and drops the bytes that padding produced.
 */
#include "src/base/base64.h"

#include <openssl/evp.h>

#include <fmt/format.h>

namespace zorvik {

std::string Base64UrlEncode(std::span<const uint8_t> data) {
  // Four characters per started 3-byte group, plus one for the NUL that EVP_EncodeBlock writes: 5
  // bytes give 4*((5+2)/3)+1 = 9.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                          static_cast<int>(data.size()));
  // n counts the characters without the NUL, so this drops the terminator.
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

Result<std::vector<uint8_t>> Base64UrlDecode(std::string_view text) {
  std::string std_form;
  std_form.reserve(text.size() + 3);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      std_form.push_back(c);
    } else if (c == '-') {
      std_form.push_back('+');
    } else if (c == '_') {
      std_form.push_back('/');
    } else {
      // Any '=' lands here too, so padded input is rejected.
      return Fail(fmt::format("illegal base64 data at input byte {}", i));
    }
  }
  size_t rem = text.size() % 4;
  // One leftover character carries only 6 bits and cannot end a byte.
  if (rem == 1) return Fail(fmt::format("illegal base64 data at input byte {}", text.size() - 1));
  size_t pad = rem == 0 ? 0 : 4 - rem;
  std_form.append(pad, '=');
  std::vector<uint8_t> out(std_form.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(std_form.data()),
                          static_cast<int>(std_form.size()));
  if (n < 0) return Fail("illegal base64 data");
  // EVP_DecodeBlock counts a byte for each padding character, so they are subtracted: 2 characters
  // get pad 2, decode to 3 bytes and keep 1.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace zorvik
