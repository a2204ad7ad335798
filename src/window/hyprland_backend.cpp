// Hyprland: "j/activewindow" on the request socket for a reading; the event socket's lines
// "activewindow>>", "activewindowv2>>" and "windowtitle>>" for when to read again.
//
// A reply is read to the end of the stream (the compositor answers one request per connection
// and closes it), up to 1 MiB, within the request limit: a long title or a reply that comes in
// several pieces is read whole.
#include "src/window/hyprland_backend.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "src/base/mutex.h"
#include "src/window/json_fields.h"
#include "src/window/unix_ipc.h"

namespace zorvik::window {
namespace {

constexpr std::string_view kRequest = "j/activewindow";
constexpr std::string_view kRefreshPrefixes[] = {"activewindow>>", "activewindowv2>>", "windowtitle>>"};
constexpr size_t kSocketReadChunk = 64 * 1024;

bool AsksForARefresh(std::string_view line) {
  return std::ranges::any_of(kRefreshPrefixes, [&](std::string_view p) { return line.starts_with(p); });
}

// The executable a process runs, or nullopt.
std::optional<std::string> ExecutableOf(long long pid) {
  if (pid <= 0 || pid > INT_MAX) return std::nullopt;
  std::array<char, 4096> buf{};
  std::string link = fmt::format("/proc/{}/exe", pid);
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
  return std::string(buf.data(), static_cast<size_t>(n));
}

class HyprlandBackend final : public Backend {
 public:
  explicit HyprlandBackend(HyprlandOptions o, std::string dir)
      : opts_(std::move(o)), request_socket_(dir + "/.socket.sock"), event_socket_(dir + "/.socket2.sock") {}

  Status Close() override {
    closed_.store(true);
    return {};
  }

  Result<Info> ActiveWindow() override {
    MutexLock lock(mu_);
    if (closed_.load()) return Fail("window/hyprland: backend closed");
    return ReadActiveWindow(Context::Background());
  }

  Status Watch(const Context& ctx, WatchCallback fn) override {
    auto fd = ipc::Dial(event_socket_, ctx);
    if (!fd) return Fail(ctx.Err() ? *ctx.Err() : Wrap("window/hyprland: event socket", fd.error()));
    Info last;
    // Reads the window and delivers it when it changed; a value to return when the watch ends
    // (the back-end closed, or the context ended during the reading).
    auto refresh = [&]() -> std::optional<Status> {
      Info info;
      {
        MutexLock lock(mu_);
        if (closed_.load()) return Status{};
        // A failed reading is the empty window: a window shown before is followed by none.
        if (auto r = ReadActiveWindow(ctx)) info = std::move(*r);
      }
      // A reading cut short by the context's end is no reading.
      if (auto err = ctx.Err()) return Fail(*err);
      if (info != last) {
        last = info;
        fn(last);
      }
      return std::nullopt;
    };
    if (auto end = refresh()) return *end;

    std::string pending;  // what arrived after the last complete line
    std::array<char, 4096> chunk{};
    for (;;) {
      size_t start = 0;
      for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        if (!AsksForARefresh(std::string_view(pending).substr(start, nl - start))) continue;
        if (auto end = refresh()) return *end;
      }
      pending.erase(0, start);
      if (pending.size() >= kMaxHyprlandEventLine) {
        return Fail(fmt::format("window/hyprland: read event: line longer than {} bytes", kMaxHyprlandEventLine));
      }
      size_t room = std::min(chunk.size(), kMaxHyprlandEventLine - pending.size());
      auto n = ipc::ReadSome(fd->Get(), {reinterpret_cast<uint8_t*>(chunk.data()), room}, ctx);
      if (!n) return Fail(ctx.Err() ? *ctx.Err() : Wrap("window/hyprland: read event", n.error()));
      if (*n == 0) {
        // The last line counts without its newline too.
        if (AsksForARefresh(pending)) {
          if (auto end = refresh()) return *end;
        }
        return Fail("window/hyprland: event socket closed");
      }
      pending.append(chunk.data(), *n);
    }
  }

 private:
  Result<Info> ReadActiveWindow(const Context& parent) ZORVIK_REQUIRES(mu_) {
    auto ctx = Context::WithTimeout(parent, opts_.request_limit);
    auto fd = ZORVIK_TRY(ipc::Dial(request_socket_, ctx));
    ZORVIK_TRY(ipc::WriteAll(fd.Get(), {reinterpret_cast<const uint8_t*>(kRequest.data()), kRequest.size()}, ctx));
    std::string reply;
    for (;;) {
      // One byte past the cap is enough to know the reply is too long.
      size_t at = reply.size();
      size_t want = std::min(kSocketReadChunk, kMaxHyprlandReply + 1 - at);
      reply.resize(at + want);
      auto n = ipc::ReadSome(fd.Get(), {reinterpret_cast<uint8_t*>(reply.data()) + at, want}, ctx);
      reply.resize(at + (n ? *n : 0));
      if (!n) return Fail(n.error());
      if (*n == 0) break;
      if (reply.size() > kMaxHyprlandReply) {
        return Fail(fmt::format("window/hyprland: reply longer than {} bytes", kMaxHyprlandReply));
      }
    }
    auto window = json::Parse(reply);
    if (!window) return Fail("window/hyprland: reply is not JSON");
    Info info;
    info.title = json::String(*window, "title");
    info.app_id = json::String(*window, "class");
    if (info.app_id.empty()) info.app_id = json::String(*window, "initialClass");
    long long pid = json::Integer(*window, "pid");
    info.version = versions_.Resolve(info.app_id, [&] {
      if (auto exe = ExecutableOf(pid)) return VersionFromPath(*exe, opts_.tools);
      return VersionByAppId(info.app_id, opts_.tools);
    });
    return info;
  }

  const HyprlandOptions opts_;
  const std::string request_socket_;
  const std::string event_socket_;
  VersionCache versions_;
  // Serialises readings; Close does not wait for one.
  Mutex mu_;
  std::atomic<bool> closed_{false};
};

}  // namespace

BackendResult OpenHyprland(const HyprlandOptions& options) {
  if (options.instance_signature.empty()) return Fail("window/hyprland: HYPRLAND_INSTANCE_SIGNATURE not set");
  if (options.runtime_dir.empty()) return Fail("window/hyprland: XDG_RUNTIME_DIR not set");
  std::string dir = options.runtime_dir + "/hypr/" + options.instance_signature;
  auto ctx = Context::WithTimeout(Context::Background(), options.request_limit);
  if (auto fd = ipc::Dial(dir + "/.socket.sock", ctx); !fd) return Fail(Wrap("window/hyprland: cannot connect", fd.error()));
  return std::unique_ptr<Backend>(std::make_unique<HyprlandBackend>(options, std::move(dir)));
}

}  // namespace zorvik::window
