// The configuration store: what Zorvik keeps across restarts.
//
// Two files live in the configuration directory (~/.config/zorvik): server.json holds the server's
// identity, name, port, limits, paired devices, gesture mappings and the user's choices; server_key
// holds the Ed25519 seed that signs every key exchange and USB handshake. Load() makes the process's
// one Manager at start-up; the application, the device server, the key exchange and the hello-token
// store share it for the whole run:
//
//   ZORVIK_TRY_ASSIGN(auto manager, config::Load({}));
//   config::Config cfg = manager->Get();           // a deep copy, free to read without a lock
//   ZORVIK_TRY(manager->SetFriendlyName("Desk"));  // on disk (fsync'd) before it returns
//
// Load repairs what it reads; a file that does not decode is moved aside to server.json.bak and
// replaced (its pairings are lost, the key stays). Every change is saved under the manager's
// exclusive lock; a failed save keeps the new value in memory and returns an error of kind
// kSaveFailed.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "src/base/error.h"
#include "src/base/text.h"

namespace zorvik::config {

// UpdateDevice found no record with the identifier ("device not found: <id>").
inline constexpr ErrorKind kDeviceNotFound{"device not found"};
// Writing server.json failed; the error wraps the I/O failure.
inline constexpr ErrorKind kSaveFailed{"save config"};

inline constexpr std::string_view kConfigFileName = "server.json";
inline constexpr std::string_view kServerKeyFileName = "server_key";
inline constexpr std::string_view kDefaultFriendlyName = "Zorvik Server";
inline constexpr size_t kMaxFriendlyNameRunes = 64;
inline constexpr int64_t kDefaultPort = 4444;
inline constexpr int64_t kDefaultMaxConnections = 3;
inline constexpr int64_t kMaxConnectionsLimit = 16;
inline constexpr std::string_view kDefaultThemeMode = "dark";
inline constexpr int64_t kDefaultTypeKeyDelayMs = 2;
inline constexpr int64_t kMaxTypeKeyDelayMs = 50;
inline constexpr size_t kServerKeySize = 64;  // seed, then public key
inline constexpr size_t kDevicePublicKeySize = 32;

// One paired device.
struct Device {
  std::string device_id;  // unpadded base64url; also the pre-shared-key identity on the wire
  std::string name;
  std::string public_key;                 // unpadded base64url of the device's 32-byte Ed25519 key
  std::string last_seen;                  // RFC 3339 text of the last disconnect; empty when never seen
  std::vector<std::string> hello_tokens;  // unspent one-time tokens, unpadded base64url of 32 bytes

  friend bool operator==(const Device&, const Device&) = default;
};

// Which keys a multi-finger swipe presses (in order; released in reverse).
struct GestureMapping {
  uint8_t fingers = 0;
  uint8_t direction = 0;
  std::vector<uint16_t> keys;  // Linux input key codes

  friend bool operator==(const GestureMapping&, const GestureMapping&) = default;
};

// The four mappings a new or emptied list gets.
std::vector<GestureMapping> DefaultGestureMappings();

// The persistent settings, field by field in file order. Optional fields are the ones left out of
// the file while unset; their defaults apply where they are used.
struct Config {
  std::string server_id;
  std::string friendly_name;
  int64_t port = 0;
  int64_t max_connections = 0;
  bool auto_start = false;
  std::vector<Device> devices;
  std::vector<GestureMapping> gesture_mappings;
  std::string cosmic_display_map;
  std::string capture_display;
  std::optional<bool> suppress_native_vkb;  // unset: true
  std::string theme_mode;
  std::optional<bool> text_injection;  // unset while the user was never asked
  std::optional<int64_t> type_key_delay_ms;
  std::string firewall_asked_for;
  std::vector<std::string> suppressed_app_notices;  // lower-cased application ids
  std::optional<bool> update_check;                 // unset: true
  bool update_auto_apply = false;
  Timestamp last_update_check = Timestamp::Zero();  // kept with the UTC offset it was read or made with
  std::string latest_version;

