// The manager: loading with repairs, copies under the shared lock, changes saved under the
// exclusive lock.
#include "src/config/config.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <mutex>

#include "src/base/base64.h"
#include "src/base/env.h"
#include "src/base/utf8.h"
#include "src/config/internal.h"
#include "src/crypto/crypto.h"
#include "src/logging/log.h"

namespace zorvik::config {

namespace fs = std::filesystem;

// Four three-finger mappings for directions 0 to 3. They are used for a new config and by Repair
// when the loaded list is empty.
std::vector<GestureMapping> DefaultGestureMappings() {
  // These are Linux input key codes, as GestureMapping::keys expects.
  constexpr uint16_t kLeftMeta = 125, kLeftCtrl = 29, kLeftAlt = 56, kLeft = 105, kRight = 106;
  return {
      {3, 0, {kLeftMeta}},
      {3, 1, {kLeftMeta}},
      {3, 2, {kLeftCtrl, kLeftAlt, kLeft}},
      {3, 3, {kLeftCtrl, kLeftAlt, kRight}},
  };
}

int64_t Config::TypeKeyDelay() const {
  if (!type_key_delay_ms) return kDefaultTypeKeyDelayMs;
  // For example, 0 becomes 1, 100000 becomes 50, and 37 is kept.
  return std::clamp<int64_t>(*type_key_delay_ms, 1, kMaxTypeKeyDelayMs);
}

Result<fs::path> PlatformConfigDir() {
  std::string home = env::Get(env::kHome);
  // An unset $HOME and an empty one fail alike; no fallback directory is tried.
  if (home.empty()) return Fail(Wrap("get home directory", Error("$HOME is not defined")));
  return fs::path(home) / ".config" / "zorvik";
}

Result<std::array<uint8_t, kDevicePublicKeySize>> DecodeDeviceKey(std::string_view text) {
  auto raw = Base64UrlDecode(text);
  // The text must be unpadded base64url; a decode error is wrapped with this step.
  if (!raw) return Fail(Wrap("decode device public key", raw.error()));
  // A 31-byte result fails here with both sizes in the message: "device public key is 31 bytes,
  // want 32".
  if (raw->size() != kDevicePublicKeySize) {
    return Fail(fmt::format("device public key is {} bytes, want {}", raw->size(), kDevicePublicKeySize));
  }
  std::array<uint8_t, kDevicePublicKeySize> key{};
  std::copy(raw->begin(), raw->end(), key.begin());
  return key;
}

std::string ReadThemeMode(const fs::path& dir) {
  auto bytes = internal::ReadWholeFile(dir / kConfigFileName);
  // A missing or unreadable file, a wrong theme_mode type and broken JSON all give "". The value
  // itself is not checked against the three themes.
  if (!bytes) return "";
  return internal::DecodeThemeMode(*bytes).value_or("");
}

namespace internal {

std::optional<std::string> SystemHostName() {
  // The buffer is one byte larger than HOST_NAME_MAX and zeroed, and gethostname gets one byte
  // less than its size. So the last byte stays NUL and the string is terminated even when the name
  // is cut.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return std::nullopt;
  return std::string(buf);
}

namespace {

// Empty or only Unicode white space.
bool IsBlank(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Invalid UTF-8 decodes to kRuneError and makes the text non-blank, so a name with bad bytes
    // is kept. An empty string counts as blank.
    auto d = utf8::DecodeRune(s, i);
    if (d.rune == utf8::kRuneError || !IsSpaceRune(d.rune)) return false;
    i += d.size;
  }
  return true;
}

}  // namespace

std::string DefaultFriendlyName(const HostNameSource& host_name) {
  // A given source replaces the system host name, which lets Load's callers choose the default.
  std::optional<std::string> host = host_name ? host_name() : SystemHostName();
  // An unreadable or blank host name falls back to kDefaultFriendlyName.
  if (!host || IsBlank(*host)) return std::string(kDefaultFriendlyName);
  // The cut is by characters, not bytes: a 70-character host name keeps its first 64.
  return std::string(utf8::TruncateRunes(*host, kMaxFriendlyNameRunes));
}

std::string LowerCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Each code point is lowered with ICU's simple mapping, so ids that differ only in letter case
  // compare equal in the notice list.
  for (size_t i = 0; i < s.size();) {
    auto d = utf8::DecodeRune(s, i);
    utf8::AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.rune))));
    i += d.size;
  }
  return out;
}

