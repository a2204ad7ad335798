// The clipboard on a real compositor with a real other program: weston nested in Xvfb with
// kiosk-shell, and wl-clipboard's wl-copy and wl-paste as the program on the other side.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "teglo/app/wayland/input_fixture.h"
#include "teglo/app/window.h"
#include "teglo/app/window_testing.h"
#include "teglo/io/clipboard.h"
#include "teglo/io/stream.h"
#include "teglo/io/transfer.h"
#include "teglo/op/clip/clip.h"
#include "teglo/op/paint/paint.h"
#include "testing/child_process.h"
#include "testing/teglo_weston_window.h"

extern char** environ;

namespace teglo::app::wayland {
namespace {

class WaylandClipboardWestonTest : public teglo::testing::WestonWindowTest {
 protected:
  void SetUp() override {
    StartWeston({.shell = "kiosk-shell.so"});
    if (HasFatalFailure()) return;
    WindowTesting::ObserveInput(w_, [this](const io::event::Event& e) {
      if (auto* d = std::get_if<io::transfer::DataEvent>(&e)) {
        if (std::optional<std::string> text = ReadData(*d)) {
          data_.push_back(std::move(*text));
        } else {
          ++nothing_;
        }
      }
    });
  }
  void TearDown() override {
    if (copier_ > 0) zorvik::testing::KillAndReap(copier_);
    WestonWindowTest::TearDown();
  }

  // The window's content, a handler of the whole window for the clipboard, and the commands
  // queued for this frame.
  void DrawFrame(FrameEvent& f) override {
    layout::Context gtx = NewContext(ops_, f);
    op::paint::FillShape(ops_, kFill, op::clip::Rect{{{0, 0}, f.Size}}.Op());
    op::clip::Stack s = op::clip::Rect{{{0, 0}, f.Size}}.Push(ops_);
    io::event::Op(ops_, tag_);
    s.Pop();
    while (gtx.Source.Event(io::transfer::TargetFilter{tag_, "application/text"})) {
    }
    for (auto& c : commands_) c(gtx.Source);
    commands_.clear();
    f.Frame(ops_);
  }
  void Open() {
    w_.Option({Size(unit::Dp(200), unit::Dp(100))});
    ASSERT_TRUE(Pump([&] { return frames_ > 1 && config_.Focused; }));
  }
  void InFrame(std::function<void(io::input::Source)> c) {
    commands_.push_back(std::move(c));
    ASSERT_TRUE(Pump([&] { return commands_.empty(); }));
  }
  // Runs a wl-clipboard program while the window's loop goes on (it may have to answer it).
  zorvik::testing::ChildResult Tool(std::vector<std::string> argv) {
    zorvik::testing::ChildOptions o;
    o.argv = std::move(argv);
    o.env["WAYLAND_DISPLAY"] = weston_->socket_path();
    return RunWhilePumping(std::move(o));
  }

  int tag_value_ = 0;
  io::event::Tag tag_ = io::event::TagOf(&tag_value_);
  std::vector<std::function<void(io::input::Source)>> commands_;
  std::vector<std::string> data_;  // the texts pasted
  size_t nothing_ = 0;             // pastes answered with nothing to paste
  int copier_ = -1;
};

TEST_F(WaylandClipboardWestonTest, TextCopiedInTheWindowIsPastedByWlPaste) {
  Open();
  const std::string text = "Zorvik clipboard: grüße";
  InFrame([&](io::input::Source s) {
    s.Execute(io::clipboard::WriteCmd{"application/text", std::make_shared<io::BytesReader>(text)});
  });
  zorvik::testing::ChildResult r = Tool({"wl-paste", "--no-newline"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, text);
  // Every type it may ask for gets the same text.
  r = Tool({"wl-paste", "--no-newline", "--type", "STRING"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, text);
}

// One handler pastes first from the empty clipboard, then, with wl-copy's text on it, again: the
// empty paste is answered, and the text reaches the same handler.
TEST_F(WaylandClipboardWestonTest, TextFromWlCopyArrivesAfterAPasteFromTheEmptyClipboard) {
  Open();
  const auto paste = [&] {
    InFrame([this](io::input::Source s) { s.Execute(io::clipboard::ReadCmd{tag_}); });
  };
  paste();
  ASSERT_TRUE(Pump([&] { return nothing_ == 1; }));
  EXPECT_TRUE(data_.empty());
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("WAYLAND_DISPLAY=")) env.emplace_back(*e);
  }
  env.push_back("WAYLAND_DISPLAY=" + weston_->socket_path());
  const std::string text = "from wl-copy: ünïcode";
  copier_ = zorvik::testing::StartBackground({"wl-copy", "--foreground", text}, env).pid;
  ASSERT_GT(copier_, 0);
  // The selection reaches the window once it has the keyboard focus back from wl-copy's surface:
  // the same handler pastes until the text is there, each paste answered before the next.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (data_.empty() && std::chrono::steady_clock::now() < deadline) {
    const size_t answers = nothing_ + data_.size();
    paste();
    ASSERT_TRUE(Pump([&] { return nothing_ + data_.size() > answers; }));
  }
  ASSERT_EQ(data_.size(), 1u);
  EXPECT_EQ(data_.front(), text);
}

}  // namespace
}  // namespace teglo::app::wayland
