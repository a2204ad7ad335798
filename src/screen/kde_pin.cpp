/*
 * Finds which monitor connector a PipeWire screen-cast node shows and binds the virtual tablet's
 * input device to it in KWin. ConnectorFromPWNode runs "pw-cli info" on the node under a time
 * limit, takes the first media.name from its output and picks the longest connector that ends that
 * name after a dash. TabletEventName reads the kernel's device list and takes the event node of
 * the first block with the tablet's name. KwinSetOutputName then sets that device's outputName
 * over a fresh session-bus connection. PinTabletToOutput runs these steps in order, stops at the
 * first failure and prefixes each error with the step's name.
 */
#include "src/screen/kde_pin.h"

#include <algorithm>

#include <fmt/format.h>

#include "ostrand/conn.h"
#include "src/base/file.h"
#include "src/base/text.h"
#include "src/elevate/process.h"
#include "src/input/backend.h"
#include "src/logging/log.h"
#include "src/screen/own_bus.h"
#include "src/screen/pattern.h"

namespace zorvik::screen {

namespace kde_pin {
namespace {

const Pattern& MediaNameRe() {
  // [^"]+ needs at least one character, so media.name = "" is not a match; spaces around = are
  // optional.
  static const Pattern p(R"re(media\.name\s*=\s*"([^"]+)")re");
  return p;
}
const Pattern& EventNameRe() {
  // The first match on a handlers line is taken, e.g. event7 from "mouse2 event7 ".
  static const Pattern p(R"(event\d+)");
  return p;
}

// "[DP-1 HDMI-A-1]".
std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  return out + "]";
}

}  // namespace

Result<std::string> ParseMediaName(std::string_view pw_cli_output) {
  auto m = MediaNameRe().Find(pw_cli_output);
  if (!m) return Fail("media.name not found in pw-cli output");
  return std::string(m->Group(1));
}

// The list is taken by value so the sort reorders a copy; the stable sort keeps the caller's order
// among connectors of equal length.
std::optional<std::string> MatchConnector(std::string_view media_name, std::vector<std::string> connectors) {
  // Longest first: HDMI-A-1 wins over A-1, its tail after a dash.
  std::stable_sort(connectors.begin(), connectors.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& c : connectors) {
    // The dash is required: screenDP-1 matches no DP-1, and screen-DP-10 ends in -DP-10, never
    // -DP-1.
    if (media_name.ends_with("-" + c)) return c;
  }
  return std::nullopt;
}

Result<std::string> ParseEventName(std::string_view devices, std::string_view device) {
  // The closing quote is part of the field, so a longer name that starts with the same text, such
  // as one ending in " Two", does not match.
  const std::string name_field = "Name=\"" + std::string(device) + "\"";
  size_t pos = 0;
  // Blocks are separated by a blank line. Using <= lets a last block without a trailing blank line
  // be read, after which pos lies past the end. On empty input there is one empty block, then pos
  // 2 ends the loop.
  while (pos <= devices.size()) {
    size_t end = devices.find("\n\n", pos);
    if (end == std::string_view::npos) end = devices.size();
    std::string_view block = devices.substr(pos, end - pos);
    if (block.find(name_field) != std::string_view::npos) {
      // The first device of that name decides, found or not.
      size_t line_start = 0;
      while (line_start < block.size()) {
        size_t nl = block.find('\n', line_start);
        if (nl == std::string_view::npos) nl = block.size();
        std::string_view line = block.substr(line_start, nl - line_start);
        // Only lines that begin with the tag count, so "X: H: Handlers=event4" is skipped.
        if (line.starts_with("H: Handlers=")) {
          if (auto m = EventNameRe().Find(line)) return std::string(m->Group(0));
        }
        line_start = nl + 1;
      }
      break;
    }
    // Skips the two newlines of the separator.
    pos = end + 2;
  }
  return Fail(fmt::format("device {} not found in /proc/bus/input/devices", Quote(device)));
}

Result<std::string> TabletEventName(std::string_view device, const std::filesystem::path& input_devices) {
  auto content = file::ReadWholeFile(input_devices);
  if (!content) return Fail(Wrap("read /proc/bus/input/devices", content.error()));
  return ParseEventName(*content, device);
}

Status KwinSetOutputName(const std::string& event, const std::string& output) {
  OwnSessionBus bus = ZORVIK_TRY(OwnSessionBus::Connect());
  const std::string path = "/org/kde/KWin/InputDevice/" + event;
  // The standard Properties.Set call, taking the interface, the property name and the output
  // wrapped in a variant.
  auto st = bus->Object("org.kde.KWin", ostrand::ObjectPath(path))
                .Call("org.freedesktop.DBus.Properties.Set", 0,
                      {ostrand::Value("org.kde.KWin.InputDevice"), ostrand::Value("outputName"),
                       ostrand::Value(ostrand::MakeVariant(output))})
                ->Store();
  if (!st) return Fail(WrapAs(fmt::format("Properties.Set outputName on {}: {}", path, st.error().Text()), st.error()));
  return {};
}

}  // namespace kde_pin

Result<std::string> ConnectorFromPWNode(uint32_t node_id, const std::vector<std::string>& connectors, Duration limit) {
  // Prefixes an error with the command, e.g. "pw-cli info 42: exit status 3".
  auto step = [node_id](const Error& e) {
    return WrapAs(fmt::format("pw-cli info {}: {}", node_id, e.Text()), e);
  };
  elevate::ProcessOptions opts;
  opts.argv = {"pw-cli", "info", std::to_string(node_id)};
  opts.output = elevate::OutputMode::kStdout;
  opts.time_limit = limit;
  auto run = elevate::RunProcess(opts);
  if (!run) return Fail(step(run.error()));
  // A run that Check rejects is an error even when it printed a media name, so a failing pw-cli's
  // output is never parsed.
  if (auto st = run->Check(); !st) return Fail(step(st.error()));
  // Parse errors come back without the pw-cli prefix.
  std::string media = ZORVIK_TRY(kde_pin::ParseMediaName(run->output));
  auto connector = kde_pin::MatchConnector(media, connectors);
  if (!connector) {
    return Fail(fmt::format("media.name {} does not match any connector {}", Quote(media),
                            kde_pin::ListText(connectors)));
  }
  return *connector;
}

Status PinTabletToOutput(uint32_t node_id, const std::vector<std::string>& connectors, const PinOptions& options) {
  auto connector = ConnectorFromPWNode(node_id, connectors, options.pw_cli_limit);
  if (!connector) return Fail(Wrap("connector lookup", connector.error()));
  auto event = kde_pin::TabletEventName(input::kVirtualTabletName, options.input_devices);
  if (!event) return Fail(Wrap("tablet event lookup", event.error()));
  if (auto st = kde_pin::KwinSetOutputName(*event, *connector); !st) return Fail(Wrap("kwin set output", st.error()));
  log::Info("screen: tablet pinned to output", {{"connector", *connector}, {"event", *event}});
  return {};
}

}  // namespace zorvik::screen
