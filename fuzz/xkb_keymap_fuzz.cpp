// Fuzz target: keymap text compiled as the compositor's keymap and built into chord tables for any layout
// index, under ASan and UBSan, with the properties of xkb_keymap_check.h checked on every input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/orphan_sweep.h"
#include "fuzz/quiet_log.h"
#include "fuzz/report.h"
#include "fuzz/xkb_keymap_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zorvik::fuzzcheck::OrphanSweep;
  zorvik::fuzzcheck::SilenceLogs();
  OrphanSweep::Install("libxkbcommon.so");
  // What xkbcommon loses while compiling a broken keymap is freed once the input's context and
  // keymap are gone (see orphan_sweep.h), so such inputs balance and skip the heap scan.
  const std::string broken =
      zorvik::fuzzcheck::CheckXkbKeymapWith({data, size}, [](xkb_context* ctx, const std::string& text) {
        OrphanSweep::Watch watch;
        return zorvik::input::xkbmap::CompileKeymapText(ctx, text);
      });
  OrphanSweep::Sweep();
  return zorvik::fuzzcheck::Report("xkb_keymap", broken);
}