namespace {

Result<std::string> NewServerId() {
  // 16 random bytes encode to 22 unpadded base64url characters. A RandomBytes failure ends this
  // with an error.
  std::array<uint8_t, 16> raw{};
  ZORVIK_TRY(crypto::RandomBytes(raw));
  return Base64UrlEncode(raw);
}

Result<Config> NewConfig(const HostNameSource& host_name) {
  // Fields not set here keep their struct defaults: auto_start is false, there are no devices, and
  // text_injection and type_key_delay_ms stay unset.
  Config c;
  auto id = NewServerId();
  if (!id) return Fail(Wrap("generate server ID", id.error()));
  c.server_id = std::move(*id);
  c.friendly_name = DefaultFriendlyName(host_name);
  c.port = kDefaultPort;
  c.max_connections = kDefaultMaxConnections;
  c.gesture_mappings = DefaultGestureMappings();
  c.suppress_native_vkb = true;
  c.theme_mode = std::string(kDefaultThemeMode);
  c.update_check = true;
  return c;
}

}  // namespace

// Fixes a decoded record in place and reports whether anything changed, so Load saves only when
// needed. Optional booleans are filled only when unset; an explicit false is left as stored.
bool Repair(Config& c, const HostNameSource& host_name) {
  bool changed = false;
  if (c.server_id.empty()) {
    // Without randomness there is nothing better than keeping the file as it is until next time.
    if (auto id = NewServerId()) {
      c.server_id = std::move(*id);
      changed = true;
    }
  }
  // For example, 70000 logs a warning and becomes 4444, while 0 becomes 4444 silently.
  if (c.port < 1 || c.port > 65535) {
    // A port outside 1..65535 would make every start fail to listen; 0 is simply an unset port.
    if (c.port != 0) {
      log::Warn("config: port outside 1..65535, using 4444", {{"port", c.port}});
    }
    c.port = kDefaultPort;
    changed = true;
  }
  // A blank name takes the host-name default; a 65-character name is cut to 64 characters.
  if (IsBlank(c.friendly_name)) {
    c.friendly_name = DefaultFriendlyName(host_name);
    changed = true;
  } else if (utf8::RuneCount(c.friendly_name) > kMaxFriendlyNameRunes) {
    c.friendly_name = std::string(utf8::TruncateRunes(c.friendly_name, kMaxFriendlyNameRunes));
    changed = true;
  }
  // A missing or null device list reads as an empty list already and needs no save of its own.
  if (c.max_connections <= 0) {
    c.max_connections = kDefaultMaxConnections;
    changed = true;
  } else if (c.max_connections > kMaxConnectionsLimit) {
    c.max_connections = kMaxConnectionsLimit;
    changed = true;
  }
  // Only an unset value counts here: !optional tests presence, so a stored false survives.
  if (!c.suppress_native_vkb) {
    c.suppress_native_vkb = true;
    changed = true;
  }
  if (!c.update_check) {
    c.update_check = true;
    changed = true;
  }
  // Any non-empty value is kept, valid theme or not.
  if (c.theme_mode.empty()) {
    c.theme_mode = std::string(kDefaultThemeMode);
    changed = true;
  }
  // An explicitly empty list also gets the four defaults, so the mappings cannot stay empty across
  // a load.
  if (c.gesture_mappings.empty()) {
    c.gesture_mappings = DefaultGestureMappings();
    changed = true;
  }
  return changed;
}

}  // namespace internal

// ---- Manager ----

Manager::~Manager() { crypto::Cleanse(key_.data(), key_.size()); }

