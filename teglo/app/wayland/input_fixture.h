// A Wayland window on the test compositor (run on a thread of its own, with the data-device and
// tablet managers), for the clipboard and tablet tests: the window's loop is pumped from the test,
// the input its driver delivers is recorded, and commands (clipboard reads and writes) run in its
// frames as a handler would run them.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "teglo/app/wayland/window.h"
#include "teglo/app/window.h"
#include "teglo/app/window_testing.h"
#include "teglo/base/error.h"
#include "teglo/base/fd.h"
#include "teglo/io/clipboard.h"
#include "teglo/io/event.h"
#include "teglo/io/pointer.h"
#include "teglo/io/stream.h"
#include "teglo/io/transfer.h"
#include "teglo/op/clip/clip.h"
#include "testing/teglo_window_pump.h"
#include "testing/temp_dir.h"
#include "testing/wl_test_compositor/server.h"

namespace teglo::app::wayland {

// Reads a descriptor to its end (blocking) and closes it.
inline std::string ReadToEndAndClose(int fd) {
  std::string out = ReadToEnd(fd);
  close(fd);
  return out;
}

// The bytes a clipboard data event opens; none for a paste that found nothing to paste (its
// reader fails so, and only so).
inline std::optional<std::string> ReadData(const io::transfer::DataEvent& d) {
  std::shared_ptr<io::ReadCloser> r = d.Open();
  Result<std::string> out = io::ReadAll(*r);
  (void)r->Close();
  if (out) return std::move(*out);
  EXPECT_EQ(out.error().Text(), io::clipboard::kNothingToPaste);
  return std::nullopt;
}

class WaylandInputTest : public ::testing::Test {
 protected:
  void Start(zorvik::testing::wl::ServerOptions opts = {}, bool data_device = true) {
    // The test plays the source of every paste: the window waits for it as long as it takes, so a
    // loaded machine cannot end a read the test is about to write.
    io::clipboard::SetPasteWait(std::chrono::minutes(10));
    opts.desktop = true;
    opts.data_device = data_device;
    opts.tablet = true;
    if (!opts.capabilities) opts.capabilities = 1 | 2;  // pointer and keyboard
    socket_ = (dir_.path() / "wl-input").string();
    std::string error;
    server_ = zorvik::testing::wl::Server::Create(opts, socket_, &error);
    ASSERT_NE(server_, nullptr) << error;
    server_->StartThread();
    setenv("WAYLAND_DISPLAY", socket_.c_str(), 1);
    SetWaylandDriver(&NewWindow);
    SetX11Driver({});
    WindowTesting::ObserveInput(w_, [this](const io::event::Event& e) { Record(e); });
  }
  void TearDown() override {
    SetWaylandDriver({});
    io::clipboard::SetPasteWait(io::clipboard::kPasteWait);
  }

  void Record(const io::event::Event& e) {
    if (auto* p = std::get_if<io::pointer::Event>(&e)) {
      pointer_.push_back(*p);
    } else if (auto* d = std::get_if<io::transfer::DataEvent>(&e)) {
      data_types_.push_back(d->Type);
      if (std::optional<std::string> text = ReadData(*d)) {
        data_.push_back(std::move(*text));
      } else {
        ++nothing_;
      }
    }
  }

