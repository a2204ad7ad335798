// What every window driver owes the window, as typed tests that a driver's test binary runs
// against its real driver. The parameter is a traits type:
//
//   struct X11Traits {
//     static void SetUp();      // starts what the driver needs (Xvfb) and registers its constructor
//     static void TearDown();   // removes the constructor and stops what SetUp started
//     static std::vector<teglo::app::Option> Options();  // extra options of every window
//   };
//   INSTANTIATE_TYPED_TEST_SUITE_P(X11, DriverContract, ::testing::Types<X11Traits>);
//
// The driver must show the window by itself (a first frame comes without input), and its
// dispatch must wake for Invalidate from any thread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "teglo/app/frame.h"
#include "teglo/app/window.h"
#include "teglo/op/clip/clip.h"
#include "teglo/op/ops.h"
#include "teglo/op/paint/paint.h"

namespace teglo::app::contract {

// The events of w until one of kind T, which is returned; a DestroyEvent on the way fails.
template <class T>
T EventOf(Window& w, op::Ops& ops) {
  for (;;) {
    Event e = w.Event();
    if (auto* t = std::get_if<T>(&e)) return std::move(*t);
    if (auto* d = std::get_if<DestroyEvent>(&e)) {
      ADD_FAILURE() << "destroyed: " << (d->Err ? d->Err->Text() : "no error");
      return T{};
    }
    // Frames are drawn (empty) so the driver goes on.
    if (auto* f = std::get_if<FrameEvent>(&e)) {
      NewContext(ops, *f);
      f->Frame(ops);
    }
  }
}

template <class Traits>
class DriverContract : public ::testing::Test {
 protected:
  void SetUp() override { Traits::SetUp(); }
  void TearDown() override { Traits::TearDown(); }

  // A window with the traits' options and opts, shown.
  void Open(Window& w, std::vector<Option> opts) {
    std::vector<Option> all = Traits::Options();
    all.insert(all.end(), opts.begin(), opts.end());
    w.Option(std::move(all));
  }
  // Closes w and waits for its DestroyEvent, which must carry no error.
  void Close(Window& w) {
    w.Perform(io::system::Action::kClose);
    Destroyed(w);
  }
  // Runs w's loop to its DestroyEvent, which must carry no error.
  void Destroyed(Window& w) {
    for (;;) {
      Event e = w.Event();
      if (auto* d = std::get_if<DestroyEvent>(&e)) {
        EXPECT_FALSE(d->Err.has_value()) << d->Err->Text();
        return;
      }
      if (auto* f = std::get_if<FrameEvent>(&e)) {
        NewContext(ops_, *f);
        f->Frame(ops_);
      }
    }
  }