// Relaxed ordering is enough here. A thread can only match an id it stored itself, and a thread
// always sees its own stores.
void Manager::CheckNotReentered() const {
  ZORVIK_CHECK(writer_.load(std::memory_order_relaxed) != std::this_thread::get_id(),
               "config: the configuration manager was called from inside its own change (a device "
               "mutator must not call back into the manager)");
}

template <class F>
auto Manager::Shared(F&& f) const {
  // The check comes before the lock is taken. A shared_lock taken while this thread holds the
  // unique lock would deadlock instead of stopping.
  CheckNotReentered();
  std::shared_lock lock(mu_);
  return f();
}

template <class F>
auto Manager::Exclusive(F&& f) {
  CheckNotReentered();
  std::unique_lock lock(mu_);
  // This is set only after the lock is held, so writer_ names at most one thread at a time.
  writer_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  // It is declared after lock, so its destructor runs first and clears writer_ while the lock is
  // still held, including when f throws.
  struct ClearWriter {
    std::atomic<std::thread::id>& writer;
    ~ClearWriter() { writer.store(std::thread::id(), std::memory_order_relaxed); }
  } clear{writer_};
  // f's result is produced before either guard is destroyed, so a Save inside f runs with the lock
  // held.
  return f();
}

// Writes the whole record. Callers change cfg_ first, so a failure leaves the new value in memory
// but not on disk.
Status Manager::Save() {
  auto bytes = internal::EncodeConfig(cfg_);
  if (!bytes) return Fail(WrapKind(kSaveFailed, "marshal config: " + bytes.error().Text(), bytes.error()));
  // The file is replaced with one created with mode 0600.
  auto done = internal::ReplaceFileDurably(path_, *bytes, 0600);
  if (!done) {
    // The message prefix tells which step failed, while WrapKind keeps kSaveFailed as the kind and
    // the I/O error as its cause.
    const char* step = done.error().Is(file::kErrReplaceRename) ? "rename config: " : "write temp config: ";
    return Fail(WrapKind(kSaveFailed, step + done.error().Text(), done.error()));
  }
  // The replace result and the directory go to WarnIfUnsynced, and Save reports success whatever
  // it finds.
  internal::WarnIfUnsynced(*done, path_.parent_path());
  return {};
}

Config Manager::Get() const {
  // The copy is taken under the shared lock, so the caller reads it without holding anything.
  return Shared([&] { return cfg_; });
}

std::array<uint8_t, kServerKeySize> Manager::ServerKey() const {
  return Shared([&] { return key_; });
}

std::string Manager::ServerPublicKey() const {
  // key_ holds the seed and then the public key, so subspan(64 - 32) is the last 32 bytes, which
  // encode to 43 characters.
  return Shared(
      [&] { return Base64UrlEncode(std::span(key_).subspan(kServerKeySize - kDevicePublicKeySize)); });
}

std::optional<Device> Manager::GetDevice(std::string_view device_id) const {
  return Shared([&]() -> std::optional<Device> {
    // A linear scan that returns the first match. AddDevice does not prevent duplicate ids, so
    // later duplicates are never returned here.
    for (const auto& d : cfg_.devices) {
      if (d.device_id == device_id) return d;
    }
    return std::nullopt;
  });
}

std::optional<std::vector<uint16_t>> Manager::GetGestureMapping(uint8_t fingers, uint8_t direction) const {
  return Shared([&]() -> std::optional<std::vector<uint16_t>> {
    // This returns a copy of the key list. nullopt means no mapping has this pair, which differs
    // from a mapping with an empty list.
    for (const auto& g : cfg_.gesture_mappings) {
      if (g.fingers == fingers && g.direction == direction) return g.keys;
    }
    return std::nullopt;
  });
}

bool Manager::AppNoticeSuppressed(std::string_view app_id) {
  // An empty id never matches and takes no lock. The id is lowered before the lock is taken.
  if (app_id.empty()) return false;
  std::string id = internal::LowerCase(app_id);
  return Exclusive([&] {
    const auto& list = cfg_.suppressed_app_notices;
    return std::find(list.begin(), list.end(), id) != list.end();
  });
}

