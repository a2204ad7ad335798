// A manifest source for tests that holds every check until the test opens its gate, then asks
// the source behind it: an answer cannot arrive before the test has seen the state without it,
// however slowly the machine runs. A check whose context ends while it waits fails with the
// context's error.
//
//   auto gate = std::make_shared<update::testing::GatedSource>(checker);
//   options.checker = gate;
//   ... the state before the answer ...
//   gate->Open();
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "src/update/update.h"

namespace zorvik::update::testing {

class GatedSource final : public ManifestSource {
 public:
  explicit GatedSource(std::shared_ptr<ManifestSource> inner) : inner_(std::move(inner)) {}

  Result<Manifest> Check(const Context& ctx) override {
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait(lock, ctx.Token(), [&] { return open_; })) return Fail(*ctx.Err());
    }
    return inner_->Check(ctx);
  }

  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::shared_ptr<ManifestSource> inner_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool open_ = false;
};

}  // namespace zorvik::update::testing
