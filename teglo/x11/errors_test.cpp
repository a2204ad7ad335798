#include "teglo/x11/errors.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <thread>

#include "testing/wl_test_compositor/fixture.h"

// Xlib's macros (None, Bool, Status) break GoogleTest's headers: Xlib comes last.
#include <X11/Xlib.h>
#include <X11/Xproto.h>

namespace teglo::x11 {
namespace {

class X11ErrorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    xvfb_ = zorvik::testing::XvfbServer::Start(&why);
    ASSERT_NE(xvfb_, nullptr) << why;
    dpy_ = OpenDisplay(xvfb_->display());
    ASSERT_NE(dpy_, nullptr);
  }
  // A request the server refuses: freeing a pixmap that does not exist.
  static void SendRefusedRequest(Display* dpy) { XFreePixmap(dpy, 0x7ffffff); }

  std::unique_ptr<zorvik::testing::XvfbServer> xvfb_;
  DisplayPtr dpy_;
};

TEST_F(X11ErrorsTest, TrapReportsTheFirstErrorOfItsRequests) {
  {
    ErrorTrap trap(dpy_.get());
    XNoOp(dpy_.get());
    EXPECT_FALSE(trap.Check());
  }
  ErrorTrap trap(dpy_.get());
  SendRefusedRequest(dpy_.get());
  XCreatePixmap(dpy_.get(), 0x7ffffff, 1, 1, 24);  // a second failure: not the first
  auto err = trap.Check();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->request_code, X_FreePixmap);
  EXPECT_EQ(err->error_code, BadPixmap);
  EXPECT_EQ(Describe(*err), "X error 4 on request 54.0");
}

TEST_F(X11ErrorsTest, ErrorsOutsideATrapAreIgnoredAndNotReportedLater) {
  SendRefusedRequest(dpy_.get());  // still in flight when the trap opens
  ErrorTrap trap(dpy_.get());
  XNoOp(dpy_.get());
  EXPECT_FALSE(trap.Check());
  // The process goes on and the connection still answers.
  XWindowAttributes wa;
  EXPECT_NE(XGetWindowAttributes(dpy_.get(), DefaultRootWindow(dpy_.get()), &wa), 0);
  EXPECT_EQ(wa.width, 640);
}

TEST_F(X11ErrorsTest, TrapsSeeOnlyTheirOwnConnection) {
  DisplayPtr other = OpenDisplay(xvfb_->display());
  ASSERT_NE(other, nullptr);
  ErrorTrap mine(dpy_.get());
  ErrorTrap theirs(other.get());
  SendRefusedRequest(other.get());
  EXPECT_TRUE(theirs.Check());
  EXPECT_FALSE(mine.Check());
}

TEST_F(X11ErrorsTest, ALostServerFailsTheConnectionInsteadOfEndingTheProcess) {
  EXPECT_FALSE(ConnectionLost(dpy_.get()));
  xvfb_->Stop();
  XSync(dpy_.get(), False);  // Xlib sees the socket close here and would exit by default
  EXPECT_TRUE(ConnectionLost(dpy_.get()));
  EXPECT_EQ(XGetImage(dpy_.get(), DefaultRootWindow(dpy_.get()), 0, 0, 4, 4, AllPlanes, ZPixmap), nullptr);
  ErrorTrap trap(dpy_.get());
  EXPECT_FALSE(trap.Check());
  dpy_.reset();  // closing a dead connection works too
}

// A loss met on one thread; the close on another returns at once and lets the socket go.
TEST_F(X11ErrorsTest, ALostConnectionClosesFromAnotherThreadAndReleasesItsSocket) {
  const int fd = ConnectionNumber(dpy_.get());
  xvfb_->Stop();
  std::thread([&] { XSync(dpy_.get(), False); }).join();
  ASSERT_TRUE(ConnectionLost(dpy_.get()));
  std::thread([&] { dpy_.reset(); }).join();
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the lost connection's socket stayed open";
}

TEST(X11OpenTest, AnUnreachableDisplayGivesNull) { EXPECT_EQ(OpenDisplay(":4095"), nullptr); }

}  // namespace
}  // namespace teglo::x11
