// The operation list: its type table, write primitives, stacks, macros and transforms, and the
// table of every fixed fatal message of the list, the clips and the reader.
#include "teglo/op/ops.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "teglo/base/le.h"
#include "teglo/op/clip/clip.h"
#include "teglo/op/op.h"
#include "teglo/op/reader.h"
#include "teglo/scene/scene.h"

namespace teglo::op {
namespace {

// Copies the list's encoded bytes into a vector, so whole encodings can be compared with EXPECT_EQ
// and printed on a mismatch.
std::vector<uint8_t> Bytes(const Ops& o) { return {o.Data().begin(), o.Data().end()}; }

// Each code from 200 to 228 must match its row in byte size, reference count and name. PC::Add
// must advance both counters by exactly those amounts; for example, Call at PC{10, 3} gives PC{27,
// 4}.
TEST(OpTypeTest, TableOfSizesReferencesAndNames) {
  struct Row {
    int code;
    const char* name;
    size_t size;
    size_t refs;
  };
  // As the operation table gives them.
  const Row rows[] = {
      {200, "Macro", 9, 0},
      {201, "Call", 17, 1},
      {202, "Defer", 1, 0},
      {203, "Transform", 26, 0},
      {204, "PopTransform", 1, 0},
      {205, "PushOpacity", 5, 0},
      {206, "PopOpacity", 1, 0},
      {207, "Image", 2, 2},
      {208, "Paint", 1, 0},
      {209, "Color", 5, 0},
      {210, "LinearGradient", 25, 0},
      {211, "Pass", 1, 0},
      {212, "PopPass", 1, 0},
      {213, "Input", 1, 1},
      {214, "KeyInputHint", 2, 1},
      {215, "Save", 5, 0},
      {216, "Load", 5, 0},
      {217, "Aux", 1, 0},
      {218, "Clip", 19, 0},
      {219, "PopClip", 1, 0},
      {220, "Cursor", 2, 0},
      {221, "Path", 9, 0},
      {222, "Stroke", 5, 0},
      {223, "SemanticLabel", 1, 1},
      {224, "SemanticDesc", 1, 1},
      {225, "SemanticClass", 2, 0},
      {226, "SemanticSelected", 2, 0},
      {227, "SemanticEnabled", 2, 0},
      {228, "ActionInput", 2, 0},
  };
  for (const Row& r : rows) {
    auto t = static_cast<OpType>(r.code);
    EXPECT_EQ(Size(t), r.size) << r.name;
    EXPECT_EQ(NumRefs(t), r.refs) << r.name;
    EXPECT_EQ(String(t), r.name);
    // A nonzero starting position shows that Add adds to both counters rather than setting them.
    EXPECT_EQ((PC{10, 3}.Add(t)), (PC{10 + uint32_t(r.size), 3 + uint32_t(r.refs)})) << r.name;
  }
  // Codes outside 200 to 228 have zero-size, zero-reference entries in kOpProps, which is the
  // reader's cue for an unknown type.
  for (int code = 0; code < 256; ++code) {
    if (code >= 200 && code <= 228) continue;
    EXPECT_EQ(kOpProps[code].size, 0) << code;
    EXPECT_EQ(kOpProps[code].num_refs, 0) << code;
  }
  // The named length constants must agree with the Macro, Call, Transform, Aux and Clip rows
  // above.
  EXPECT_EQ(kFirstOpIndex, 200);
  EXPECT_EQ(kTypeMacroLen, 9u);
  EXPECT_EQ(kTypeCallLen, 17u);
  EXPECT_EQ(kTypeTransformLen, 26u);
  EXPECT_EQ(kTypeAuxLen, 1u);
  EXPECT_EQ(kTypeClipLen, 19u);
}

// Each Reset raises Version by one, here from 0 to 2, and empties both the byte and the reference
// arrays. Separate lists get distinct Serial values.
TEST(OpsTest, ResetCountsVersionsAndEmptiesTheList) {
  Ops o;
  EXPECT_EQ(o.Version(), 0u);
  o.Write(3);
  o.Write1String(1, "label");
  o.Reset();
  o.Reset();
  EXPECT_EQ(o.Version(), 2u);
  EXPECT_TRUE(o.Data().empty());
  EXPECT_TRUE(o.Refs().empty());
  Ops other;
  EXPECT_NE(o.Serial(), other.Serial());
}

// Storing an image handle adds one owner, so use_count is 2. A string reference is a pointer into
// the list's own string storage, and it must keep pointing at the same text after 50 more strings
// are added. Reset drops the handle back to one owner and restarts the reference indices at 0.
TEST(OpsTest, ResetReleasesReferencesButStringsStayReadableUntilThen) {
  Ops o;
  auto handle = NewImageHandle();
  o.Write1(1, handle);
  EXPECT_EQ(handle.use_count(), 2);
  std::string long_text(100, 'x');
  o.Write1String(1, long_text);
  o.Write1String(1, "second");
  // Index 1 is the first string because index 0 holds the image handle.
  const std::string* first = std::get<const std::string*>(o.Refs()[1]);
  for (int i = 0; i < 50; ++i) o.Write1String(1, "more strings move nothing: " + std::to_string(i));
  EXPECT_EQ(*first, long_text);
  EXPECT_EQ(*std::get<const std::string*>(o.Refs()[2]), "second");
  o.Reset();
  EXPECT_EQ(handle.use_count(), 1);
  o.Write1String(1, "after reset");
  EXPECT_EQ(*std::get<const std::string*>(o.Refs()[0]), "after reset");
  EXPECT_NE(NewImageHandle()->serial, handle->serial);
}

// Write appends n zeroed bytes and returns a span over them; Write2 also appends two references.
// Three plus two bytes and two references make PCFor return {5, 2}.
TEST(OpsTest, WriteReturnsZeroBytesAtTheEnd) {
  Ops o;
  std::span<uint8_t> a = o.Write(3);
  a[0] = 7;
  std::span<uint8_t> b = o.Write2(2, io::event::Tag(), NewImageHandle());
  EXPECT_EQ(b[0], 0);
  EXPECT_EQ(b[1], 0);
  EXPECT_EQ(o.Data().size(), 5u);
  // The 7 written through the first span is still there, so the later Write2 did not disturb
  // earlier bytes.
  EXPECT_EQ(o.Data()[0], 7);
  EXPECT_EQ(o.Refs().size(), 2u);
  EXPECT_EQ(o.PCFor(), (PC{5, 2}));
}

// A default CallOp writes nothing. Record writes a 9-byte Macro header. Stopping at once gives a
// call whose start and end are both {9, 0}, just past the header, on list o.
TEST(OpsTest, ZeroCallWritesNothingAndAnEmptyRecordingCallsNothing) {
  Ops o;
  CallOp{}.Add(o);
  EXPECT_TRUE(o.Data().empty());

  CallOp c = Record(o).Stop();
  EXPECT_EQ(c.Start(), c.End());
  EXPECT_EQ(c.Start(), (PC{9, 0}));
  EXPECT_EQ(c.List(), &o);
  // The header holds the position right after itself.
  std::vector<uint8_t> want = {200, 9, 0, 0, 0, 0, 0, 0, 0};
  // After type byte 200, the eight header bytes hold 9 and 0 as two little-endian 32-bit values,
  // matching PC{9, 0}.
  EXPECT_EQ(Bytes(o), want);
}

// A recording that is never stopped leaves both 32-bit end fields at offsets 1 and 5 at zero, even
// with a Transform written after it.
TEST(OpsTest, AnUnstoppedRecordingLeavesItsEndFieldsZero) {
  Ops o;
  (void)Record(o);
  TransformOp().Add(o);
  EXPECT_EQ(le::U32(&o.Data()[1]), 0u);
  EXPECT_EQ(le::U32(&o.Data()[5]), 0u);
}

// Each stack kind has its own counter, so the first clip and the first transform both get id 1.
// The second field is the id of the enclosing push of that kind, 0 at the bottom; so trans2 is {2,
// 1}, and trans3 is {3, 1} once trans2 is popped.
TEST(OpsTest, StackIdentifiersCountPerKind) {
  Ops o;
  Pushed clip1 = o.PushOp(StackKind::kClip);
  Pushed trans1 = o.PushOp(StackKind::kTransform);
  EXPECT_EQ(clip1.id, (StackID{1, 0}));
  EXPECT_EQ(trans1.id, (StackID{1, 0}));
  Pushed trans2 = o.PushOp(StackKind::kTransform);
  EXPECT_EQ(trans2.id, (StackID{2, 1}));
  o.PopOp(StackKind::kTransform, trans2.id, trans2.macro_id);
  Pushed trans3 = o.PushOp(StackKind::kTransform);
  EXPECT_EQ(trans3.id, (StackID{3, 1}));  // identifiers are not reused until the list is reset
  o.PopOp(StackKind::kTransform, trans3.id, 0);
  o.PopOp(StackKind::kTransform, trans1.id, 0);
  o.PopOp(StackKind::kClip, clip1.id, 0);
  // Pushes wrote no bytes here: only the pops did, three PopTransform (204) and one PopClip (219),
  // in pop order.
  EXPECT_EQ(Bytes(o), (std::vector<uint8_t>{204, 204, 204, 219}));

  // Inside a recording the push remembers it; the pass and opacity stacks write their own pops.
  MacroOp m = Record(o);
  Pushed pass = o.PushOp(StackKind::kPass);
  // The push inside the recording carries macro_id 1, and its pop is passed that id back. The pops
  // outside a recording above pass 0.
  EXPECT_EQ(pass.macro_id, 1u);
  o.PopOp(StackKind::kPass, pass.id, pass.macro_id);
  Pushed opacity = o.PushOp(StackKind::kOpacity);
  o.PopOp(StackKind::kOpacity, opacity.id, opacity.macro_id);
  m.Stop();
  // The last two bytes are PopPass (212) then PopOpacity (206): these pops write their own bytes,
  // and Stop appends nothing after them.
  EXPECT_EQ(o.Data()[o.Data().size() - 2], 212);
  EXPECT_EQ(o.Data().back(), 206);

  o.Reset();
  // Reset restarts the per-kind counters, so the first transform is again {1, 0}.
  EXPECT_EQ(o.PushOp(StackKind::kTransform).id, (StackID{1, 0}));
}

// Offset Add writes a 26-byte Transform: type 203, push flag 0, then six little-endian floats. For
// offset (3, -2) these are 1, 0, 3, 0, 1, -2, with the translation third and sixth.
TEST(TransformTest, OffsetBytesAndPushPop) {
  Ops o;
  Offset({3, -2}).Add(o);
  std::vector<uint8_t> want = {203, 0};
  for (float f : {1.0f, 0.0f, 3.0f, 0.0f, 1.0f, -2.0f}) {
    uint8_t b[4];
    le::PutF32(b, f);
    want.insert(want.end(), b, b + 4);
  }
  EXPECT_EQ(Bytes(o), want);

  o.Reset();
  f32::Affine2D rot = f32::Affine2D().Rotate({1, 1}, 0.5f);
  // Push writes the same 26-byte record with flag 1, and Pop appends a 1-byte PopTransform, giving
  // 27 bytes. DecodeTransform on the first 26 bytes recovers both the flag and the exact matrix.
  TransformStack s = Affine(rot).Push(o);
  s.Pop();
  ASSERT_EQ(o.Data().size(), 27u);
  EXPECT_EQ(o.Data()[1], 1);  // push flag
  EXPECT_EQ(o.Data()[26], 204);
  DecodedTransform d = DecodeTransform(o.Data().first(26));
  EXPECT_TRUE(d.push);
  EXPECT_EQ(d.t, rot);
}

// The one-step offset call must leave a list exactly as the offset push, the call and the pop
// written one by one would: the same bytes, the same reference, and stacks where the next push
// gets the same identifier and an enclosing push still pops.
TEST(TransformTest, OffsetCallWritesWhatAPushedOffsetCallAndPopWrite) {
  struct Row {
    image::Point offset;
    PC start;
    PC end;
  };
  // The rows cover a zero call, small positions, positions near the 32-bit maximum, offsets past
  // float's exact integers, and the int64 extremes. Both paths must convert each of them
  // identically.
  const Row rows[] = {
      {{0, 0}, {}, {}},
      {{3, -2}, {9, 0}, {60, 3}},
      {{-7, 0}, {0x01020304, 5}, {0xfffffff0, 0x7ffffffe}},
      {{16'777'217, -16'777'219}, {1, 2}, {3, 4}},  // beyond float's exact integers: rounded alike
      {{INT64_MAX, INT64_MIN}, {17, 1}, {18, 1}},
  };
  for (const Row& r : rows) {
    Ops by_steps;
    Ops at_once;
    // Inside a recording and an enclosing offset, after some writes, as a list's elements are.
    for (Ops* o : {&by_steps, &at_once}) {
      (void)Record(*o);
      (void)Offset({5, 6}).Push(*o);
      Offset({1, 2}).Add(*o);
    }

    // by_steps writes push, call and pop separately while at_once does all three in one call.
    // After the shared prefix, their bytes, their single reference and their next transform id
    // must agree.
    TransformStack t = Offset(r.offset).Push(by_steps);
    by_steps.AddCall(by_steps, r.start, r.end);
    t.Pop();
    at_once.AddOffsetCall(r.offset, r.start, r.end);

    const std::string what = r.offset.String();
    EXPECT_EQ(Bytes(at_once), Bytes(by_steps)) << what;
    // The only reference is the call's own: the recording and the offset pushes and adds carry
    // none.
    ASSERT_EQ(at_once.Refs().size(), 1u) << what;
    const ListRef& ref = std::get<ListRef>(at_once.Refs()[0]);
    EXPECT_EQ(ref.ops, &at_once) << what;
    // The call targets the list itself, so its reference owns nothing.
    EXPECT_EQ(ref.owner, nullptr) << what;
    // Equal next ids show the one-step call advanced the transform counter just as the explicit
    // push did.
    EXPECT_EQ(at_once.PushOp(StackKind::kTransform).id, by_steps.PushOp(StackKind::kTransform).id) << what;
  }

  // Balanced: the enclosing push pops after it, and the recording stops, on the one-step list.
  Ops o;
  MacroOp m = Record(o);
  TransformStack outer = Offset({1, 1}).Push(o);
  o.AddOffsetCall({2, 2}, {}, {});
  o.AddOffsetCall({3, 3}, {}, {});
  outer.Pop();
  m.Stop();
  // The size adds up as 9 for the header, 26 for the outer push, 44 for each offset call (26 + 17
  // + 1) and 1 for the outer pop: 124 bytes.
  EXPECT_EQ(o.Data().size(), kTypeMacroLen + kTypeTransformLen + 2 * (kTypeTransformLen + kTypeCallLen + 1) + 1);
  // Id 4 follows the outer push (1) and the two offset calls (2 and 3); the 0 shows the outer push
  // has been popped.
  EXPECT_EQ(o.PushOp(StackKind::kTransform).id, (StackID{4, 0}));
}

// While a path is open, InMulti is true and a plain Write is fatal. Writes carrying a reference,
// such as a Call or an input tag, still go through, and End leaves that state.
TEST(OpsTest, PathOpenRefusesPlainWritesButNotReferences) {
  Ops o;
  Ops lib;
  CallOp c = Record(lib).Stop();
  clip::Path p;
  p.Begin(o);
  p.LineTo({1, 1});
  c.Add(o);                                   // a Call carries a reference: not refused
  o.Write1(kTypeInputLen, io::event::Tag());  // nor an input operation
  // The ^ and trailing newline make the death message match only as the whole first line.
  EXPECT_DEATH(o.Write(1), "^cannot mix multi ops with single ones\n");
  EXPECT_TRUE(o.InMulti());
  p.End();
  EXPECT_FALSE(o.InMulti());
}

// The frame's reference to a shared list keeps it alive after its last outside owner is dropped,
// and the reader can still follow the call into it. Only resetting the frame releases the list.
TEST(OpsTest, CallsIntoSharedListsKeepThemAlive) {
  auto lib = std::make_shared<Ops>();
  MacroOp m = Record(*lib);
  // A hand-written Color whose red channel is 42 marks what the reader must reach through the
  // call.
  std::span<uint8_t> b = lib->Write(kTypeColorLen);
  b[0] = static_cast<uint8_t>(OpType::kColor);
  b[1] = 42;
  CallOp c = m.Stop();
  std::weak_ptr<Ops> weak = lib;

  Ops frame;
  c.Add(frame);
  lib.reset();  // a cache drops the path while the frame still calls it
  ASSERT_FALSE(weak.expired());
  Reader r;
  r.Reset(frame);
  // Decode follows the Call into lib and returns the recorded Color rather than the Call itself.
  std::optional<EncodedOp> e = r.Decode();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->data[1], 42);
  frame.Reset();
  EXPECT_TRUE(weak.expired());

