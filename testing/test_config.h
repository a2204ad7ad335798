// A real configuration store in a temporary directory, with its own server_key, for the tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "src/base/base64.h"
#include "src/config/config.h"
#include "testing/temp_dir.h"

namespace zorvik::keyexchange {

class TestConfig {
 public:
  TestConfig() {
    auto m = config::Load(
        config::LoadOptions{dir_ / "server.json", [] { return std::optional<std::string>("h"); }});
    EXPECT_TRUE(m.has_value()) << m.error().Text();
    if (m) manager_ = std::move(*m);
  }

  config::Manager& manager() { return *manager_; }
  std::filesystem::path ConfigPath() const { return dir_ / "server.json"; }
  // The server.json bytes on disk.
  std::string File() const { return testing::ReadFile(ConfigPath()); }
  // A directory where the save's temporary file goes makes every save fail, even as root.
  void BreakSaves() { std::filesystem::create_directory(dir_ / "server.json.tmp"); }
  void MendSaves() { std::filesystem::remove(dir_ / "server.json.tmp"); }

  void AddDevice(const std::string& id, const std::string& public_key, std::vector<std::string> tokens = {}) {
    auto st = manager_->AddDevice(config::Device{id, "Phone " + id, public_key, "", std::move(tokens)});
    ASSERT_TRUE(st.has_value()) << st.error().Text();
  }
  std::vector<std::string> Tokens(const std::string& id) const {
    auto d = manager_->GetDevice(id);
    EXPECT_TRUE(d.has_value()) << id;
    return d ? d->hello_tokens : std::vector<std::string>{};
  }
  std::array<uint8_t, 32> ServerPublicKey() const {
    auto key = manager_->ServerKey();
    std::array<uint8_t, 32> pub{};
    std::copy(key.begin() + 32, key.end(), pub.begin());
    return pub;
  }

 private:
  testing::TempDir dir_;
  std::unique_ptr<config::Manager> manager_;
};

// A token's text form of n random-looking bytes.
inline std::string TokenText(uint8_t fill, size_t n = 32) {
  std::vector<uint8_t> raw(n, fill);
  return Base64UrlEncode(raw);
}
inline std::vector<uint8_t> Raw(const std::string& text) { return Base64UrlDecode(text).value(); }

}  // namespace zorvik::keyexchange
