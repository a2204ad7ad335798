// For the window tests: a back-end's Watch run on a thread of its own, with what it delivers
// collected in order; a reading during Close; New over a session's environment.
//
//   WatchRun run(backend);
//   auto first = run.Next();            // the first delivery, or nullopt after the limit
//   run.Cancel();
//   auto status = run.Wait();           // what Watch returned
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "src/base/bounded_queue.h"
#include "src/base/context.h"
#include "src/base/env.h"
#include "src/window/window.h"
#include "testing/wait_for.h"

namespace zorvik::window {

class WatchRun {
 public:
  explicit WatchRun(Backend& backend, const Context& parent = Context::Background())
      : ctx_(Context::WithCancel(parent)), infos_(1024) {
    thread_ = std::jthread([this, &backend] {
      Status r = backend.Watch(ctx_, [this](const Info& info) { infos_.TryPush(info); });
      std::lock_guard lock(mu_);
      result_ = std::move(r);
      cv_.notify_all();
    });
  }
  ~WatchRun() { Cancel(); }
  WatchRun(const WatchRun&) = delete;
  WatchRun& operator=(const WatchRun&) = delete;

  // The next delivery, or nullopt when none comes within the limit.
  std::optional<Info> Next(Duration limit = std::chrono::seconds(10)) {
    auto r = infos_.PopUntil(std::chrono::steady_clock::now() + limit);
    if (!r) return std::nullopt;
    return *r;
  }
  void Cancel() { ctx_.Cancel(); }
  // What Watch returned, once it returns within the limit.
  std::optional<Status> Wait(Duration limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return result_.has_value(); });
    return result_;
  }
  bool Returned() {
    std::lock_guard lock(mu_);
    return result_.has_value();
  }
  // Cancels and tells whether Watch then returned its context's kCanceled.
  bool CancelEndsIt(Duration limit = std::chrono::seconds(10)) {
    Cancel();
    auto r = Wait(limit);
    return r && !*r && r->error().Is(kCanceled);
  }

 private:
  Context ctx_;
  BoundedQueue<Info> infos_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Status> result_;
  std::jthread thread_;  // last: joined first
};

// A reading that waits for something (a package tool, a silent peer) while the back-end is closed:
// Close is called once `started` holds; what the reading gave and how long it took in all.
struct ReadingAcrossClose {
  std::optional<Result<Info>> result;
  Duration took{};
};
template <class Started>
ReadingAcrossClose CloseDuringAReading(Backend& backend, Started started) {
  ReadingAcrossClose out;
  auto start = std::chrono::steady_clock::now();
  std::jthread reader([&] { out.result = backend.ActiveWindow(); });
  testing::WaitFor(started);
  (void)backend.Close();
  reader.join();
  out.took = std::chrono::steady_clock::now() - start;
  return out;
}
// The same once the first package tool has started (PackageToolStandIns log their calls there).
inline ReadingAcrossClose CloseDuringAToolRun(Backend& backend, const std::filesystem::path& tools_dir) {
  return CloseDuringAReading(backend, [&] { return std::filesystem::exists(tools_dir / "calls.log"); });
}

// New over the environment of a Wayland session with `vars` set (and no other compositor or
// desktop named); the environment is put back.
inline std::unique_ptr<Backend> NewForSession(const std::map<std::string, std::string>& vars) {
  std::map<std::string, std::optional<std::string>> saved;
  auto set = [&](const std::string& name, const std::string& value) {
    saved.try_emplace(name, env::Lookup(name));
    env::Set(name, value);
  };
  // The host's own session plays no part.
  for (auto name : {env::kWaylandDisplay, env::kSwaySock, env::kHyprlandInstanceSignature, env::kXdgCurrentDesktop}) {
    set(std::string(name), name == env::kWaylandDisplay ? "wayland-1" : "");
  }
  for (const auto& [name, value] : vars) set(name, value);
  auto backend = New(Options::FromEnvironment());
  for (const auto& [name, value] : saved) value ? env::Set(name, *value) : env::Unset(name);
  return backend;
}

}  // namespace zorvik::window