Status Manager::SuppressAppNotice(std::string_view app_id) {
  if (app_id.empty()) return {};
  std::string id = internal::LowerCase(app_id);
  return Exclusive([&]() -> Status {
    auto& list = cfg_.suppressed_app_notices;
    // An id that is already present returns success without a save.
    if (std::find(list.begin(), list.end(), id) != list.end()) return {};
    list.push_back(std::move(id));
    return Save();
  });
}

Status Manager::SetFriendlyName(std::string_view name) {
  return Exclusive([&] {
    // A blank name is stored as given here; the next Load's Repair replaces it with the host-name
    // default.
    cfg_.friendly_name = std::string(utf8::TruncateRunes(name, kMaxFriendlyNameRunes));
    return Save();
  });
}

Status Manager::SetMaxConnections(int64_t n) {
  return Exclusive([&] {
    // Here 0 becomes 1, unlike Repair, which turns a stored 0 into 3.
    cfg_.max_connections = std::clamp<int64_t>(n, 1, kMaxConnectionsLimit);
    return Save();
  });
}

Status Manager::SetAutoStart(bool on) {
  return Exclusive([&] {
    cfg_.auto_start = on;
    return Save();
  });
}

Status Manager::SetCosmicDisplayMap(std::string_view output) {
  return Exclusive([&] {
    cfg_.cosmic_display_map = std::string(output);
    return Save();
  });
}

Status Manager::SetCaptureDisplay(std::string_view display_id) {
  return Exclusive([&] {
    cfg_.capture_display = std::string(display_id);
    return Save();
  });
}

Status Manager::SetThemeMode(std::string_view mode) {
  // The check happens before locking, so a bad value neither locks nor saves.
  if (mode != "light" && mode != "dark" && mode != "system") {
    return Fail(fmt::format("invalid theme mode {} (want \"light\", \"dark\" or \"system\")", Quote(mode)));
  }
  return Exclusive([&] {
    cfg_.theme_mode = std::string(mode);
    return Save();
  });
}

Status Manager::SetUpdateCheck(bool on) {
  return Exclusive([&] {
    // An explicit false is stored as set and survives Load, since Repair fills only an unset
    // value.
    cfg_.update_check = on;
    return Save();
  });
}

Status Manager::SetUpdateAutoApply(bool on) {
  return Exclusive([&] {
    cfg_.update_auto_apply = on;
    return Save();
  });
}

Status Manager::SetLastUpdateCheck(const Timestamp& t) {
  return Exclusive([&] {
    // A time past the year 9999 makes EncodeConfig fail. Save then returns kSaveFailed, and the
    // time stays only in memory.
    cfg_.last_update_check = t;
    return Save();
  });
}

Status Manager::SetLatestVersion(std::string_view version) {
  return Exclusive([&] {
    cfg_.latest_version = std::string(version);
    return Save();
  });
}

Status Manager::SetSuppressNativeVkb(bool on) {
  return Exclusive([&] {
    cfg_.suppress_native_vkb = on;
    return Save();
  });
}

Status Manager::SetTypeKeyDelayMs(int64_t ms) {
  return Exclusive([&] {
    // The value is stored already clamped, so TypeKeyDelay later returns it unchanged.
    cfg_.type_key_delay_ms = std::clamp<int64_t>(ms, 1, kMaxTypeKeyDelayMs);
    return Save();
  });
}

Status Manager::SetTextInjection(bool allowed) {
  return Exclusive([&] {
    cfg_.text_injection = allowed;
    return Save();
  });
}

Status Manager::AddDevice(Device device) {
  return Exclusive([&] {
    // There is no check for an existing id; adding the same id twice keeps both records.
    cfg_.devices.push_back(std::move(device));
    return Save();
  });
}