  // Runs the window's loop until done() holds (false after 10 s or once the window is gone);
  // another thread wakes the loop every 5 ms, so a condition that input alone would not wake is
  // still seen.
  bool Pump(const std::function<bool()>& done) {
    if (destroyed_) return done();
    return teglo::testing::PumpWindow(w_, done, [this] { return Step(); }, {.tick = std::chrono::milliseconds(5)});
  }
  // One event of the window; false once the window is gone.
  bool Step() {
    Event e = w_.Event();
    if (auto* f = std::get_if<FrameEvent>(&e)) {
      ++frames_;
      layout::Context gtx = NewContext(ops_, *f);
      op::clip::Stack s = op::clip::Rect{{{0, 0}, {10000, 10000}}}.Push(ops_);
      io::event::Op(ops_, tag_);
      s.Pop();
      // Drain what reached the handler through the router.
      while (auto ev = gtx.Source.Event(io::pointer::Filter{tag_, kAllKinds, {-1000, 1000}, {-1000, 1000}},
                                        io::transfer::TargetFilter{tag_, "application/text"})) {
        if (auto* p = std::get_if<io::pointer::Event>(&*ev)) routed_.push_back(*p);
      }
      // The other pasting handlers take their answers too, before any command: an answer nobody
      // has taken is not yet part of the state this frame's commands see, so a paste would still
      // find its handler among those waiting and be served by that answer, without a read.
      for (size_t i = 0; i < std::min(pastes_, pasters_.size()); ++i) {
        while (gtx.Source.Event(io::transfer::TargetFilter{io::event::TagOf(&pasters_[i]), "application/text"})) {
        }
      }
      for (auto& c : commands_) c(gtx.Source);
      commands_.clear();
      f->Frame(ops_);
    } else if (auto* c = std::get_if<ConfigEvent>(&e)) {
      focused_ = c->Config.Focused;
    } else if (std::get_if<DestroyEvent>(&e) != nullptr) {
      destroyed_ = true;
    }
    return !destroyed_;
  }
  // Opens the window and runs it until its first frame.
  void Open(std::vector<Option> opts = {}) {
    opts.push_back(CustomRenderer(true));
    w_.Option(std::move(opts));
    ASSERT_TRUE(Pump([&] { return frames_ > 0; }));
  }
  // Runs a command in the next frame and waits for that frame.
  void InFrame(std::function<void(io::input::Source)> c) {
    commands_.push_back(std::move(c));
    const int n = frames_;
    w_.Invalidate();
    ASSERT_TRUE(Pump([&] { return frames_ > n && commands_.empty(); }));
  }
  // A paste of the handler, by default one of its own: a handler still waiting for an answer is
  // not asked for twice, another one is, so two pastes of their own reach the window even while
  // the first is pending.
  void Paste(std::optional<io::event::Tag> by = std::nullopt) {
    io::event::Tag tag = by ? *by : io::event::TagOf(&pasters_[pastes_++ % pasters_.size()]);
    InFrame([tag](io::input::Source s) { s.Execute(io::clipboard::ReadCmd{tag}); });
  }
  void Copy(const std::string& text) {
    InFrame([text](io::input::Source s) {
      s.Execute(io::clipboard::WriteCmd{"application/text", std::make_shared<io::BytesReader>(text)});
    });
  }
  // The requests recorded that start with prefix.
  std::vector<std::string> Requests(const std::string& prefix) {
    std::vector<std::string> out;
    for (std::string& r : server_->Requests()) {
      if (r.starts_with(prefix)) out.push_back(std::move(r));
    }
    return out;
  }
  // Sends a mouse motion after whatever the compositor sent before and runs the window until it
  // arrives: everything before it has been handled then. Returns the index of that motion in
  // pointer_.
  size_t SyncInput() {
    if (!pointer_entered_) {
      server_->PointerEnter(1, 1, 1);
      pointer_entered_ = true;
    }
    const size_t n = pointer_.size();
    server_->PointerMotion(++sync_time_, 1, 1);
    size_t marker = n;
    EXPECT_TRUE(Pump([&] {
      for (size_t i = n; i < pointer_.size(); ++i) {
        if (pointer_[i].Source == io::pointer::Source::kMouse &&
            pointer_[i].Kind == io::pointer::Kind::kMove) {
          marker = i;
          return true;
        }
      }
      return false;
    }));
    return marker;
  }
  bool PumpUntilSaw(const std::string& prefix) {
    return Pump([&] { return server_->Saw(prefix); });
  }

  static constexpr io::pointer::Kind kAllKinds = io::pointer::Kind::kCancel | io::pointer::Kind::kPress |
                                                 io::pointer::Kind::kRelease | io::pointer::Kind::kMove |
                                                 io::pointer::Kind::kDrag | io::pointer::Kind::kScroll;

  zorvik::testing::TempDir dir_;
  std::string socket_;
  std::unique_ptr<zorvik::testing::wl::Server> server_;
  Window w_;
  op::Ops ops_;
  int tag_value_ = 0;
  io::event::Tag tag_ = io::event::TagOf(&tag_value_);
  std::array<int, 64> pasters_{};
  size_t pastes_ = 0;
  int frames_ = 0;
  bool destroyed_ = false;
  bool focused_ = false;
  bool pointer_entered_ = false;
  uint32_t sync_time_ = 90000;
  std::vector<std::function<void(io::input::Source)>> commands_;
  std::vector<io::pointer::Event> pointer_;
  std::vector<io::pointer::Event> routed_;
  std::vector<std::string> data_types_;
  std::vector<std::string> data_;  // the texts pasted
  size_t nothing_ = 0;             // pastes answered with nothing to paste
};

}  // namespace teglo::app::wayland