  // The delay between typed key chords in ms: 2 when unset, else the stored value clamped to 1..50.
  int64_t TypeKeyDelay() const;

  friend bool operator==(const Config&, const Config&) = default;
};

// Where a host name comes from; nullopt when it cannot be read.
using HostNameSource = std::function<std::optional<std::string>()>;

struct LoadOptions {
  // server.json's path (server_key lies beside it); default: PlatformConfigDir()/server.json.
  std::optional<std::filesystem::path> path;
  // Source of the default friendly name; default: the system's host name.
  HostNameSource host_name;
};

class Manager;

// Loads (or creates) both files and returns the process's manager.
Result<std::unique_ptr<Manager>> Load(LoadOptions options);

// The configuration directory: $HOME/.config/zorvik. "get home directory: ..." without a home.
Result<std::filesystem::path> PlatformConfigDir();

// The 32 bytes of a device's public key text (unpadded base64url).
Result<std::array<uint8_t, kDevicePublicKeySize>> DecodeDeviceKey(std::string_view text);

// server.json's "theme_mode" in dir, read without a manager; empty on any failure.
std::string ReadThemeMode(const std::filesystem::path& dir);

class Manager {
 public:
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  ~Manager();  // wipes the key from memory

  // A deep copy of the whole record.
  Config Get() const;
  // The Ed25519 private key: the 32-byte seed followed by the 32-byte public key.
  std::array<uint8_t, kServerKeySize> ServerKey() const;
  // The public half as unpadded base64url (43 characters).
  std::string ServerPublicKey() const;
  // A copy of the first record with this identifier.
  std::optional<Device> GetDevice(std::string_view device_id) const;
  // The key list of the first mapping for this finger count and direction.
  std::optional<std::vector<uint16_t>> GetGestureMapping(uint8_t fingers, uint8_t direction) const;
  const std::filesystem::path& Path() const { return path_; }

  // Application ids are compared lower-cased.
  bool AppNoticeSuppressed(std::string_view app_id);
  Status SuppressAppNotice(std::string_view app_id);

  Status SetFriendlyName(std::string_view name);  // cut to 64 characters
  Status SetMaxConnections(int64_t n);            // clamped to 1..16
  Status SetAutoStart(bool on);
  Status SetCosmicDisplayMap(std::string_view output);
  Status SetCaptureDisplay(std::string_view display_id);
  Status SetThemeMode(std::string_view mode);  // "light", "dark" or "system"
  Status SetUpdateCheck(bool on);
  Status SetUpdateAutoApply(bool on);
  Status SetLastUpdateCheck(const Timestamp& t);
  Status SetLatestVersion(std::string_view version);
  Status SetSuppressNativeVkb(bool on);
  Status SetTypeKeyDelayMs(int64_t ms);  // clamped to 1..50
  Status SetTextInjection(bool allowed);

  // Appends the record as given (no look-up of an existing identifier).
  Status AddDevice(Device device);
  // Removes every record with the identifier; saves even when none matched.
  Status RemoveDevice(std::string_view device_id);
  // Runs fn on the first record with the identifier, in place under the exclusive lock, then saves.
  // fn must not call back into the manager (that stops the process rather than deadlock).
  Status UpdateDevice(std::string_view device_id, const std::function<void(Device&)>& fn);

 private:
  friend Result<std::unique_ptr<Manager>> Load(LoadOptions options);
  Manager() = default;

  template <class F>
  auto Shared(F&& f) const;
  template <class F>
  auto Exclusive(F&& f);
  void CheckNotReentered() const;
  Status Save();  // with the exclusive lock held, or before the manager is shared

  mutable std::shared_mutex mu_;
  // The thread inside an exclusive section, so a re-entrant call is caught instead of deadlocking.
  std::atomic<std::thread::id> writer_{};
  Config cfg_;
  std::filesystem::path path_;
  std::array<uint8_t, kServerKeySize> key_{};
};

}  // namespace zorvik::config
