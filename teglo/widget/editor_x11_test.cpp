// End to end on Xvfb: a window of the X11 driver drawing with EGL on llvmpipe holds a single-line
// submit editor and a selectable label; xdotool types into it (a dead-key accent included),
// xclip reads what it copies and offers what it pastes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "teglo/app/window.h"
#include "teglo/app/window_testing.h"
#include "teglo/io/transfer.h"
#include "teglo/op/op.h"
#include "teglo/widget/editor.h"
#include "teglo/widget/selectable.h"
#include "teglo/widget/widget_testing.h"
#include "testing/child_process.h"
#include "testing/teglo_x11_window.h"

namespace teglo::widget {
namespace {

using zorvik::testing::ChildOptions;
using zorvik::testing::RunChild;

constexpr int64_t kLabelY = 50;  // where the label starts, below the field

// A tool's output. A query polled until it finds what it waits for passes must_succeed = false:
// its failures ("target ... not available" from xclip while nobody owns the selection yet; the
// owner `xclip -i` leaves behind takes the selection only after the command that started it has
// returned) mean "not yet" and give "".
std::string Tool(const std::vector<std::string>& argv, bool must_succeed = true) {
  ChildOptions o;
  o.argv = argv;
  o.timeout = std::chrono::seconds(20);
  auto r = RunChild(o);
  if (!must_succeed) return r.exit_code == 0 ? r.out : std::string();
  EXPECT_EQ(r.exit_code, 0) << argv[0] << ": " << r.err;
  return r.out;
}

class EditorX11Test : public teglo::testing::X11EglWindowTest {
 protected:
  EditorX11Test() {
    editor_.SingleLine = true;
    editor_.Submit = true;
    label_text_ = "hello selectable world";
  }

  void DrawFrame(app::FrameEvent& f) override {
    layout::Context gtx = app::NewContext(ops_, f);
    while (std::optional<EditorEvent> ev = editor_.Update(gtx)) {
      if (auto* s = std::get_if<SubmitEvent>(&*ev)) submits_.push_back(s->Text);
    }
    op::CallOp ink = widgettest::Material(ops_, {0, 0, 0, 255});
    op::CallOp sel = widgettest::Material(ops_, {150, 180, 255, 255});
    layout::Context field = gtx;
    field.Constraints = {{gtx.Constraints.Max.X, 0}, {gtx.Constraints.Max.X, 40}};
    editor_.Layout(field, &shaper_, font::Font{}, unit::Sp(16), ink, sel);
    op::TransformStack t = op::Offset({0, kLabelY}).Push(ops_);
    label_.SetText(label_text_);
    label_.Layout(gtx, &shaper_, font::Font{}, unit::Sp(16), ink, sel);
    t.Pop();
    f.Frame(ops_);
  }
  // A tool that may wait for the window (a clipboard read) runs while the loop goes on.
  std::string RunWhilePumping(const std::vector<std::string>& argv, bool must_succeed = true) {
    std::atomic<bool> done{false};
    std::string out;
    std::jthread t([&] {
      out = Tool(argv, must_succeed);
      done = true;
    });
    EXPECT_TRUE(Pump([&] { return done.load(); })) << argv[0];
    t.join();
    return out;
  }
  // xdotool with the window's loop running; then a few frames so the input is taken.
  void Xdo(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    RunWhilePumping(args);
    const int n = frames_;
    Pump([&] { return frames_ > n + 2; });
  }
  // The clipboard's text, polled: "" while nobody owns it.
  std::string Clipboard() {
    return RunWhilePumping({"xclip", "-display", display_.server->display(), "-o", "-selection", "clipboard"},
                           false);
  }

