// Runs, in a process of its own, what the text tests cannot run twice in one process: the debug
// switch and the system font scan are read once per process. Prints what it saw as lines of
// "key=value" on standard output; the debug log's lines arrive as "log=<line>" when a sink is
// asked for ("sink" argument), else on standard error as the toolkit writes them.
//
//   teglo_text_child debug [sink]     parse DAVIVARUVU, load the built-in regular face
//   teglo_text_child scan [sink]      a driver over the system fonts; the face of "a"
//   teglo_text_child builtin          the built-in lists and a driver with no collection
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "teglo/base/log.h"
#include "teglo/debug/debug.h"
#include "teglo/font/builtin/builtin.h"
#include "teglo/text/shaper_impl.h"

namespace {

using teglo::text::ShaperImpl;

void Print(std::string_view key, std::string_view value) {
  std::printf("%.*s=%.*s\n", static_cast<int>(key.size()), key.data(), static_cast<int>(value.size()), value.data());
}

std::string Describe(const ShaperImpl& d, std::span<const teglo::text::ShapingOutput> outs) {
  std::string s;
  for (const auto& o : outs) {
    if (!s.empty()) s += ";";
    s += o.face < 0 ? std::string("synthetic") : d.FaceMeta(o.face).Typeface;
    s += ":" + std::to_string(o.glyphs.size());
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) return 2;
  bool sink = args.size() > 1 && args[1] == "sink";
  if (sink) teglo::SetLogSink([](std::string_view line) { Print("log", line); });
  teglo::debug::Parse();
  teglo::debug::Parse();  // a second call reads nothing again
  Print("text", teglo::debug::Text() ? "1" : "0");
  std::u32string runes = U"a";
  if (args[0] == "debug") {
    ShaperImpl d(false, teglo::font::builtin::Regular());
    d.SetQuery(teglo::font::Font{"'unterminated"});
    Print("faces", std::to_string(d.NumFaces()));
  } else if (args[0] == "scan") {
    ShaperImpl d(true, {});
    Print("shaped", Describe(d, d.ShapeText(teglo::text::Fixed::FromInt(16), {}, runes)));
  } else if (args[0] == "builtin") {
    Print("regular", std::to_string(teglo::font::builtin::Regular().size()));
    Print("collection", std::to_string(teglo::font::builtin::Collection().size()));
    ShaperImpl d(true, {});
    Print("shaped", Describe(d, d.ShapeText(teglo::text::Fixed::FromInt(16), {}, runes)));
  } else {
    return 2;
  }
  std::fflush(stdout);
  return 0;
}
