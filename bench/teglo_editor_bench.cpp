// Editing over large texts, each case beside a floor measured in the same run:
// - the edit buffer: 10,000 single-character inserts, each followed by the deletion of the same
//   character, at a caret that walks through a 1 MiB text in even steps, beside plain memmove
//   calls over the same gap distances in a buffer of the same size (what any gap buffer must
//   move at least);
// - the Editor: one character typed into a multi-line editor holding 100 kB of text and the next
//   frame drawn (layout and paint), beside the steady frame of the same editor without an edit.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "teglo/font/builtin/builtin.h"
#include "teglo/op/op.h"
#include "teglo/op/paint/paint.h"
#include "teglo/text/shaper.h"
#include "teglo/widget/edit_buffer.h"
#include "teglo/widget/editor.h"

namespace {

using namespace teglo;

constexpr int64_t kMiB = 1 << 20;
constexpr int kEdits = 10000;
constexpr int64_t kStride = kMiB / kEdits;  // the caret's step between two edits

void BM_GapBufferWalk(benchmark::State& state) {
  widget::EditBuffer b;
  b.ReplaceRunes(0, 0, std::string(static_cast<size_t>(kMiB), 'a'));
  for (auto _ : state) {
    for (int i = 0; i < kEdits; ++i) {
      const int64_t caret = i * kStride;
      b.ReplaceRunes(caret, 0, "x");
      b.ReplaceRunes(caret, 1, "");
    }
    // Back to the start for the next round, as the first edit of a round would move it anyway.
    b.ReplaceRunes(0, 0, "");
  }
  state.counters["edits"] = kEdits;
}

// The same gap moves in a plain buffer: the bytes between the old and the new caret (stride, then
// one back for the deletion), and a byte written per insert.
void BM_MemmoveWalk(benchmark::State& state) {
  std::vector<uint8_t> buf(static_cast<size_t>(kMiB) + 5, 'a');
  for (auto _ : state) {
    for (int i = 0; i < kEdits; ++i) {
      const size_t caret = static_cast<size_t>(i * kStride);
      const size_t from = i == 0 ? 0 : caret - static_cast<size_t>(kStride);
      std::memmove(buf.data() + from, buf.data() + from + 5, caret - from);
      buf[caret] = 'x';
      std::memmove(buf.data() + caret + 4, buf.data() + caret, 1);
    }
    std::memmove(buf.data() + 5, buf.data(), static_cast<size_t>((kEdits - 1) * kStride));
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  state.counters["edits"] = kEdits;
}

struct EditorFrame {
  text::Shaper shaper = text::NewShaper(text::NoSystemFonts(), text::WithCollection(font::builtin::Regular()));
  widget::Editor e;
  op::Ops ops;
  layout::Context gtx;

  EditorFrame() {
    std::string text;
    for (int i = 0; text.size() < 100 * 1024; ++i)
      text += "Line " + std::to_string(i) + " of the editor: the quick brown fox jumps over the lazy dog.\n";
    e.SetText(text);
    e.SetCaret(e.Len() / 2, e.Len() / 2);
    gtx.Constraints = {{0, 0}, {600, 400}};
    gtx.Metric = {1, 1};
    gtx.Locale = layout::SharedLocale({"en", io::system::kLTR});
    gtx.Ops = &ops;
    Frame();
  }
  void Frame() {
    ops.Reset();
    op::MacroOp m = op::Record(ops);
    op::paint::ColorOp{{0, 0, 0, 255}}.Add(ops);
    op::CallOp ink = m.Stop();
    op::MacroOp s = op::Record(ops);
    op::paint::ColorOp{{0, 0, 255, 80}}.Add(ops);
    op::CallOp sel = s.Stop();
    benchmark::DoNotOptimize(e.Layout(gtx, &shaper, font::Font{}, unit::Sp(16), ink, sel));
  }
};

void BM_EditorTypeAndFrame(benchmark::State& state) {
  EditorFrame f;
  for (auto _ : state) {
    f.e.Insert("x");
    f.Frame();
  }
}

void BM_EditorSteadyFrame(benchmark::State& state) {
  EditorFrame f;
  for (auto _ : state) f.Frame();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("GapBufferWalk/1MiB", BM_GapBufferWalk)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("MemmoveWalk/1MiB", BM_MemmoveWalk)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("EditorTypeAndFrame/100kB", BM_EditorTypeAndFrame)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("EditorSteadyFrame/100kB", BM_EditorSteadyFrame)->Unit(benchmark::kMicrosecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  zorvik::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios({{"GapBufferWalk/1MiB", "MemmoveWalk/1MiB"},
                        {"EditorTypeAndFrame/100kB", "EditorSteadyFrame/100kB"}});
  benchmark::Shutdown();
  return 0;
}
