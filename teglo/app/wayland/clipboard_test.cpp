// The Wayland clipboard against the test compositor, which announces selection offers with the
// types a test chooses and hands the window's pipes over as real descriptors, and asks the
// window's data source for its text as a pasting program would.
#include "teglo/app/wayland/clipboard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "teglo/app/wayland/clipboard_sender.h"
#include "teglo/app/wayland/input_fixture.h"
#include "teglo/io/clipboard.h"
#include "testing/watchdog.h"

namespace teglo::app::wayland {
namespace {

namespace wl = zorvik::testing::wl;
using Strings = std::vector<std::string>;

std::string Text(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 13 + i / 4093) % 26);
  return s;
}

void WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = write(fd, s.data() + off, s.size() - off);
    ASSERT_GT(n, 0);
    off += static_cast<size_t>(n);
  }
}

class WaylandClipboardTest : public WaylandInputTest {
 protected:
  // Each test starts with SIGPIPE at its default disposition, as in a program that never touched
  // it: a send into a pipe without reader would end the test unless the toolkit sees to it.
  void SetUp() override {
    struct sigaction def {};
    def.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &def, &old_);
  }
  void TearDown() override {
    WaylandInputTest::TearDown();
    sigaction(SIGPIPE, &old_, nullptr);
  }

  void StartAndOpen() {
    Start();
    Open();
    ASSERT_TRUE(PumpUntilSaw("wl_data_device_manager.get_data_device"));
  }
  // Waits for the window's receive requests (n of them).
  std::vector<wl::DataDeviceServer::Receive> Receives(size_t n) {
    std::vector<wl::DataDeviceServer::Receive> got;
    EXPECT_TRUE(Pump([&] {
      for (auto& r : server_->data_devices()->TakeReceives()) got.push_back(r);
      return got.size() >= n;
    }));
    return got;
  }
  // Everything the window's source sends for a request of the type, read while the window runs.
  std::string Request(const std::string& type) {
    int fd = server_->data_devices()->RequestSelection(type);
    EXPECT_GE(fd, 0);
    if (fd < 0) return "";
    std::string got;
    std::atomic<bool> done{false};
    std::jthread reader([&] {
      got = ReadToEndAndClose(fd);
      done = true;
    });
    EXPECT_TRUE(Pump([&] { return done.load(); }));
    reader.join();
    return got;
  }
  // A copy as a marker: once the compositor saw its selection, every request made before it was
  // seen too.
  void Marker() {
    ++sources_;
    Copy("marker");
    const int source = sources_;
    ASSERT_TRUE(PumpUntilSaw("wl_data_device.set_selection " + std::to_string(source)));
  }

  struct sigaction old_ {};
  int sources_ = 0;  // data sources made by markers
};

TEST_F(WaylandClipboardTest, TheMostPreferredTextTypeIsReadAndANewSelectionDropsTheOldOffer) {
  StartAndOpen();
  struct Case {
    Strings offered;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {{"text/plain", "UTF8_STRING"}, "UTF8_STRING"},
      {{"text/plain;charset=utf-8", "text/plain"}, "text/plain"},
      {{"STRING", "TEXT", "text/plain;charset=utf8"}, "text/plain;charset=utf8"},
      {{"TEXT", "STRING"}, "TEXT"},
      {{"STRING"}, "STRING"},
      {{"image/png", "text/html"}, std::nullopt},
      {{}, std::nullopt},
  };
  int previous = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.offered));
    const int offer = server_->data_devices()->OfferSelection(c.offered);
    ASSERT_GT(offer, 0);
    SyncInput();
    if (previous != 0) {
      EXPECT_TRUE(PumpUntilSaw("wl_data_offer.destroy " + std::to_string(previous)));
    }
    previous = offer;
    const size_t delivered = data_.size();
    const size_t nothing = nothing_;
    Paste();
    if (!c.want) {
      // No read: the paste is answered with nothing to paste. An offer without a text type is not
      // even kept.
      ASSERT_TRUE(Pump([&] { return nothing_ > nothing; }));
      Marker();
      EXPECT_TRUE(Requests("wl_data_offer.receive " + std::to_string(offer)).empty());
      EXPECT_TRUE(server_->Saw("wl_data_offer.destroy " + std::to_string(offer)));
      EXPECT_EQ(data_.size(), delivered);
      EXPECT_EQ(nothing_, nothing + 1);
      previous = 0;
      continue;
    }
    auto got = Receives(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].offer, offer);
    EXPECT_EQ(got[0].type, *c.want);
    WriteAll(got[0].fd, "text of " + *c.want);
    close(got[0].fd);
    ASSERT_TRUE(Pump([&] { return data_.size() > delivered; }));
    EXPECT_EQ(data_.back(), "text of " + *c.want);
    EXPECT_EQ(data_types_.back(), "application/text");
    EXPECT_EQ(nothing_, nothing);
  }
  // The selection cleared: a paste reads nothing and is answered so.
  server_->data_devices()->ClearSelection();
  SyncInput();
  const size_t delivered = data_.size();
  const size_t nothing = nothing_;
  Paste();
  ASSERT_TRUE(Pump([&] { return nothing_ > nothing; }));
  Marker();
  EXPECT_TRUE(server_->data_devices()->TakeReceives().empty());
  EXPECT_EQ(data_.size(), delivered);
  EXPECT_EQ(nothing_, nothing + 1);
  EXPECT_EQ(data_types_.back(), "application/text");
}

