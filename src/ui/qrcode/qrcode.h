// Everything a pairing QR code carries, and its picture. Pairing a device makes a new device
// identifier, a new Ed25519 key pair whose private seed only the device will keep, the compact
// version-4 JSON payload the Zorvik app reads from the screen, and the QR image that shows it:
//
//   ZORVIK_TRY_ASSIGN(auto id, qrcode::GenerateDeviceID());
//   ZORVIK_TRY_ASSIGN(auto keys, qrcode::GenerateEd25519KeyPair());
//   ZORVIK_TRY_ASSIGN(auto payload, qrcode::BuildPayloadV4(server_id, name, id, keys.seed.view(),
//                                                          server_public_key, "192.168.1.20:4444",
//                                                          tokens));
//   ZORVIK_TRY_ASSIGN(auto image, qrcode::GenerateQR(payload.view(), 400));
//
// The server stores only the public key; the seed and the payload that holds it live in
// SecretTexts, which wipe their bytes when they go, and the image can be wiped in place once it is
// no longer shown. None of them is ever logged or written to a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/crypto/crypto.h"
#include "teglo/image/image.h"

namespace zorvik::ui::qrcode {

// A text that holds a secret (a private seed, a payload carrying one): move-only, and its bytes are
// overwritten when it is destroyed, assigned over or wiped.
class SecretText {
 public:
  SecretText() = default;
  // Takes the text's bytes; whatever the moved-from string still holds is wiped too.
  explicit SecretText(std::string&& text);
  SecretText(SecretText&& o) noexcept;
  SecretText& operator=(SecretText&& o) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { Wipe(); }

  std::string_view view() const { return text_; }
  size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }
  // Overwrites every byte the string owns and leaves it empty.
  void Wipe();

 private:
  std::string text_;
};

// Overwrites all of s's own storage (not only its current length) and empties it.
void WipeString(std::string& s);

// Fills the span with secret random bytes. The program uses crypto::RandomBytes; tests hand in
// fixed seeds or a failing source.
using RandomSource = std::function<Status(std::span<uint8_t>)>;

// A new device identifier: 16 random bytes as unpadded base64url (22 characters).
// Error: "generate device ID: <cause>".
Result<std::string> GenerateDeviceID(const RandomSource& random = crypto::RandomBytes);

// A device's Ed25519 key pair, each half 32 bytes as unpadded base64url (43 characters). The
// public key comes first, as it is the half the server keeps.
struct Ed25519KeyPair {
  std::string public_key;
  SecretText seed;
};

// A new key pair from a 32-byte seed drawn from random. Error: "generate Ed25519 seed: <cause>".
Result<Ed25519KeyPair> GenerateEd25519KeyPair(const RandomSource& random = crypto::RandomBytes);

// The version-4 pairing payload: the compact JSON object
//   {"v":4,"sid":…,"n":…,"did":…,"pk":…,"spk":…,"ip":…,"tk":[…]}
// with the arguments as given (nothing is checked), "tk" left out when there are no tokens. Each
// invalid UTF-8 byte becomes U+FFFD; '<', '>', '&', U+2028 and U+2029 are written as \u escapes
// so that the text is safe wherever it is embedded. Error: "marshal QR v4 payload: <cause>".
Result<SecretText> BuildPayloadV4(std::string_view server_id, std::string_view name,
                                  std::string_view device_id, std::string_view seed,
                                  std::string_view server_public_key, std::string_view ip,
                                  std::span<const std::string> hello_tokens);

// A square two-colour picture: one palette index per pixel, 0 white and 1 black, rows of Side()
// bytes. The renderer reads it through At.
class PalettedImage final : public teglo::image::Image {
 public:
  static constexpr uint8_t kWhite = 0;
  static constexpr uint8_t kBlack = 1;

  // side × side white pixels.
  explicit PalettedImage(int64_t side);
  ~PalettedImage() override { Wipe(); }
  PalettedImage(const PalettedImage&) = delete;
  PalettedImage& operator=(const PalettedImage&) = delete;

  teglo::image::Rectangle Bounds() const override { return {{0, 0}, {side_, side_}}; }
  teglo::image::RGBA At(int64_t x, int64_t y) const override;

  int64_t Side() const { return side_; }
  // White, then black.
  static std::span<const teglo::image::NRGBA, 2> Palette();
  uint8_t IndexAt(int64_t x, int64_t y) const;
  void SetIndex(int64_t x, int64_t y, uint8_t index);
  std::span<const uint8_t> Pix() const { return pix_; }

  // Turns every pixel white with crypto::Cleanse (index 0 is white), so that the code it showed
  // cannot be read from memory once the picture is no longer needed. The destructor does the same,
  // so an image shared between threads is wiped by dropping the last reference; Wipe it directly
  // only where no other thread may be reading it.
  void Wipe();

 private:
  size_t Offset(int64_t x, int64_t y) const;

  int64_t side_;
  std::vector<uint8_t> pix_;
};

// The message of the error GenerateQR wraps when the text does not fit the largest QR version.
inline constexpr ErrorKind kContentTooLong{"content too long to encode"};

// The QR code of payload (ISO/IEC 18004 at error-correction level M, in the smallest version that
// holds the bytes, the mask chosen by the standard's penalty rules) with a quiet zone of 4 modules
// on every side, m = 4 × version + 25 modules square, drawn size × size pixels (size is raised to m
// when smaller): pixel (x, y) is black when module (⌊x·m/size⌋, ⌊y·m/size⌋) is dark, without
// smoothing. More than 2,331 bytes do not fit: "create QR code: content too long to encode".
Result<std::shared_ptr<PalettedImage>> GenerateQR(std::string_view payload, int size);

// The application's one way to GenerateQR, replaceable where a test needs another picture.
using QRGenerator = std::function<Result<std::shared_ptr<PalettedImage>>(std::string_view, int)>;

}  // namespace zorvik::ui::qrcode
