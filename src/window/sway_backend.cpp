// Sway: the layout tree's focused window, then window events on a subscribed connection.
//
// Every wait on the socket is bounded: a tree request by the request limit (a compositor that
// stops answering makes a failed reading, not a held lock), a watch's reads by its context.
// A reply's payload is read into a buffer that grows with the bytes that arrive, so a header that
// promises 16 MiB costs nothing until they come.
#include "src/window/sway_backend.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "src/base/mutex.h"
#include "src/window/json_fields.h"
#include "src/window/unix_ipc.h"

namespace zorvik::window {
namespace {

using Json = nlohmann::json;

constexpr uint32_t kMsgGetTree = 4;
constexpr uint32_t kMsgSubscribe = 2;
constexpr size_t kHeaderSize = 14;
constexpr std::string_view kMagic = "i3-ipc";
constexpr std::string_view kSubscribeWindow = R"(["window"])";
// How much of a payload one read may add to the buffer.
constexpr size_t kReadChunk = 64 * 1024;

struct Message {
  uint32_t type = 0;
  std::string payload;
};

// Header and payload in the host's byte order, as the compositor expects.
Status WriteMessage(int fd, uint32_t type, std::string_view payload, const Context& ctx) {
  std::array<uint8_t, kHeaderSize> header{};
  auto length = static_cast<uint32_t>(payload.size());
  std::memcpy(header.data(), kMagic.data(), kMagic.size());
  std::memcpy(header.data() + 6, &length, 4);
  std::memcpy(header.data() + 10, &type, 4);
  ZORVIK_TRY(ipc::WriteAll(fd, header, ctx));
  if (payload.empty()) return {};
  return ipc::WriteAll(fd, {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()}, ctx);
}

Result<Message> ReadMessage(int fd, const Context& ctx) {
  std::array<uint8_t, kHeaderSize> header{};
  size_t got = 0;
  if (auto r = ipc::ReadFull(fd, header, ctx, got); !r) {
    return Fail(WrapAs(fmt::format("window/sway: header ({}/14 bytes): {}", got, r.error().Text()), r.error()));
  }
  Message m;
  uint32_t length = 0;
  std::memcpy(&length, header.data() + 6, 4);
  std::memcpy(&m.type, header.data() + 10, 4);
  if (length > kMaxSwayPayload) {
    return Fail(fmt::format("window/sway: payload length {} exceeds {}", length, kMaxSwayPayload));
  }
  got = 0;
  while (got < length) {
    size_t want = std::min<size_t>(length - got, kReadChunk);
    m.payload.resize(got + want);
    auto n = ipc::ReadSome(fd, {reinterpret_cast<uint8_t*>(m.payload.data()) + got, want}, ctx);
    std::optional<Error> err;
    if (!n) {
      err = n.error();
    } else if (*n == 0) {
      err = got == 0 ? Error(kEof) : Error(kEof, "unexpected EOF");
    }
    if (err) {
      return Fail(WrapAs(fmt::format("window/sway: payload ({}/{} bytes): {}", got, length, err->Text()), *err));
    }
    got += *n;
  }
  m.payload.resize(got);
  return m;
}

std::string ClassOf(const Json& node) {
  const Json* props = json::Member(node, "window_properties");
  return props != nullptr ? json::String(*props, "class") : std::string();
}

// Depth first, parents before children, "nodes" before "floating_nodes": the first focused node
// that is a window (it has an app id or an X11 class). Walked with a stack of its own, so however
// deep a tree is nested it cannot exhaust the thread's stack.
const Json* FindFocused(const Json& root) {
  std::vector<const Json*> stack{&root};
  while (!stack.empty()) {
    const Json* node = stack.back();
    stack.pop_back();
    if (!node->is_object()) continue;
    if (json::Bool(*node, "focused") && (!json::String(*node, "app_id").empty() || !ClassOf(*node).empty())) {
      return node;
    }
    for (std::string_view key : {"floating_nodes", "nodes"}) {
      const Json* children = json::Member(*node, key);
      if (children == nullptr || !children->is_array()) continue;
      for (auto it = children->rbegin(); it != children->rend(); ++it) stack.push_back(&*it);
    }
  }
  return nullptr;
}

class SwayBackend final : public Backend {
 public:
  explicit SwayBackend(SwayOptions o) : opts_(std::move(o)) {}

