// zorvik-ui-demo: the program's windows on fixture data, driven by lines on standard input and
// reporting on standard output (see testing/ui_demo/ui_demo.h). Built with the tests, never installed.
//
//   zorvik-ui-demo [--theme=light|dark]
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "testing/ui_demo/ui_demo.h"
#include "src/app/window_ui.h"
#include "testing/gpu/headless_egl.h"
#include "src/ui/gamepad_art.h"

int main(int argc, char** argv) {
  zorvik::ui::ThemeMode theme = zorvik::ui::ThemeMode::kLight;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--theme=dark") {
      theme = zorvik::ui::ThemeMode::kDark;
    } else if (a != "--theme=light") {
      std::fprintf(stderr, "usage: zorvik-ui-demo [--theme=light|dark]\n");
      return 2;
    }
  }
  zorvik::app::RegisterWindowSystem();
  // Mesa's driver would be unloaded with the last window's EGL display while its globals still
  // hold a few allocations, which a sanitizer run would then report as lost from a module it can
  // no longer name; windows open and close here all the time.
  if (auto kept = teglo::gputest::KeepEglDriverLoaded(); !kept) {
    std::fprintf(stderr, "zorvik-ui-demo: %s\n", kept.error().Text().c_str());
  }
  zorvik::ui::PrepareGamepadArt();
  {
    zorvik::app::demo::DemoHost host({.out =
                                          [](std::string_view line) {
                                            std::cout << line << '\n';
                                            std::cout.flush();
                                          },
                                      .theme = theme});
    std::cout << "ready" << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
      if (!host.Command(line)) break;
    }
  }
  std::cout << "bye" << std::endl;
  return 0;
}
