// Binding the virtual tablet to the captured output on KDE Plasma, so the pen's absolute
// positions land on the captured monitor: the output comes from the PipeWire node's media name
// (read with pw-cli), the tablet's kernel event node from the kernel's device list, and KWin is
// asked over D-Bus to bind that device to that output. Nothing checks which desktop runs:
// elsewhere one of the steps fails and the error goes back to the caller.
//
//   if (auto st = screen::PinTabletToOutput(node_id, screen::ConnectorNames()); !st)
//     log::Warn("screen: tablet pin failed, will use cursor warp", {{"error", st.error()}});
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/clock.h"
#include "src/base/error.h"

namespace zorvik::screen {

struct PinOptions {
  // pw-cli is killed when it runs longer.
  Duration pw_cli_limit = std::chrono::seconds(5);
  std::filesystem::path input_devices = "/proc/bus/input/devices";
};

// Errors: "connector lookup: %w", "tablet event lookup: %w", "kwin set output: %w".
Status PinTabletToOutput(uint32_t node_id, const std::vector<std::string>& connectors, const PinOptions& options = {});

// The connector the node shows, from its media name. Errors: "pw-cli info %d: %w",
// "media.name not found in pw-cli output", "media.name %q does not match any connector %v".
Result<std::string> ConnectorFromPWNode(uint32_t node_id, const std::vector<std::string>& connectors,
                                        Duration limit = std::chrono::seconds(5));

namespace kde_pin {

// The first media.name = "..." of pw-cli's output.
Result<std::string> ParseMediaName(std::string_view pw_cli_output);
// The longest connector c such that the media name ends in "-" + c.
std::optional<std::string> MatchConnector(std::string_view media_name, std::vector<std::string> connectors);
// The event node (such as event7) of the first device of that name in the kernel's list.
Result<std::string> TabletEventName(std::string_view device, const std::filesystem::path& input_devices);
Result<std::string> ParseEventName(std::string_view devices, std::string_view device);
// Sets KWin's "outputName" of the input device /org/kde/KWin/InputDevice/<event>.
Status KwinSetOutputName(const std::string& event, const std::string& output);

}  // namespace kde_pin
}  // namespace zorvik::screen
