// The demo host: runs the program's windows through the window runner, outside the program, on
// fixture data, driven line by line and reporting what happens as lines. Window tests start it as
// a process on a display of their own; a developer can run it by hand to look at a window.
//
//   DemoHost host({.out = [](std::string_view line) { std::cout << line << std::endl; }});
//   host.Command("open config {\"server_name\": \"Studio PC\"}");
//   host.Command("dump config");  // text config "Studio PC" 56,24-130,44 #202124ff
//
// Commands (a window is named by its demo name or its kind's number; "plain:K" opens kind K with
// a plain body, so that it keeps its kind-table size whatever its content measures):
//   open W [json]      opens W with the fixture data json; an open W is raised and keeps its data
//   data W json        replaces W's data, on the feeder thread, then redraws W (each window's
//                      reader says what its data holds: ConfigBody, TestingBody in ui_demo.cpp)
//   pointer W json     hands W one pointer event at its next frame: {"source": "pen", "kind":
//                      "press", "x": 40, "y": 30, "pressure": 0.5, "tilt": [10, -5], "rotation": 90,
//                      "buttons": 1, "id": 0, "scroll": [0, 3], "eraser": false}
//   copy W text        W puts text on the clipboard at its next frame, as a text field's copy does
//   step MS            moves the frame clock (and the wall clock with it) by MS milliseconds; while
//                      it stands still an animation (a button's press ripple) draws frame after
//                      frame without moving on, until a step carries it past its end
//   theme light|dark   every window takes the new palette at its next frame
//   dump W             the texts of W's last frame, one "text" line each, then "dumped W N"
//   areas W            the input areas of W's last frame, one "area K x0,y0-x1,y1 handlers=N
//                      cursor=Text class=Button action=…" line each, then "areas-done K N"
//   close W            closes W as its title bar's close button does
//   dialog json        the standalone message window: {"title", "message", "tone": "danger"}
//   sync TOKEN         answers "sync TOKEN" once every earlier command has been carried out
//   quit               closes every window (and waits for open message windows to be closed)
// Reports: "built K", "shown K", "frame K N WxH gen=G" (G: the data version the frame drew),
// "data K gen=G", "input K …" (every pointer and key event the window took, from the display or
// from "pointer"), "click K …", "destroyed K", "dialog returned", "error …"; K is the kind's number.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "src/app/window_runner.h"
#include "src/base/clock.h"
#include "src/ui/theme.h"
#include "src/ui/window_registry.h"
#include "teglo/layout/context.h"

namespace zorvik::app::demo {

// What a window's content needs from the host.
struct DemoContext {
  Clock& clock;  // wall and steady time for the content's own timing (toasts, "Last seen")
  std::function<void(std::string_view)> report;  // one line on the output
};

// A window's content on fixture data. SetData runs on the feeder thread, Frame on the window's.
class DemoBody {
 public:
  virtual ~DemoBody() = default;
  // Takes a JSON object; an error text when the data does not fit the window.
  virtual std::string SetData(std::string_view json) = 0;
  virtual teglo::layout::Dimensions Frame(teglo::layout::Context gtx, ui::Theme& th) = 0;
  // A window measured before it opens gives its height in dp here (after its first data);
  // 0 keeps the kind's own height, or the fixture's "height" for a measured kind.
  virtual float OpeningHeight() { return 0; }
};

// One window the host can show; DemoWindows() holds a row for each.
struct DemoWindow {
  std::string_view name;
  ui::WindowKind kind;
  std::unique_ptr<DemoBody> (*make)(DemoContext& ctx);
};
std::span<const DemoWindow> DemoWindows();

class DemoHost {
 public:
  struct Options {
    std::function<void(std::string_view)> out;
    ui::ThemeMode theme = ui::ThemeMode::kLight;
  };
  explicit DemoHost(Options options);
  // Closes every window and joins every thread.
  ~DemoHost();
  DemoHost(const DemoHost&) = delete;
  DemoHost& operator=(const DemoHost&) = delete;

  // Carries out one command line; false for "quit".
  bool Command(std::string_view line);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorvik::app::demo
