// The clipboard commands: a handler asks for the clipboard's contents (they arrive as a
// transfer::DataEvent) or puts data on it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "teglo/io/stream.h"
#include "teglo/io/tag.h"
#include "teglo/io/transfer.h"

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

// What a receiver's read fails with when the clipboard held nothing the platform could paste.
inline constexpr std::string_view kNothingToPaste = "nothing to paste";

// The platform's answer to a read, which it gives for every read it starts: the handlers waiting
// for the clipboard are served by it, whatever it holds. With text, Open returns a fresh reader
// over it at every call. Without (an empty clipboard, contents of no text type, a read that could
// not be made), every reader fails with kNothingToPaste: a receiver drops it as it drops data it
// cannot read, and nothing it holds (a selection) is replaced.
transfer::DataEvent Contents(std::string type, std::optional<std::string> text);

}  // namespace teglo::io::clipboard