Status Manager::RemoveDevice(std::string_view device_id) {
  return Exclusive([&] {
    // Every record with this id is removed, and the file is rewritten even when none matched.
    std::erase_if(cfg_.devices, [&](const Device& d) { return d.device_id == device_id; });
    return Save();
  });
}

Status Manager::UpdateDevice(std::string_view device_id, const std::function<void(Device&)>& fn) {
  return Exclusive([&]() -> Status {
    for (auto& d : cfg_.devices) {
      if (d.device_id == device_id) {
        // fn runs under the exclusive lock with writer_ set, so a call back into the manager stops
        // the process through CheckNotReentered.
        fn(d);
        return Save();
      }
    }
    // Only the first matching record is changed; with no match, nothing is saved.
    return Fail(Error(kDeviceNotFound, "device not found: " + std::string(device_id)));
  });
}

// ---- Load ----

Result<std::unique_ptr<Manager>> Load(LoadOptions options) {
  // The constructor is private and Load is a friend, so make_unique cannot be used here.
  std::unique_ptr<Manager> m(new Manager());
  if (options.path) {
    m->path_ = *options.path;
  } else {
    auto dir = PlatformConfigDir();
    if (!dir) return Fail(Wrap("config dir", dir.error()));
    m->path_ = *dir / kConfigFileName;
  }
  // A bare file name has no parent path, so its directory is the current one.
  const fs::path dir = m->path_.parent_path().empty() ? fs::path(".") : m->path_.parent_path();
  if (auto st = internal::MakeDirs(dir, 0700); !st) return Fail(Wrap("create config dir", st.error()));

  // The key is loaded or created before server.json is read, so it survives a corrupted or missing
  // config.
  ZORVIK_TRY_ASSIGN(m->key_, internal::LoadOrCreateServerKey(dir / kServerKeyFileName));

  const std::string path_text = m->path_.string();
  auto bytes = internal::ReadWholeFile(m->path_);
  if (!bytes) {
    // Only a missing file leads to a new config; any other read error fails Load.
    if (bytes.error().Errno() != ENOENT) return Fail(Wrap("read config", bytes.error()));
    ZORVIK_TRY_ASSIGN(m->cfg_, internal::NewConfig(options.host_name));
    // Unlike a repair save, a failed first save fails Load.
    ZORVIK_TRY(m->Save());
    log::Info("config: created new config", {{"server_id", m->cfg_.server_id}});
    return m;
  }

  auto decoded = internal::DecodeConfig(*bytes);
  if (!decoded) {
    log::Warn("config: corrupted config file, backing up", {{"error", decoded.error()}, {"path", path_text}});
    // The corrupt file is renamed to server.json.bak beside it. If that rename fails, Load fails
    // and the file stays in place.
    fs::path bak = m->path_;
    bak += ".bak";
    if (auto st = internal::Rename(m->path_, bak); !st) {
      return Fail(Wrap("backup corrupted config", st.error()));
    }
    // The new record gets a fresh server_id and no devices, while the key from server_key stays.
    ZORVIK_TRY_ASSIGN(m->cfg_, internal::NewConfig(options.host_name));
    ZORVIK_TRY(m->Save());
    return m;
  }

  m->cfg_ = std::move(*decoded);
  // A failed repair save only logs. The repaired values are used in memory, and the same repair
  // runs again on the next Load.
  if (internal::Repair(m->cfg_, options.host_name)) {
    if (auto st = m->Save(); !st) {
      log::Warn("config: could not persist load-time defaults", {{"path", path_text}, {"error", st.error()}});
    }
  }
  for (const auto& d : m->cfg_.devices) {
    // Devices with unusable keys stay in the list; they are only reported.
    if (auto key = DecodeDeviceKey(d.public_key); !key) {
      log::Warn("config: device has an unusable public key and cannot connect; re-pair it",
                {{"device_id", d.device_id}, {"name", d.name}, {"error", key.error()}});
    }
  }
  log::Info("config: loaded config", {{"server_id", m->cfg_.server_id}, {"devices", m->cfg_.devices.size()}});
  return m;
}

}  // namespace zorvik::config
