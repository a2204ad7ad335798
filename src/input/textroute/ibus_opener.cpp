// The IBus route's engine: the program's own input-method engine.
#include "src/input/textroute/textroute.h"

namespace zorvik::input::textroute {

std::function<Result<std::shared_ptr<IBusEngine>>()> DefaultIBusOpener() {
  return []() -> Result<std::shared_ptr<IBusEngine>> {
    return Fail("the ibus engine is not part of this build");
  };
}

}  // namespace zorvik::input::textroute
