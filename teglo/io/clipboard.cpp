#include "teglo/io/clipboard.h"

#include <utility>

namespace teglo::io::clipboard {

transfer::DataEvent Contents(std::string type, std::optional<std::string> text) {
  transfer::DataEvent e;
  e.Type = std::move(type);
  if (text) {
    e.Open = [t = std::move(*text)]() -> std::shared_ptr<ReadCloser> {
      return std::make_shared<BytesReader>(t);
    };
  } else {
    e.Open = []() -> std::shared_ptr<ReadCloser> {
      return std::make_shared<FailedReader>(std::string(kNothingToPaste));
    };
  }
  return e;
}

}  // namespace teglo::io::clipboard
