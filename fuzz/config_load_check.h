// What must hold when config::Load reads whatever lies in server.json or server_key: the program
// always starts, a damaged file is kept aside byte for byte, and whatever Load leaves on disk
// loads again without a change and without a save. Shared by the fuzz target and the unit test
// that replays the checked-in corpus.
//
// Input layout: when byte 0 is 0xFF, the rest is server_key's content (beside a good
// server.json); otherwise the whole input is server.json's content (beside a good server_key).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fuzz/scratch_dir.h"
#include "src/base/base64.h"
#include "src/base/file.h"
#include "src/config/config.h"
#include "src/config/internal.h"

namespace zorvik::fuzzcheck {

namespace configcheck {

namespace fs = std::filesystem;

// Plain descriptors rather than streams: each input touches these files a dozen times, and a
// stream's buffer and locale set-up cost more than the file operation itself.
inline void Write(const fs::path& p, std::string_view bytes) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;  // the load that follows reports the missing or stale file
  (void)file::WriteAll(fd, bytes, p);
  ::close(fd);
}
inline std::optional<std::string> Read(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  int err = 0;
  std::string bytes = file::ReadToEnd(fd, &err);
  ::close(fd);
  if (err != 0) return std::nullopt;
  return bytes;
}
inline bool Exists(const fs::path& p) { return ::access(p.c_str(), F_OK) == 0; }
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

// A scratch directory for the store, with its files' paths joined once: the fuzz target keeps one
// for the whole run, the corpus replay one for the whole corpus.
struct ConfigLoadRig {
  ScratchDir dir;
  const std::filesystem::path config = dir.path() / "server.json";
  const std::filesystem::path config_bak = dir.path() / "server.json.bak";
  const std::filesystem::path config_tmp = dir.path() / "server.json.tmp";
  const std::filesystem::path key = dir.path() / "server_key";
  const std::filesystem::path key_bak = dir.path() / "server_key.bak";
  const std::filesystem::path key_tmp = dir.path() / "server_key.tmp";
};

// An empty string when every property holds, otherwise what broke.
inline std::string CheckConfigLoad(const ConfigLoadRig& f, std::span<const uint8_t> input) {
  namespace fs = std::filesystem;
  using namespace configcheck;
  for (const fs::path* p : {&f.config, &f.config_bak, &f.config_tmp, &f.key, &f.key_bak, &f.key_tmp}) {
    ::unlink(p->c_str());
  }
  const bool key_mode = !input.empty() && input[0] == 0xFF;
  const std::string_view bytes(reinterpret_cast<const char*>(input.data()) + (key_mode ? 1 : 0),
                               input.size() - (key_mode ? 1 : 0));
  Write(f.config, key_mode ? kGoodConfig : bytes);
  Write(f.key, key_mode ? bytes : kSeedText);
  const ino_t given = Inode(f.config);

  const config::LoadOptions options{f.config, [] { return std::optional<std::string>("fuzzhost"); }};
  auto first = config::Load(options);
  if (!first) return "load failed: " + first.error().Text();

  const auto config_bak = Read(f.config_bak);
  const auto key_bak = Read(f.key_bak);
  if (Exists(f.config_tmp) || Exists(f.key_tmp)) return "a temporary file was left";
  if (key_mode) {
    if (config_bak) return "a good server.json was moved aside";
    // The key is the file's seed exactly when the file decodes to one; otherwise the file is kept
    // aside byte for byte and a new key is made.
    const auto key = (*first)->ServerKey();
    if (key_bak) {
      if (*key_bak != bytes) return "server_key.bak differs from the damaged file";
      const std::string fresh = Read(f.key).value_or("");
      auto seed = Base64UrlDecode(std::string_view(fresh).substr(0, fresh.find('\n')));
      if (!seed || seed->size() != 32 || !std::equal(seed->begin(), seed->end(), key.begin())) {
        return "the new server_key does not hold the key in use";
      }
    } else {
      auto derived = config::internal::KeyFromSeed(std::span(key).first(32));
      if (!derived || *derived != key) return "the key in use is not the one its seed gives";
      if (Read(f.key) != std::string(bytes)) return "a good server_key was rewritten";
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
  const auto written = Read(f.config);
  if (!written) return "no server.json after load";
  const ino_t inode = Inode(f.config);
  ::unlink(f.config_bak.c_str());
  ::unlink(f.key_bak.c_str());
  auto second = config::Load(options);
  if (!second) return "reload failed: " + second.error().Text();
  if (Read(f.config) != written || Inode(f.config) != inode) {
    return "the file Load left was saved again on the next load";
  }
  if (Exists(f.config_bak) || Exists(f.key_bak)) return "reload made a backup";
  if ((*second)->ServerKey() != (*first)->ServerKey()) return "the key changed on reload";
  // Field by field, which is stricter than comparing the two records' encodings.
  const config::Config record = (*first)->Get();
  if ((*second)->Get() != record) return "the reloaded record differs";
  // A record Load saved was encoded by that save (a new file took the given one's place); one it
  // took as given must be shown to encode, or its first change could not be saved.
  if (inode == given && !config::internal::EncodeConfig(record)) return "a loaded record does not encode";
  return "";
}

}  // namespace zorvik::fuzzcheck