// One handler pastes over and over: every paste is answered, also one that finds nothing to read,
// so the handler's next paste reaches the compositor again.
TEST_F(WaylandClipboardTest, EveryPasteIsAnsweredSoTheSameHandlerPastesAgain) {
  StartAndOpen();
  // The fixture's handler: it takes each answer before its next paste.
  const io::event::Tag tag = tag_;
  // No selection yet, then one without a text type: each paste is answered with nothing, once.
  Paste(tag);
  ASSERT_TRUE(Pump([&] { return nothing_ == 1; }));
  server_->data_devices()->OfferSelection({"image/png"});
  SyncInput();
  Paste(tag);
  ASSERT_TRUE(Pump([&] { return nothing_ == 2; }));
  // Now text: the same handler's paste is read and arrives.
  const int offer = server_->data_devices()->OfferSelection({"text/plain"});
  SyncInput();
  Paste(tag);
  auto got = Receives(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].offer, offer);
  WriteAll(got[0].fd, "after nothing");
  close(got[0].fd);
  ASSERT_TRUE(Pump([&] { return !data_.empty(); }));
  EXPECT_EQ(data_, Strings{"after nothing"});
  // Cleared again: answered with nothing again, and text after that arrives again.
  server_->data_devices()->ClearSelection();
  SyncInput();
  Paste(tag);
  ASSERT_TRUE(Pump([&] { return nothing_ == 3; }));
  server_->data_devices()->OfferSelection({"UTF8_STRING"});
  SyncInput();
  Paste(tag);
  got = Receives(1);
  ASSERT_EQ(got.size(), 1u);
  WriteAll(got[0].fd, "again");
  close(got[0].fd);
  ASSERT_TRUE(Pump([&] { return data_.size() == 2; }));
  EXPECT_EQ(data_.back(), "again");
  Marker();
  EXPECT_EQ(nothing_, 3u);
  EXPECT_EQ(data_types_, Strings(5, "application/text"));
}

// A source that never writes nor closes its pipe: after the wait the paste is answered with
// nothing, with no wake-up from outside, and the same handler's next paste is read again; what the
// source might still write for the first has nowhere to go.
TEST_F(WaylandClipboardTest, ASilentSourceIsAnsweredWithNothingAfterTheWait) {
  StartAndOpen();
  // The fixture's handler: it takes each answer before its next paste.
  const io::event::Tag tag = tag_;
  server_->data_devices()->OfferSelection({"text/plain"});
  SyncInput();
  io::clipboard::SetPasteWait(std::chrono::seconds(1));
  const auto asked = std::chrono::steady_clock::now();
  Paste(tag);
  auto got = Receives(1);
  ASSERT_EQ(got.size(), 1u);
  {
    // Only the window's own wait may wake its loop now.
    zorvik::testing::Watchdog dog(std::chrono::seconds(30), [this] { w_.Invalidate(); });
    while (nothing_ == 0 && !destroyed_) Step();
    EXPECT_FALSE(dog.fired());
  }
  EXPECT_EQ(nothing_, 1u);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
  EXPECT_TRUE(data_.empty());
  const int abandoned = got[0].fd;
  Paste(tag);
  got = Receives(1);
  ASSERT_EQ(got.size(), 1u);
  // The abandoned read's pipe has no reader left, so the source's late answer cannot reach the
  // paste now waiting (its own pipe).
  pollfd p{.fd = abandoned, .events = POLLOUT, .revents = 0};
  ASSERT_EQ(poll(&p, 1, 0), 1);
  EXPECT_NE(p.revents & POLLERR, 0);
  close(abandoned);
  WriteAll(got[0].fd, "answered");
  close(got[0].fd);
  ASSERT_TRUE(Pump([&] { return !data_.empty(); }));
  EXPECT_EQ(data_, Strings{"answered"});
}

