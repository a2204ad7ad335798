// Drag-and-drop inside a window: the exchange between a source and a target, run by the pointer
// queue over platform events, frames and the source's offer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "teglo/io/event.h"
#include "teglo/io/input/pointer_queue.h"
#include "teglo/io/input/test_fixture.h"
#include "teglo/io/pointer.h"
#include "teglo/op/clip/clip.h"

namespace teglo::io::input {
namespace {

using image::Rect;
using pointer::Kind;
using testing::Ev;
using testing::Fr;
using testing::Mouse;
using testing::Of;
using testing::RunScenario;
using testing::Scenario;
using testing::Touch;
using testing::Area;
using testing::Window;

// S, a source of text, at (0,0)-(10,10); T, a target of images and text (in that order), at
// (20,0)-(30,10); U, a target of text far away; V, a target of images only, at (40,0)-(50,10).
void Desk(op::Ops& o, Window& w) {
  // The four areas do not overlap, so each position used in the scenarios lies over at most one
  // handler: (5,5) and (6,5) over S, (25,5) over T, (45,5) over V, and (35,5), (60,60) or (70,70)
  // over none. No pointer ever reaches U. U still hears of transfers because DragStep and
  // CancelTransfer send Initiate and TransferCancel to every accepting handler in the table, not
  // only to those under the pointer.
  Area(o, w, Rect(0, 0, 10, 10), 'S');
  Area(o, w, Rect(20, 0, 30, 10), 'T');
  Area(o, w, Rect(100, 100, 110, 110), 'U');
  Area(o, w, Rect(40, 0, 50, 10), 'V');
}

// S is the only handler with source types, and it asks for press, release and drag, so it starts
// every transfer and gets the Grabbed events. T asks for enter and leave, which is why it sees a
// drag pass over it without being pressed on. T lists image/png before text/plain, but S offers
// only text/plain, so a drop on T requests text/plain. V takes only image/png, and the scenarios
// expect it never to hear of a text transfer.
void Roles(Window& w) {
  w.Filter('S', Kind::kPress | Kind::kRelease | Kind::kDrag);
  w.Source('S', "text/plain");
  w.Filter('T', Kind::kEnter | Kind::kLeave);
  w.Target('T', "image/png");
  w.Target('T', "text/plain");
  w.Target('U', "text/plain");
  w.Target('V', "image/png");
}

// These are the cancels CancelTransfer gives for a text transfer from S. The source comes first,
// then each handler whose filter accepts S's types, in table order, which the scenarios expect to
// be T then U. V is absent because it takes no text.
const std::vector<std::string> kAllCancel = {"S TransferCancel", "T TransferCancel", "U TransferCancel"};

// Joins two expected lists in order. Order counts because RunScenario compares whole vectors, so a
// drop's Release or Data must come before its cancels.
std::vector<std::string> Then(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each scenario runs in its own Window, so a transfer left open by one cannot reach the next.
// Within a scenario the steps share state and depend on running in the listed order.
TEST(TransferTest, Sequences) {
  // The pointer counts checked after some steps show when a pointer is forgotten. A release over
  // nothing leaves 0. A release that requested data keeps 1 until the offer ends the transfer, and
  // the next move then forgets it. A touch release leaves T at once, so DropStep finds no entered
  // target and cancels. The offered type text/html reaches T unchanged because the DataEvent
  // carries cmd.Type, not the requested type.
  const Scenario scenarios[] = {
      {"a drop with data",
       Roles,
       Desk,
       {
           Ev("press on the source", Mouse(Kind::kPress, 5, 5), {"S Press Grabbed (5,5)"}),
           Ev("one pixel: every handler that takes text hears of it, wherever it lies",
              Mouse(Kind::kMove, 6, 5), {"S Drag Grabbed (6,5)", "T Initiate", "U Initiate"}),
           Ev("over the target: it sees the pointer though not pressed on", Mouse(Kind::kMove, 25, 5),
              {"T Enter Shared (25,5)", "S Drag Grabbed (25,5)"}),
           Ev("off and on again", Mouse(Kind::kMove, 35, 5), {"T Leave Shared (35,5)", "S Drag Grabbed (35,5)"}),
           Ev("back", Mouse(Kind::kMove, 25, 5), {"T Enter Shared (25,5)", "S Drag Grabbed (25,5)"}),
           Ev("release: the source is asked for the first shared type in the target's order",
              Mouse(Kind::kRelease, 25, 5), {"S Release Grabbed (25,5)", "S Request text/plain"}, 1),
           Of("the offer reaches the target, then the transfer ends for everybody", 'S', "text/plain", true,
              Then({"T Data text/plain"}, kAllCancel)),
           Of("a second offer is ignored", 'S', "text/plain", false, {}, true),
       }},
      {"a drop on a target of other types",
       Roles,
       Desk,
       {
           Ev("press", Mouse(Kind::kPress, 5, 5), {"S Press Grabbed (5,5)"}),
           Ev("move", Mouse(Kind::kMove, 6, 5), {"S Drag Grabbed (6,5)", "T Initiate", "U Initiate"}),
           Ev("over the image target: nothing to see for it", Mouse(Kind::kMove, 45, 5),
              {"S Drag Grabbed (45,5)"}),
           Ev("release: no request, everybody cancelled", Mouse(Kind::kRelease, 45, 5),
              Then({"S Release Grabbed (45,5)"}, kAllCancel)),
           Of("an offer after the end is ignored", 'S', "text/plain", false, {}, true),
       }},
      {"a drop on nothing",
       Roles,
       Desk,
       {
           Ev("press", Mouse(Kind::kPress, 5, 5), {"S Press Grabbed (5,5)"}),
           Ev("move", Mouse(Kind::kMove, 6, 5), {"S Drag Grabbed (6,5)", "T Initiate", "U Initiate"}),
           Ev("off everything", Mouse(Kind::kMove, 60, 60), {"S Drag Grabbed (60,60)"}),
           Ev("release", Mouse(Kind::kRelease, 60, 60), Then({"S Release Grabbed (60,60)"}, kAllCancel), 0),
       }},
      {"a touch drag always ends cancelled",
       Roles,
       Desk,
       {
           Ev("press", Touch(Kind::kPress, 2, 5, 5), {"S Press Grabbed (5,5)"}),
           Ev("move", Touch(Kind::kMove, 2, 6, 5), {"S Drag Grabbed (6,5)", "T Initiate", "U Initiate"}),
           Ev("over the target", Touch(Kind::kMove, 2, 25, 5), {"T Enter Shared (25,5)", "S Drag Grabbed (25,5)"}),
           Ev("lifted over the target: it is left at once, so nothing takes the drop",
              Touch(Kind::kRelease, 2, 25, 5),
              Then({"S Release Grabbed (25,5)", "T Leave Shared (25,5)"}, kAllCancel), 0),
       }},
      {"pressing on a handler without source types starts nothing",
       Roles,
       Desk,
       {
           Ev("press on the target", Mouse(Kind::kPress, 25, 5), {"T Enter Shared (25,5)"}),
           Ev("move", Mouse(Kind::kMove, 26, 5), {}),
           Ev("release", Mouse(Kind::kRelease, 26, 5), {}),
           Of("nothing to offer to", 'S', "text/plain", false, {}, true),
       }},
      {"the source leaves mid-transfer",
       Roles,
       Desk,
       {
           Ev("press", Mouse(Kind::kPress, 5, 5), {"S Press Grabbed (5,5)"}),
           Ev("move", Mouse(Kind::kMove, 6, 5), {"S Drag Grabbed (6,5)", "T Initiate", "U Initiate"}),
           Ev("over the target", Mouse(Kind::kMove, 25, 5), {"T Enter Shared (25,5)", "S Drag Grabbed (25,5)"}),
           Fr("a frame without the source: the transfer ends with no types, and the target no longer sees "
              "the pointer",
              Desk, "S", {"S TransferCancel", "T Leave Shared (25,5)"}),
           Ev("release: no drop", Mouse(Kind::kRelease, 25, 5), {"T Enter Shared (25,5)"}),
       }},
      {"an offer before the drop hands nothing on and ends the transfer",
       Roles,
       Desk,
       {
           Ev("press", Mouse(Kind::kPress, 5, 5), {"S Press Grabbed (5,5)"}),
           Ev("move", Mouse(Kind::kMove, 6, 5), {"S Drag Grabbed (6,5)", "T Initiate", "U Initiate"}),
           Of("offered early", 'S', "text/plain", false, kAllCancel),
           Ev("release: no transfer left", Mouse(Kind::kRelease, 25, 5), {"S Release Grabbed (25,5)",
              "T Enter Shared (25,5)"}),
       }},
      {"a requested transfer waits for its offer while the pointer wanders off",
       Roles,
       Desk,
       {
           Ev("press", Mouse(Kind::kPress, 5, 5), {"S Press Grabbed (5,5)"}),
           Ev("move", Mouse(Kind::kMove, 6, 5), {"S Drag Grabbed (6,5)", "T Initiate", "U Initiate"}),
           Ev("over the target", Mouse(Kind::kMove, 25, 5), {"T Enter Shared (25,5)", "S Drag Grabbed (25,5)"}),
           Ev("release", Mouse(Kind::kRelease, 25, 5), {"S Release Grabbed (25,5)", "S Request text/plain"}),
           Ev("off everything: the pointer is kept for its transfer", Mouse(Kind::kMove, 70, 70),
              {"T Leave Shared (70,70)"}, 1),
           Of("the offer still arrives", 'S', "text/plain", true, Then({"T Data text/plain"}, kAllCancel)),
           Ev("then the pointer is forgotten", Mouse(Kind::kMove, 71, 70), {}, 0),
       }},
      {"a press while the drop still waits for its offer ends that transfer; the next drag starts anew",
       Roles,
       Desk,
       {
           Ev("press", Mouse(Kind::kPress, 5, 5), {"S Press Grabbed (5,5)"}),
           Ev("move", Mouse(Kind::kMove, 6, 5), {"S Drag Grabbed (6,5)", "T Initiate", "U Initiate"}),
           Ev("over the target", Mouse(Kind::kMove, 25, 5), {"T Enter Shared (25,5)", "S Drag Grabbed (25,5)"}),
           Ev("release", Mouse(Kind::kRelease, 25, 5), {"S Release Grabbed (25,5)", "S Request text/plain"}),
           Ev("pressed again with no offer: the transfer ends for everybody first", Mouse(Kind::kPress, 5, 5),
              Then(kAllCancel, {"T Leave Shared (5,5)", "S Press Grabbed (5,5)"})),
           Ev("a new drag", Mouse(Kind::kMove, 6, 5), {"S Drag Grabbed (6,5)", "T Initiate", "U Initiate"}),
           Ev("over the target", Mouse(Kind::kMove, 25, 5), {"T Enter Shared (25,5)", "S Drag Grabbed (25,5)"}),
           Ev("dropped", Mouse(Kind::kRelease, 25, 5), {"S Release Grabbed (25,5)", "S Request text/plain"}),
           Of("its offer reaches the target", 'S', "text/plain", true, Then({"T Data text/plain"}, kAllCancel)),
       }},
      {"the target's order of types decides",
       [](Window& w) {
         // S lists text/plain before image/png, yet the request is image/png, because DropStep
         // walks the target's list and takes its first type that the source offers. S has no drag
         // in its filter, so the move shows no Drag event, and only T, the sole target, gets
         // Initiate.
         w.Filter('S', Kind::kPress | Kind::kRelease);
         w.Source('S', "text/plain");
         w.Source('S', "image/png");
         w.Target('T', "image/png");
         w.Target('T', "text/plain");
       },
       Desk,
       {
           Ev("press", Mouse(Kind::kPress, 5, 5), {"S Press Grabbed (5,5)"}),
           Ev("move", Mouse(Kind::kMove, 6, 5), {"T Initiate"}),
           Ev("over the target", Mouse(Kind::kMove, 25, 5), {}),
           Ev("release", Mouse(Kind::kRelease, 25, 5), {"S Release Grabbed (25,5)", "S Request image/png"}),
           Of("an offer of another type is passed on as it is", 'S', "text/html", true,
              {"T Data text/html", "S TransferCancel", "T TransferCancel"}),
       }},
      {"a source that accepts its own type",
       [](Window& w) {
         // S is both source and target of text/plain, so DragStep sends S an Initiate too.
         // Dropping at (6,5), over S itself, makes S the target of its own request. S then gets
         // two TransferCancel events: one as source and one as an accepting handler.
         w.Filter('S', Kind::kPress | Kind::kRelease);
         w.Source('S', "text/plain");
         w.Target('S', "text/plain");
         w.Target('U', "text/plain");
       },
       Desk,
       {
           Ev("press", Mouse(Kind::kPress, 5, 5), {"S Press Grabbed (5,5)"}),
           Ev("move", Mouse(Kind::kMove, 6, 5), {"S Initiate", "U Initiate"}),
           Ev("dropped on itself", Mouse(Kind::kRelease, 6, 5), {"S Release Grabbed (6,5)", "S Request text/plain"}),
           Of("its own data", 'S', "text/plain", true,
              {"S Data text/plain", "S TransferCancel", "S TransferCancel", "U TransferCancel"}),
       }},
      {"a platform Cancel forgets the transfer without transfer events",
       Roles,
       Desk,
       {
           Ev("press", Mouse(Kind::kPress, 5, 5), {"S Press Grabbed (5,5)"}),
           Ev("move", Mouse(Kind::kMove, 6, 5), {"S Drag Grabbed (6,5)", "T Initiate", "U Initiate"}),
           Ev("cancel", Mouse(Kind::kCancel, 0, 0),
              {"S Cancel Shared (0,0)", "T Cancel Shared (0,0)", "U Cancel Shared (0,0)", "V Cancel Shared (0,0)"},
              0),
           Of("an offer afterwards is ignored", 'S', "text/plain", false, {}, true),
       }},
  };
  // RunScenario checks with EXPECT rather than ASSERT, so a failing step, reported with its
  // scenario name and description, does not stop the later steps or scenarios.
  for (const Scenario& sc : scenarios) RunScenario(sc);
}

// A null tag names no source, even while pointers without a transfer exist.
TEST(TransferTest, OfferFromANullTag) {
  Window w;
  Roles(w);
  w.Frame(Desk);
  // A move over T without a press makes a pointer whose data_source is null. OfferData's find_if
  // would match that pointer for a null tag, since null equals null. Only the explicit IsNull
  // check keeps this offer from handing data on or cancelling.
  w.Push(Mouse(Kind::kMove, 25, 5));
  // Makes sure that pointer exists; otherwise the offer would fail only because the pointer list
  // is empty, and the null-tag case would go untested.
  ASSERT_EQ(w.state.pointers.size(), 1u);
  PointerQueue::Events out;
  PointerQueue::OfferResult r = w.queue.OfferData(
      w.handlers, w.state, transfer::OfferCmd{event::Tag(), "text/plain", std::make_shared<BytesReader>("x")}, out);
  EXPECT_FALSE(r.handed_on);
  EXPECT_TRUE(out.empty());
  // OfferData returns the given state untouched when it finds no source.
  EXPECT_EQ(r.state, w.state);
}

}  // namespace
}  // namespace teglo::io::input
