// What must hold when config::Load reads whatever lies in server.json or server_key: the program
// always starts, a damaged file is kept aside byte for byte, and whatever Load leaves on disk
// loads again without a change and without a save. Shared by the fuzz target and the unit test
// that replays the checked-in corpus.
//
// Input layout: when byte 0 is 0xFF, the rest is server_key's content (beside a good
// server.json); otherwise the whole input is server.json's content (beside a good server_key).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fuzz/scratch_dir.h"
#include "src/base/base64.h"
#include "src/config/config.h"
#include "src/config/internal.h"

namespace zorvik::fuzzcheck {

namespace configcheck {

namespace fs = std::filesystem;

inline void Write(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
inline std::optional<std::string> Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
inline ino_t Inode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// RFC 8032's first test seed, and a server.json that loads without a repair.
inline constexpr std::string_view kSeedText = "nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A\n";
inline constexpr std::string_view kGoodConfig =
    R"({"server_id":"fuzz","friendly_name":"fuzz","port":4444,"max_connections":3,"devices":[],)"
    R"("gesture_mappings":[{"fingers":3,"direction":0,"keys":[125]}],"suppress_native_vkb":true,)"
    R"("theme_mode":"dark","update_check":true})";

}  // namespace configcheck

// An empty string when every property holds, otherwise what broke.
inline std::string CheckConfigLoad(const ScratchDir& scratch, std::span<const uint8_t> input) {
  namespace fs = std::filesystem;
  using namespace configcheck;
  const fs::path dir = scratch.path();
  for (const char* name : {"server.json", "server.json.bak", "server.json.tmp", "server_key",
                           "server_key.bak", "server_key.tmp"}) {
    fs::remove(dir / name);
  }
  const bool key_mode = !input.empty() && input[0] == 0xFF;
  const std::string_view bytes(reinterpret_cast<const char*>(input.data()) + (key_mode ? 1 : 0),
                               input.size() - (key_mode ? 1 : 0));
  Write(dir / "server.json", key_mode ? kGoodConfig : bytes);
  Write(dir / "server_key", key_mode ? bytes : kSeedText);

  const config::LoadOptions options{dir / "server.json",
                                    [] { return std::optional<std::string>("fuzzhost"); }};
  auto first = config::Load(options);
  if (!first) return "load failed: " + first.error().Text();

  const auto config_bak = Read(dir / "server.json.bak");
  const auto key_bak = Read(dir / "server_key.bak");
  if (fs::exists(dir / "server.json.tmp") || fs::exists(dir / "server_key.tmp"))
    return "a temporary file was left";
  if (key_mode) {
    if (config_bak) return "a good server.json was moved aside";
    // The key is the file's seed exactly when the file decodes to one; otherwise the file is kept
    // aside byte for byte and a new key is made.
    const auto key = (*first)->ServerKey();
    if (key_bak) {
      if (*key_bak != bytes) return "server_key.bak differs from the damaged file";
      const std::string fresh = Read(dir / "server_key").value_or("");
      auto seed = Base64UrlDecode(std::string_view(fresh).substr(0, fresh.find('\n')));
      if (!seed || seed->size() != 32 || !std::equal(seed->begin(), seed->end(), key.begin())) {
        return "the new server_key does not hold the key in use";
      }
    } else {
      auto derived = config::internal::KeyFromSeed(std::span(key).first(32));
      if (!derived || *derived != key) return "the key in use is not the one its seed gives";
      if (Read(dir / "server_key") != std::string(bytes)) return "a good server_key was rewritten";
    }
  } else {
    if (key_bak) return "a good server_key was moved aside";
    const bool decodes = config::internal::DecodeConfig(bytes).has_value();
    if (decodes == config_bak.has_value()) {
      return decodes ? "a readable server.json was moved aside" : "a damaged server.json was not kept aside";
    }
    if (config_bak && *config_bak != bytes) return "server.json.bak differs from the damaged file";
  }

  // What Load left loads again as it is: the same record, no save, no backup.
  const auto written = Read(dir / "server.json");
  if (!written) return "no server.json after load";
  const ino_t inode = Inode(dir / "server.json");
  fs::remove(dir / "server.json.bak");
  fs::remove(dir / "server_key.bak");
  auto second = config::Load(options);
  if (!second) return "reload failed: " + second.error().Text();
  if (Read(dir / "server.json") != written || Inode(dir / "server.json") != inode) {
    return "the file Load left was saved again on the next load";
  }
  if (fs::exists(dir / "server.json.bak") || fs::exists(dir / "server_key.bak"))
    return "reload made a backup";
  if ((*second)->ServerKey() != (*first)->ServerKey()) return "the key changed on reload";
  auto a = config::internal::EncodeConfig((*first)->Get());
  auto b = config::internal::EncodeConfig((*second)->Get());
  if (!a || !b) return "a loaded record does not encode";
  if (*a != *b) return "the reloaded record differs";
  return "";
}

}  // namespace zorvik::fuzzcheck
