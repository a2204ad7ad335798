// Unix stream sockets for the compositors' IPC (Sway, Hyprland): every wait is a PollWait under
// the caller's Context, so a reading gives up at its deadline and a watch ends with its context.
// Internal to the window back-ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/unique_fd.h"

namespace zorvik::window::ipc {

// A non-blocking, close-on-exec connection to the socket at `path`.
Result<UniqueFd> Dial(const std::string& path, const Context& ctx);
// Writes all of `data`.
Status WriteAll(int fd, std::span<const uint8_t> data, const Context& ctx);
// What one read returned: 0 at the end of the stream.
Result<size_t> ReadSome(int fd, std::span<uint8_t> buf, const Context& ctx);
// Fills `buf`; `got` counts what arrived. The end of the stream is kEof ("EOF") when nothing
// arrived and "unexpected EOF" (also kEof) after a part.
Status ReadFull(int fd, std::span<uint8_t> buf, const Context& ctx, size_t& got);

}  // namespace zorvik::window::ipc
