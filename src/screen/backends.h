// How New reaches the capture back-ends, and the seam through which the PipeWire back-end is
// opened. Internal to the screen component and its tests.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "src/base/error.h"
#include "src/screen/screen.h"

namespace zorvik::screen {

// The X11 back-end on the named display, capturing monitor `index` of its active RandR monitors
// (an index outside the list selects monitor 0).
Result<std::unique_ptr<Backend>> NewX11ForMonitor(std::string_view display, int index);

// Opens the PipeWire back-end through the desktop portal.
using PipeWireOpener = std::function<Result<std::unique_ptr<Backend>>(const Options&)>;
// Replaces the opener New calls on Wayland; an empty function restores the built-in one.
void SetPipeWireOpener(PipeWireOpener opener);

}  // namespace zorvik::screen