// A compositor without a data-device manager: pastes are answered with nothing, each time.
TEST_F(WaylandClipboardTest, WithoutADataDevicePastesAreAnsweredWithNothing) {
  Start({}, false);
  Open();
  // The fixture's handler: it takes each answer before its next paste.
  const io::event::Tag tag = tag_;
  for (size_t n = 1; n <= 3; ++n) {
    Paste(tag);
    ASSERT_TRUE(Pump([&] { return nothing_ == n; }));
  }
  EXPECT_TRUE(data_.empty());
  EXPECT_FALSE(server_->Saw("wl_data_device_manager.get_data_device"));
}

TEST_F(WaylandClipboardTest, ASecondPasteWaitsForTheFirstAndLargeTextsArriveWhole) {
  StartAndOpen();
  const int offer = server_->data_devices()->OfferSelection({"text/plain"});
  SyncInput();
  Paste();
  Paste();
  Marker();
  auto got = Receives(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Requests("wl_data_offer.receive").size(), 1u);
  // More than a pipe holds, while the window goes on.
  const std::string big = Text(1 << 20);
  std::jthread writer([&] {
    WriteAll(got[0].fd, big);
    close(got[0].fd);
  });
  ASSERT_TRUE(Pump([&] { return !data_.empty(); }));
  writer.join();
  ASSERT_EQ(data_.size(), 1u);
  EXPECT_EQ(data_[0].size(), big.size());
  EXPECT_EQ(data_[0], big);
  // Delivered: the next paste reads again, from the same offer.
  Paste();
  got = Receives(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].offer, offer);
  close(got[0].fd);
  ASSERT_TRUE(Pump([&] { return data_.size() == 2; }));
  EXPECT_EQ(data_[1], "");
}

TEST_F(WaylandClipboardTest, AReadInProgressAtCloseDeliversNothing) {
  StartAndOpen();
  server_->data_devices()->OfferSelection({"UTF8_STRING"});
  SyncInput();
  Paste();
  auto got = Receives(1);
  ASSERT_EQ(got.size(), 1u);
  WriteAll(got[0].fd, "part of it");
  w_.Perform(io::system::Action::kClose);
  ASSERT_TRUE(Pump([&] { return destroyed_; }));
  // The read end is closed at once: the source sees its reader gone.
  pollfd p{.fd = got[0].fd, .events = POLLOUT, .revents = 0};
  ASSERT_EQ(poll(&p, 1, 0), 1);
  EXPECT_NE(p.revents & POLLERR, 0);
  close(got[0].fd);
  EXPECT_TRUE(data_.empty());
}

TEST_F(WaylandClipboardTest, ACopyOffersTheTextTypesAndAnswersAnyTypeWithTheSameBytes) {
  StartAndOpen();
  server_->KeyboardEnter(4711);
  ASSERT_TRUE(Pump([&] { return focused_; }));
  const std::string text = "grüße, Zorvik";
  Copy(text);
  ASSERT_TRUE(PumpUntilSaw("wl_data_device.set_selection 1 "));
  Strings want = {"wl_data_device_manager.create_data_source 1"};
  for (std::string_view t : kClipboardMimeTypes) want.push_back("wl_data_source.offer 1 " + std::string(t));
  // The selection quotes the seat's last serial.
  want.push_back("wl_data_device.set_selection 1 4711");
  Strings got;
  for (std::string& r : server_->Requests()) {
    if (r.starts_with("wl_data_source.") || r.starts_with("wl_data_device.") ||
        r.starts_with("wl_data_device_manager.create_data_source")) {
      got.push_back(r);
    }
  }
  EXPECT_EQ(got, want);
  for (const char* type : {"text/plain;charset=utf8", "UTF8_STRING", "STRING", "image/png"}) {
    EXPECT_EQ(Request(type), text) << type;
  }
  // More than a pipe holds.
  const std::string big = Text((1 << 20) + 17);
  Copy(big);
  ASSERT_TRUE(PumpUntilSaw("wl_data_device.set_selection 2 "));
  std::string answer = Request("TEXT");
  EXPECT_EQ(answer.size(), big.size());
  EXPECT_EQ(answer, big);
}

