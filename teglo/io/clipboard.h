// The clipboard commands: a handler asks for the clipboard's contents (they arrive as a
// transfer::DataEvent) or puts data on it.
#pragma once

#include <chrono>
#include <cstddef>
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

// How long a platform waits for the program holding the clipboard to give (more of) its contents:
// one that is hung, or went away while asked, must not keep every later paste waiting. On Wayland
// the wait runs from the last bytes that came, and the read then ends with what came; on X11 it
// runs from the paste's start for the whole answer, however many pieces it comes in, and an answer
// not complete by then is nothing to paste (as is no answer). X11 also gives up on a program that
// takes no piece of copied text for that long. PasteWait is kPasteWait unless a test that plays
// the other program changed it, so that a loaded machine cannot end its reads early.
inline constexpr std::chrono::milliseconds kPasteWait{5000};
std::chrono::milliseconds PasteWait();
void SetPasteWait(std::chrono::milliseconds wait);

// The most text a paste takes: 64 MiB, far more than any note or source file a person pastes,
// yet a bound, so a program holding the clipboard cannot make the toolkit hold more and more of
// its memory. Larger contents are answered with nothing to paste (never cut short, which would
// paste corrupt text). MaxPasteSize is kMaxPasteSize unless a test set a smaller bound, so that
// it can cross it without moving tens of megabytes.
inline constexpr size_t kMaxPasteSize = size_t{64} << 20;
size_t MaxPasteSize();
void SetMaxPasteSize(size_t bytes);

// What a receiver's read fails with when the clipboard held nothing the platform could paste.
inline constexpr std::string_view kNothingToPaste = "nothing to paste";

// The platform's answer to a read, which it gives for every read it starts: the handlers waiting
// for the clipboard are served by it, whatever it holds. With text, Open returns a fresh reader
// over it at every call. Without (an empty clipboard, contents of no text type, a read that could
// not be made), every reader fails with kNothingToPaste: a receiver drops it as it drops data it
// cannot read, and nothing it holds (a selection) is replaced.
transfer::DataEvent Contents(std::string type, std::optional<std::string> text);

}  // namespace teglo::io::clipboard
