// The IBus route's engine: the program's own input-method engine.
#include "src/input/ibus/ibus.h"
#include "src/input/textroute/textroute.h"

namespace zorvik::input::textroute {
namespace {

class OpenedEngine final : public IBusEngine {
 public:
  explicit OpenedEngine(std::shared_ptr<ibus::Engine> engine) : engine_(std::move(engine)) {}
  Result<void> Commit(std::string_view text) override { return engine_->Commit(text); }
  Result<void> Close() override { return engine_->Close(); }

 private:
  std::shared_ptr<ibus::Engine> engine_;
};

}  // namespace

std::function<Result<std::shared_ptr<IBusEngine>>()> DefaultIBusOpener() {
  return []() -> Result<std::shared_ptr<IBusEngine>> {
    std::shared_ptr<ibus::Engine> engine = ZORVIK_TRY(ibus::Engine::Open());
    return std::make_shared<OpenedEngine>(std::move(engine));
  };
}

}  // namespace zorvik::input::textroute