  text::Shaper shaper_ = widgettest::BuiltinShaper();
  Editor editor_;
  Selectable label_;
  std::string label_text_;
  std::vector<std::string> submits_;
};

TEST_F(EditorX11Test, TypingCopyPasteSubmitAndALabelWord) {
  const std::string d = display_.server->display();
  Tool({"setxkbmap", "-display", d, "-layout", "us", "-variant", "intl"});
  w_.Option({app::Size(unit::Dp(300), unit::Dp(100))});
  ASSERT_TRUE(Pump([&] { return frames_ > 1; }));
  ASSERT_FALSE(destroyed_) << destroy_err_;
  // A click into the field gives it the focus (without a window manager the keyboard follows
  // the pointer, which stays in the window).
  Xdo({"mousemove", "20", "15", "click", "1"});
  ASSERT_TRUE(Pump([&] { return editor_.Len() == 0 && frames_ > 4; }));

  Xdo({"type", "--delay", "20", "cafx"});
  Xdo({"key", "BackSpace"});
  Xdo({"key", "dead_acute", "e"});
  ASSERT_TRUE(Pump([&] { return editor_.Text() == "caf\xc3\xa9"; })) << editor_.Text();

  Xdo({"key", "ctrl+a", "ctrl+c"});
  ASSERT_TRUE(Pump([&] { return editor_.SelectedText() == "caf\xc3\xa9"; }));
  std::string got;
  EXPECT_TRUE(Pump([&] { return (got = Clipboard()) == "caf\xc3\xa9"; })) << got;

  // Text another program offers is pasted at the caret.
  Tool({"sh", "-c", "printf ' au lait' | xclip -display " + d + " -i -selection clipboard >/dev/null 2>&1"});
  ASSERT_TRUE(Pump([&] { return Clipboard() == " au lait"; }));
  Xdo({"key", "End", "ctrl+v"});
  ASSERT_TRUE(Pump([&] { return editor_.Text() == "caf\xc3\xa9 au lait"; })) << editor_.Text();

  Xdo({"key", "Return"});
  ASSERT_TRUE(Pump([&] { return !submits_.empty(); }));
  EXPECT_EQ(submits_, std::vector<std::string>{"caf\xc3\xa9 au lait"});
  EXPECT_EQ(editor_.Text(), "caf\xc3\xa9 au lait") << "Return submits and inserts nothing";

  // A double click on the label's middle word, then Ctrl+C, copies that word.
  std::vector<Region> regs;
  label_.Regions(6, 16, regs);
  ASSERT_FALSE(regs.empty());
  const image::Rectangle b = regs.front().Bounds;
  const std::string x = std::to_string((b.Min.X + b.Max.X) / 2), y = std::to_string(kLabelY + (b.Min.Y + b.Max.Y) / 2);
  Xdo({"mousemove", x, y, "click", "--repeat", "2", "--delay", "50", "1"});
  ASSERT_TRUE(Pump([&] { return label_.SelectedText() == "selectable"; })) << label_.SelectedText();
  Xdo({"key", "ctrl+c"});
  EXPECT_TRUE(Pump([&] { return (got = Clipboard()) == "selectable"; })) << got;
  EXPECT_FALSE(destroyed_) << destroy_err_;
}

// Pastes from an empty clipboard and from one holding only an image find nothing: the field and
// its selection stay as they are, and a later paste of text into the same field arrives.
TEST_F(EditorX11Test, PastesThatFindNothingChangeNothingAndTheNextPasteArrives) {
  const std::string d = display_.server->display();
  int answers = 0;
  app::WindowTesting::ObserveInput(w_, [&](const io::event::Event& e) {
    if (std::holds_alternative<io::transfer::DataEvent>(e)) ++answers;
  });
  w_.Option({app::Size(unit::Dp(300), unit::Dp(100))});
  ASSERT_TRUE(Pump([&] { return frames_ > 1; }));
  Xdo({"mousemove", "20", "15", "click", "1"});
  Xdo({"type", "--delay", "20", "abc"});
  Xdo({"key", "ctrl+a"});
  ASSERT_TRUE(Pump([&] { return editor_.SelectedText() == "abc"; })) << editor_.Text();
  // A few frames: the editor has taken an answer delivered before them.
  const auto settle = [&] {
    const int n = frames_;
    ASSERT_TRUE(Pump([&] { return frames_ > n + 2; }));
  };

  // Nobody owns the clipboard; then xclip offers only an image, so the window's text conversion
  // is refused.
  const std::function<void()> clipboards[] = {
      [] {},
      [&] {
        Tool({"sh", "-c",
              "printf 'not text' | xclip -display " + d +
                  " -i -selection clipboard -t image/png >/dev/null 2>&1"});
        ASSERT_TRUE(Pump([&] {
          return RunWhilePumping({"xclip", "-display", d, "-o", "-selection", "clipboard", "-t", "TARGETS"},
                                 false)
                     .find("image/png") != std::string::npos;
        }));
      },
  };
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    clipboards[i]();
    Xdo({"key", "ctrl+v"});
    ASSERT_TRUE(Pump([&] { return answers == i + 1; }));
    settle();
    EXPECT_EQ(editor_.Text(), "abc");
    EXPECT_EQ(editor_.SelectedText(), "abc");
  }

  // Text: the same field's paste replaces the selection with it.
  Tool({"sh", "-c", "printf 'xyz' | xclip -display " + d + " -i -selection clipboard >/dev/null 2>&1"});
  ASSERT_TRUE(Pump([&] { return Clipboard() == "xyz"; }));
  Xdo({"key", "ctrl+v"});
  ASSERT_TRUE(Pump([&] { return editor_.Text() == "xyz"; })) << editor_.Text();
  EXPECT_EQ(answers, 3);
  EXPECT_FALSE(destroyed_) << destroy_err_;
}

}  // namespace
}  // namespace teglo::widget
