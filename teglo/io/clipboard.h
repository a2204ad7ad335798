// The clipboard commands: a handler asks for the clipboard's contents (they arrive as a
// transfer::DataEvent) or puts data on it.
#pragma once

#include <memory>
#include <string>

#include "teglo/io/stream.h"
#include "teglo/io/tag.h"

namespace teglo::io::clipboard {

// Delivers the clipboard's contents to Tag as a transfer::DataEvent.
struct ReadCmd {
  event::Tag Tag{};
};

// Puts Data, of MIME type Type, on the clipboard.
struct WriteCmd {
  std::string Type{};
  std::shared_ptr<ReadCloser> Data{};
};

}  // namespace teglo::io::clipboard