  op::Ops ops_;
};

TYPED_TEST_SUITE_P(DriverContract);

TYPED_TEST_P(DriverContract, ReportsItsConfigurationAndAFirstFrame) {
  Window w;
  this->Open(w, {Title("Contract"), Size(unit::Dp(200), unit::Dp(100))});
  ConfigEvent c = EventOf<ConfigEvent>(w, this->ops_);
  EXPECT_EQ(c.Config.Title, "Contract");
  EXPECT_GT(c.Config.Size.X, 0);
  EXPECT_GT(c.Config.Size.Y, 0);
  // A frame comes by itself; it is drawn with a little content.
  FrameEvent f = EventOf<FrameEvent>(w, this->ops_);
  EXPECT_GT(f.Size.X, 0);
  EXPECT_GT(f.Size.Y, 0);
  layout::Context gtx = NewContext(this->ops_, f);
  op::paint::FillShape(this->ops_, {255, 0, 0, 255}, op::clip::Rect{{{0, 0}, {10, 10}}}.Op());
  EXPECT_TRUE(gtx.Source.Enabled());
  f.Frame(this->ops_);
  this->Close(w);
}

TYPED_TEST_P(DriverContract, TakesOptionsFromAnotherThread) {
  Window w;
  this->Open(w, {Title("First")});
  EventOf<FrameEvent>(w, this->ops_);
  std::jthread other([&] { w.Option({Title("Second")}); });
  other.join();
  for (;;) {
    ConfigEvent c = EventOf<ConfigEvent>(w, this->ops_);
    if (c.Config.Title == "Second" || ::testing::Test::HasFailure()) break;
  }
  this->Close(w);
}

TYPED_TEST_P(DriverContract, InvalidateFromAnotherThreadWakesTheLoop) {
  Window w;
  this->Open(w, {});
  FrameEvent f = EventOf<FrameEvent>(w, this->ops_);
  NewContext(this->ops_, f);
  f.Frame(this->ops_);
  // The loop may not have gone idle yet when a call comes: keep asking until it answers.
  std::atomic<bool> woken{false};
  std::jthread other([&] {
    while (!woken.load()) {
      w.Invalidate();
      std::this_thread::yield();
    }
  });
  for (;;) {
    Event e = w.Event();
    if (std::holds_alternative<WakeupEvent>(e)) break;
    if (auto* fe = std::get_if<FrameEvent>(&e)) {
      NewContext(this->ops_, *fe);
      fe->Frame(this->ops_);
      break;  // an invalidated window may answer with its frame directly
    }
    if (std::holds_alternative<DestroyEvent>(e)) {
      ADD_FAILURE() << "destroyed";
      break;
    }
  }
  woken = true;
  other.join();
  this->Close(w);
}

TYPED_TEST_P(DriverContract, RaiseFromAnotherThreadWhileClosing) {
  Window w;
  this->Open(w, {});
  EventOf<FrameEvent>(w, this->ops_);
  std::atomic<bool> stop{false};
  std::jthread raiser([&] {
    while (!stop.load()) {
      w.Perform(io::system::Action::kRaise);
      std::this_thread::yield();
    }
  });
  this->Close(w);
  stop = true;
  raiser.join();
}

TYPED_TEST_P(DriverContract, OpensAgainAfterItsDestruction) {
  Window w;
  this->Open(w, {Title("Once")});
  EventOf<FrameEvent>(w, this->ops_);
  this->Close(w);
  // The next Event makes a new platform window, with the options given since.
  this->Open(w, {Title("Twice")});
  EXPECT_EQ(EventOf<ConfigEvent>(w, this->ops_).Config.Title, "Twice");
  EventOf<FrameEvent>(w, this->ops_);
  this->Close(w);
}

// A platform window is destroyed once, however many closes it is asked for (a quit closes every
// window, also one already closing): its loop gets one DestroyEvent, and the next platform window
// opens and shows as asked, with nothing of the old one's destruction coming after it.
TYPED_TEST_P(DriverContract, AskedToCloseTwiceItIsDestroyedOnce) {
  Window w;
  for (const bool from_another_thread : {false, true}) {
    SCOPED_TRACE(from_another_thread ? "from another thread" : "on the loop");
    this->Open(w, {Title("Closed twice")});
    EventOf<FrameEvent>(w, this->ops_);
    const auto close_twice = [&w] {
      w.Perform(io::system::Action::kClose);
      w.Perform(io::system::Action::kClose);
    };
    if (from_another_thread) {
      std::jthread(close_twice).join();
    } else {
      close_twice();
    }
    this->Destroyed(w);
    this->Open(w, {Title("Open again")});
    EXPECT_EQ(EventOf<ConfigEvent>(w, this->ops_).Config.Title, "Open again");
    EventOf<FrameEvent>(w, this->ops_);
    this->Close(w);
  }
}

REGISTER_TYPED_TEST_SUITE_P(DriverContract, ReportsItsConfigurationAndAFirstFrame,
                            TakesOptionsFromAnotherThread, InvalidateFromAnotherThreadWakesTheLoop,
                            RaiseFromAnotherThreadWhileClosing, OpensAgainAfterItsDestruction,
                            AskedToCloseTwiceItIsDestroyedOnce);

}  // namespace teglo::app::contract