  Status Close() override {
    closed_.store(true);
    return {};
  }

  Result<Info> ActiveWindow() override {
    MutexLock lock(mu_);
    if (closed_.load()) return Fail("window/sway: backend closed");
    return ReadFocused(Context::Background());
  }

  // Holds no lock: its connections are its own. A closed back-end goes on being watched until
  // the context ends or the socket fails; the server ends its watch before it closes.
  Status Watch(const Context& ctx, WatchCallback fn) override {
    auto failed = [&ctx](std::string_view step, const Error& cause) {
      return Fail(ctx.Err() ? *ctx.Err() : Wrap(step, cause));
    };
    auto fd = ipc::Dial(opts_.socket_path, ctx);
    if (!fd) return failed("window/sway: connect", fd.error());
    if (auto w = WriteMessage(fd->Get(), kMsgSubscribe, kSubscribeWindow, ctx); !w) {
      return failed("window/sway: subscribe", w.error());
    }
    if (auto r = ReadMessage(fd->Get(), ctx); !r) return failed("window/sway: subscribe response", r.error());

    Info last;
    // The window focused before the first event, read on a connection of its own.
    if (auto first = ReadFocused(ctx); first && !first->Empty()) {
      last = *first;
      fn(last);
    }
    for (;;) {
      auto msg = ReadMessage(fd->Get(), ctx);
      if (!msg) return failed("window/sway: read event", msg.error());
      auto event = json::Parse(msg->payload);
      if (!event) continue;
      std::string change = json::String(*event, "change");
      if (change != "focus" && change != "title") continue;
      // A title event names its own container, focused or not.
      const Json* container = json::Member(*event, "container");
      Info info = container != nullptr ? ToInfo(*container) : Info{};
      if (info == last) continue;
      last = info;
      fn(last);
    }
  }

 private:
  Result<Info> ReadFocused(const Context& parent) {
    auto ctx = Context::WithTimeout(parent, opts_.request_limit);
    auto fd = ZORVIK_TRY(ipc::Dial(opts_.socket_path, ctx));
    ZORVIK_TRY(WriteMessage(fd.Get(), kMsgGetTree, "", ctx));
    Message reply = ZORVIK_TRY(ReadMessage(fd.Get(), ctx));
    auto tree = json::Parse(reply.payload);
    if (!tree) return Fail("window/sway: layout tree is not JSON");
    const Json* node = FindFocused(*tree);
    return node != nullptr ? ToInfo(*node) : Info{};
  }

  Info ToInfo(const Json& node) {
    Info info;
    info.title = json::String(node, "name");
    info.app_id = json::String(node, "app_id");
    if (info.app_id.empty()) info.app_id = ClassOf(node);  // an X11 client under the compositor
    info.version = versions_.Resolve(info.app_id, [&] { return VersionByAppId(info.app_id, opts_.tools); });
    return info;
  }

  const SwayOptions opts_;
  VersionCache versions_;
  // Serialises readings; Close does not wait for one.
  Mutex mu_;
  std::atomic<bool> closed_{false};
};

}  // namespace

BackendResult OpenSway(const SwayOptions& options) {
  if (options.socket_path.empty()) return Fail("window/sway: SWAYSOCK not set");
  auto ctx = Context::WithTimeout(Context::Background(), options.request_limit);
  if (auto fd = ipc::Dial(options.socket_path, ctx); !fd) {
    return Fail(WrapAs(fmt::format("window/sway: cannot connect to {}: {}", options.socket_path, fd.error().Text()),
                       fd.error()));
  }
  return std::unique_ptr<Backend>(std::make_unique<SwayBackend>(options));
}

}  // namespace zorvik::window
