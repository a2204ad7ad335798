// The KWin scripts of the KDE active-window back-end, as text. KWin runs them in its own
// JavaScript engine; they reach the program back over D-Bus through KWin's callDBus.
//
//   std::string js = window::ActiveWindowScript("com.zorvik.Window", "/Window", "com.zorvik.Window");
//   std::string focus = window::FocusScript(960, 540, "com.zorvik.Window", "/Window", "com.zorvik.Window");
//
// Pure functions: the names go in as JavaScript string literals (never as code), the point as
// decimal integers.
#pragma once

#include <string>
#include <string_view>

namespace zorvik::window {

// `s` as a double-quoted JavaScript string literal.
std::string JsString(std::string_view s);

// Prints "zorvik: KWin script loaded", reports the active window at once and every later
// activation with ActiveWindowChanged(caption, resourceClass) on the given object.
std::string ActiveWindowScript(std::string_view bus_name, std::string_view path, std::string_view iface);

// Raises and activates the top-most ordinary window on the current desktop and activity whose
// frame holds (x, y), and reports it (or no window, as two empty texts) with FocusResult. The
// report is made only when all three names are non-empty.
std::string FocusScript(int x, int y, std::string_view bus_name, std::string_view path,
                        std::string_view iface);

}  // namespace zorvik::window