  // A call into the list being written owns nothing: no cycle.
  auto self = std::make_shared<Ops>();
  CallOp own = Record(*self).Stop();
  own.Add(*self);
  // A call into its own list must not own it, or the list would keep itself alive; use_count stays
  // 1.
  EXPECT_EQ(self.use_count(), 1);
  EXPECT_EQ(std::get<ListRef>(self->Refs()[0]).owner, nullptr);
}

// Every fixed fatal message of the list, the clips and the reader, each from the misuse that
// raises it.
TEST(FatalTest, Table) {
  struct Row {
    const char* what;
    std::function<void()> misuse;
    const char* message;
  };
  // Wraps f so it runs with a path begun and never ended, the state in which single writes are
  // fatal.
  auto plain_in_path = [](std::function<void(Ops&)> f) {
    return [f] {
      Ops o;
      clip::Path p;
      p.Begin(o);
      f(o);
    };
  };
  const Row rows[] = {
      // The list.
      {"plain write in a multi-part write", plain_in_path([](Ops& o) { o.Write(1); }),
       "cannot mix multi ops with single ones"},
      {"transform while a path is open", plain_in_path([](Ops& o) {
         Offset({1, 1}).Add(o);
       }),
       "cannot mix multi ops with single ones"},
      {"offset call while a path is open", plain_in_path([](Ops& o) { o.AddOffsetCall({1, 1}, {}, {}); }),
       "cannot mix multi ops with single ones"},
      {"recording while a path is open", plain_in_path([](Ops& o) { (void)Record(o); }),
       "cannot mix multi ops with single ones"},
      {"second path while a path is open", plain_in_path([](Ops& o) { clip::Path().Begin(o); }),
       "cannot mix multi ops with single ones"},
      {"clip pushed while a path is open",
       plain_in_path([](Ops& o) { (void)clip::Rect{image::Rect(0, 0, 1, 1)}.Push(o); }),
       "cannot mix multi ops with single ones"},
      {"BeginMulti twice",
       [] {
         Ops o;
         o.BeginMulti();
         o.BeginMulti();
       },
       "cannot interleave multi ops"},
      {"WriteMulti outside",
       [] {
         Ops o;
         o.WriteMulti(1);
       },
       "cannot use multi ops in single ops"},
      {"segment after End",
       [] {
         Ops o;
         clip::Path p;
         p.Begin(o);
         p.End();
         p.LineTo({1, 1});
       },
       "cannot use multi ops in single ops"},
      {"EndMulti outside",
       [] {
         Ops o;
         o.EndMulti();
       },
       "cannot end non multi ops"},
      {"recordings stopped in the wrong order",
       [] {
         Ops o;
         // The inner recording is still open when the outer one stops.
         MacroOp outer = Record(o);
         (void)Record(o);
         outer.Stop();
       },
       "unbalanced operation"},
      {"outer transform popped over an inner push",
       [] {
         Ops o;
         TransformStack outer = Offset({1, 0}).Push(o);
         (void)Offset({0, 1}).Push(o);
         // The inner push is still open, so popping the outer one is out of order.
         outer.Pop();
       },
       "unbalanced operation"},
      {"clip popped twice",
       [] {
         Ops o;
         clip::Stack s = clip::Rect{image::Rect(0, 0, 1, 1)}.Push(o);
         s.Pop();
         // The second Pop finds nothing left to pop for this stack.
         s.Pop();
       },
       "unbalanced operation"},
      {"transform pushed in a recording, popped after it",
       [] {
         Ops o;
         MacroOp m = Record(o);
         TransformStack t = Offset({1, 0}).Push(o);
         m.Stop();
         // The transform was pushed inside the recording but is popped after Stop.
         t.Pop();
       },
       "stack push and pop must not cross macro boundary"},
      {"clip pushed outside, popped inside a recording",
       [] {
         Ops o;
         clip::Stack s = clip::Rect{image::Rect(0, 0, 1, 1)}.Push(o);
         (void)Record(o);
         s.Pop();
       },
       "stack push and pop must not cross macro boundary"},
      {"name of no type", [] { (void)String(static_cast<OpType>(199)); }, "unknown OpType"},
      {"name of 229", [] { (void)String(static_cast<OpType>(229)); }, "unknown OpType"},
      // Clips and segments.
      {"stroked empty ellipse",
       [] {
         Ops o;
         clip::PathSpec spec;
         spec.shape = Shape::kEllipse;
         (void)clip::Op{spec, false, 2}.Push(o);
       },
       "invalid empty path for shape"},
      {"line decoder given a quad",
       [] {
         // Each segment decoder checks the command's kind and refuses a command of any other kind.
         scene::DecodeLine(scene::QuadCommand({}, {1, 1}, {2, 2}));
       },
       "invalid command"},
      {"gap decoder given a line",
       [] {
         scene::DecodeGap(scene::LineCommand({}, {1, 1}));
       },
       "invalid command"},
      {"quad decoder given a cubic",
       [] {
         scene::DecodeQuad(scene::CubicCommand({}, {}, {}, {1, 1}));
       },
       "invalid command"},
      {"cubic decoder given a gap",
       [] {
         scene::DecodeCubic(scene::GapCommand({}, {1, 1}));
       },
       "invalid command"},
      {"record of an unknown kind",
       [] {
         uint8_t rec[scene::kRecordSize] = {1, 0, 0, 0, 4};
         for (const scene::Segment& s : scene::Segments(rec)) (void)s;
       },
       "unsupported scene command"},
      // The reader's decoders. ("internal error: unexpected number of macro refs" cannot be
      // raised: the type table fixes a Call's reference count at 1.)
      {"transform decoder given a clip",
       [] {
         // The buffer has the right length, but its type byte is a Clip's: decoders check the
         // type, not only the size.
         uint8_t b[26] = {218};
         DecodeTransform(b);
       },
       "invalid op"},
      {"clip decoder given 18 bytes",
       [] {
         // This buffer is one byte short of kTypeClipLen, so the decoder also checks the length.
         uint8_t b[18] = {218};
         ClipOp::Decode(b);
       },
       "invalid op"},
      {"clip decoder given a path",
       [] {
         uint8_t b[19] = {221};
         ClipOp::Decode(b);
       },
       "invalid op"},
      {"save decoder given a load",
       [] {
         uint8_t b[5] = {216};
         DecodeSave(b);
       },
       "invalid op"},
      {"load decoder given a save",
       [] {
         uint8_t b[5] = {215};
         DecodeLoad(b);
       },
       "invalid op"},
      {"opacity decoder given a pop",
       [] {
         uint8_t b[5] = {206};
         DecodeOpacity(b);
       },
       "invalid op"},
      // Misuse a bounds-checked language would catch: fatal too, never undefined behaviour.
      {"reader started outside its list",
       [] {
         Ops o;
         Reader r;
         // On an empty list, position {1, 0} lies past the end.
         r.ResetAt(o, {1, 0});
       },
       "operation position outside its list"},
      {"aux read with no call open",
       [] {
         Ops o;
         // An Aux operation is only read inside an open call.
         o.Write(1)[0] = static_cast<uint8_t>(OpType::kAux);
         Reader r;
         r.Reset(o);
         r.Decode();
       },
       "aux operation outside a call"},
      {"call of a tag",
       [] {
         Ops o;
         // A Call-sized record whose reference is an input tag rather than a list.
         o.Write1(kTypeCallLen, io::event::Tag())[0] = static_cast<uint8_t>(OpType::kCall);
         Reader r;
         r.Reset(o);
         r.Decode();
       },
       "call of a reference that is not an operation list"},
      {"call past the end of its list",
       [] {
         Ops lib;
         Ops o;
         // The call claims to end at byte 40 of an empty list.
         o.AddCall(lib, {}, {40, 0});
         Reader r;
         r.Reset(o);
         r.Decode();
       },
       "operation position outside its list"},
      {"operation cut off by the end of the list",
       [] {
         Ops o;
         // A Color needs 5 bytes but only the type byte is present.
         o.Write(1)[0] = static_cast<uint8_t>(OpType::kColor);
         Reader r;
         r.Reset(o);
         r.Decode();
       },
       "operation position outside its list"},
      {"type byte of no operation",
       [] {
         Ops o;
         // A zeroed byte is type 0, which has no table entry.
         o.Write(1);
         Reader r;
         r.Reset(o);
         r.Decode();
       },
       "unknown OpType"},
      {"call of a list reset since",
       [] {
         Ops lib;
         CallOp c = Record(lib).Stop();
         // The reset invalidates the CallOp, so adding it later is fatal.
         lib.Reset();
         Ops o;
         c.Add(o);
       },
       "call of a recording whose list was reset"},
      {"pop of a transform never pushed", [] { TransformStack().Pop(); },
       "pop of a stack that was never pushed"},
      {"pop of a clip never pushed", [] { clip::Stack().Pop(); }, "pop of a stack that was never pushed"},
  };
  for (const Row& r : rows) {
    // EXPECT_DEATH runs each misuse in a child process, so one row's death does not end the loop.
    EXPECT_DEATH(r.misuse(), std::string("^") + r.message + "\n") << r.what;
  }
}

}  // namespace
}  // namespace teglo::op
