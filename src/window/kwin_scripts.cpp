#include "src/window/kwin_scripts.h"

#include <fmt/format.h>

namespace zorvik::window {

std::string JsString(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04x}", c);
        } else if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(s[i + 2]) == 0xa8 ||
                    static_cast<unsigned char>(s[i + 2]) == 0xa9)) {
          // U+2028 and U+2029 end a line inside a literal for older engines.
          out += static_cast<unsigned char>(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string ActiveWindowScript(std::string_view bus_name, std::string_view path, std::string_view iface) {
  return fmt::format(R"js(// Zorvik Server: reports the active window to the server at every activation.
print("zorvik: KWin script loaded");
var zorvikService = {0};
var zorvikPath = {1};
var zorvikIface = {2};
function zorvikSend(w) {{
  var caption = (w && w.caption) ? String(w.caption) : "";
  var resourceClass = (w && w.resourceClass) ? String(w.resourceClass) : "";
  print("zorvik: sending " + caption + " / " + resourceClass);
  callDBus(zorvikService, zorvikPath, zorvikIface, "ActiveWindowChanged", caption, resourceClass, function () {{}});
}}
var zorvikActive = workspace.activeWindow;
print("zorvik: activeWindow = " + (zorvikActive ? zorvikActive.caption : "null"));
zorvikSend(zorvikActive);
workspace.windowActivated.connect(zorvikSend);
)js",
                     JsString(bus_name), JsString(path), JsString(iface));
}

std::string FocusScript(int x, int y, std::string_view bus_name, std::string_view path,
                        std::string_view iface) {
  bool report = !bus_name.empty() && !path.empty() && !iface.empty();
  return fmt::format(R"js(// Zorvik Server: focuses the window under a point and reports it to the server.
(function () {{
  var x = {0};
  var y = {1};
  var report = {2};
  var service = {3};
  var path = {4};
  var iface = {5};

  function send(w) {{
    if (!report) return;
    var caption = (w && w.caption) ? String(w.caption) : "";
    var resourceClass = (w && w.resourceClass) ? String(w.resourceClass) : "";
    callDBus(service, path, iface, "FocusResult", caption, resourceClass, function () {{}});
  }}

  function onCurrentDesktop(w) {{
    if (w.onAllDesktops) return true;
    var current = workspace.currentDesktop;
    if (!current) return true;
    var desktops = w.desktops;
    if (!desktops || desktops.length === 0) return true;
    for (var i = 0; i < desktops.length; i++) {{
      var d = desktops[i];
      if (d === current) return true;
      if (d && d.id !== undefined && d.id !== null && d.id === current.id) return true;
    }}
    return false;
  }}

  function onCurrentActivity(w) {{
    var activities = w.activities;
    if (!activities || activities.length === 0) return true;
    var current = workspace.currentActivity;
    if (!current) return true;
    for (var i = 0; i < activities.length; i++) {{
      if (activities[i] === current) return true;
    }}
    return false;
  }}

  var list = null;
  if (workspace.stackingOrder !== undefined && workspace.stackingOrder !== null) {{
    list = workspace.stackingOrder;
  }} else if (typeof workspace.windowList === "function") {{
    list = workspace.windowList();
  }} else if (typeof workspace.clientList === "function") {{
    list = workspace.clientList();
  }}
  if (!list) {{
    send(null);
    return;
  }}

  // Bottom to top: the last entry is the top-most window.
  for (var i = list.length - 1; i >= 0; i--) {{
    var w = list[i];
    if (!w || w.minimized) continue;
    if (w.normalWindow !== undefined && !w.normalWindow) continue;
    if (!onCurrentDesktop(w) || !onCurrentActivity(w)) continue;
    var g = w.frameGeometry;
    if (!g) continue;
    if (x >= g.x && x < g.x + g.width && y >= g.y && y < g.y + g.height) {{
      workspace.raiseWindow(w);
      if ("activeWindow" in workspace) {{
        workspace.activeWindow = w;
      }} else {{
        workspace.activeClient = w;
      }}
      send(w);
      return;
    }}
  }}
  send(null);
}})();
)js",
                     x, y, report ? "true" : "false", JsString(bus_name), JsString(path), JsString(iface));
}

}  // namespace zorvik::window
