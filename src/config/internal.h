// Pieces of the configuration store shared by its own files and tests; not part of its surface.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/base/file.h"
#include "src/config/config.h"

namespace zorvik::config::internal {

// server.json's bytes for the record: two-space indent, <>& escaped, a final "\n".
Result<std::string> EncodeConfig(const Config& cfg);
// The record in server.json's bytes, before any repair. Null counts as missing; unknown keys are
// ignored; a wrong type, a fraction where an integer belongs or an out-of-range number is an error.
Result<Config> DecodeConfig(std::string_view bytes);
// "theme_mode" alone, or nullopt when the bytes do not give a text there.
std::optional<std::string> DecodeThemeMode(std::string_view bytes);

// The repairs of a loaded record, in order; true when any value changed.
bool Repair(Config& cfg, const HostNameSource& host_name);
std::string DefaultFriendlyName(const HostNameSource& host_name);
std::optional<std::string> SystemHostName();
// Unicode simple lower-casing, rune by rune (invalid bytes become U+FFFD).
std::string LowerCase(std::string_view s);

// The durable file pieces (src/base/file.h), under the names this store's files use.
using file::MakeDirs;
using file::ReadWholeFile;
using file::Rename;
using file::ReplaceFileDurably;
// Logs a durable replacement's failed directory sync: the file is saved, but a power loss may
// still undo the rename.
void WarnIfUnsynced(const file::Replaced& done, const std::filesystem::path& dir);

// The Ed25519 private key (seed, then public key) of a 32-byte seed.
Result<std::array<uint8_t, kServerKeySize>> KeyFromSeed(std::span<const uint8_t> seed);
// Reads server_key at key_path, or makes, writes and syncs a new one.
Result<std::array<uint8_t, kServerKeySize>> LoadOrCreateServerKey(const std::filesystem::path& key_path);

}  // namespace zorvik::config::internal
