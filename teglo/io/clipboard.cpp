/*
 * Keeps the paste wait and size bound as atomics, which may be set and read from different
 * threads, and builds the DataEvent that answers a clipboard read.
 */
#include "teglo/io/clipboard.h"

#include <atomic>
#include <utility>

namespace teglo::io::clipboard {

namespace {
std::atomic<std::chrono::milliseconds::rep> g_paste_wait{kPasteWait.count()};
std::atomic<size_t> g_max_paste_size{kMaxPasteSize};
}  // namespace

std::chrono::milliseconds PasteWait() { return std::chrono::milliseconds(g_paste_wait.load()); }

void SetPasteWait(std::chrono::milliseconds wait) { g_paste_wait = wait.count(); }

size_t MaxPasteSize() { return g_max_paste_size.load(); }

void SetMaxPasteSize(size_t bytes) { g_max_paste_size = bytes; }

transfer::DataEvent Contents(std::string type, std::optional<std::string> text) {
  transfer::DataEvent e;
  e.Type = std::move(type);
  if (text) {
    // The text moves into the closure, and each call to Open builds a new BytesReader from it, so
    // one event can be opened repeatedly.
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