TEST_F(WaylandClipboardTest, CopyingTwiceReplacesTheSourceAndCancelsAreForTheirOwnSource) {
  StartAndOpen();
  Copy("one");
  ASSERT_TRUE(PumpUntilSaw("wl_data_device.set_selection 1 "));
  Copy("two");
  ASSERT_TRUE(PumpUntilSaw("wl_data_device.set_selection 2 "));
  // The first source went before the second was made.
  Strings got;
  for (std::string& r : server_->Requests()) {
    if (r.starts_with("wl_data_source.destroy") ||
        r.starts_with("wl_data_device_manager.create_data_source")) {
      got.push_back(r);
    }
  }
  EXPECT_EQ(got, (Strings{"wl_data_device_manager.create_data_source 1", "wl_data_source.destroy 1",
                          "wl_data_device_manager.create_data_source 2"}));
  EXPECT_EQ(Request("UTF8_STRING"), "two");
  // A cancel for the old source changes nothing; one for the current source ends our clipboard.
  server_->data_devices()->CancelSource(1);
  EXPECT_EQ(Request("UTF8_STRING"), "two");
  server_->data_devices()->CancelSource(2);
  ASSERT_TRUE(PumpUntilSaw("wl_data_source.destroy 2"));
  EXPECT_EQ(server_->data_devices()->SelectionSource(), 0);
}

TEST_F(WaylandClipboardTest, AReaderThatLeavesEarlyEndsOnlyItsSend) {
  StartAndOpen();
  const std::string big = Text(1 << 20);
  Copy(big);
  ASSERT_TRUE(PumpUntilSaw("wl_data_device.set_selection 1 "));
  int fd = server_->data_devices()->RequestSelection("UTF8_STRING");
  ASSERT_GE(fd, 0);
  char head[16];
  ASSERT_TRUE(Pump([&] {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    return poll(&p, 1, 0) == 1;
  }));
  ASSERT_EQ(read(fd, head, sizeof head), static_cast<ssize_t>(sizeof head));
  close(fd);
  // The window goes on and answers the next request whole.
  EXPECT_EQ(Request("TEXT"), big);
}

TEST_F(WaylandClipboardTest, ASendStillGoingWhenTheWindowClosesIsFinished) {
  StartAndOpen();
  const std::string big = Text((1 << 20) + 3);
  Copy(big);
  ASSERT_TRUE(PumpUntilSaw("wl_data_device.set_selection 1 "));
  int fd = server_->data_devices()->RequestSelection("UTF8_STRING");
  ASSERT_GE(fd, 0);
  // The window has begun: the pipe holds its first part, the rest waits for a reader.
  ASSERT_TRUE(Pump([&] {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    return poll(&p, 1, 0) == 1;
  }));
  w_.Perform(io::system::Action::kClose);
  ASSERT_TRUE(Pump([&] { return destroyed_; }));
  std::string got = ReadToEndAndClose(fd);
  EXPECT_EQ(got.size(), big.size());
  EXPECT_EQ(got, big);
}

TEST_F(WaylandClipboardTest, ADragOnlyUpdatesTheSerialAndDropsItsOffer) {
  StartAndOpen();
  const int clip = server_->data_devices()->OfferSelection({"UTF8_STRING"});
  const int drag = server_->data_devices()->DragEnter(777, {"text/plain"});
  ASSERT_TRUE(PumpUntilSaw("wl_data_offer.destroy " + std::to_string(drag)));
  Copy("x");
  ASSERT_TRUE(PumpUntilSaw("wl_data_device.set_selection 1 777"));
  // The selection's offer stays and is still read.
  EXPECT_FALSE(server_->Saw("wl_data_offer.destroy " + std::to_string(clip)));
  Paste();
  auto got = Receives(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].offer, clip);
  close(got[0].fd);
}

}  // namespace
}  // namespace teglo::app::wayland
