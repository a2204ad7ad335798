// The operation reader: macros skipped, calls entered and left, deferred calls played last, Aux
// lengths, keys across calls, resets and lists, and the decoders.
#include "teglo/op/reader.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "teglo/base/le.h"
#include "teglo/op/clip/clip.h"
#include "teglo/op/op.h"
#include "teglo/op/paint/paint.h"

namespace teglo::op {
namespace {

// A Color operation whose red byte tells the operations apart.
void Mark(Ops& o, uint8_t id) { paint::ColorOp{{id, 0, 0, 255}}.Add(o); }
void Defer(Ops& o) { o.Write(kTypeDeferLen)[0] = static_cast<uint8_t>(OpType::kDefer); }

struct Read {
  OpType type;
  int mark;  // the red byte of a Color, else -1
  Key key;
};

std::vector<Read> ReadAll(Reader& r) {
  std::vector<Read> out;
  while (std::optional<EncodedOp> e = r.Decode()) {
    auto t = static_cast<OpType>(e->data[0]);
    out.push_back({t, t == OpType::kColor ? e->data[1] : -1, e->key});
  }
  return out;
}

std::vector<int> Marks(const Ops& o) {
  Reader r;
  r.Reset(o);
  std::vector<int> out;
  for (const Read& x : ReadAll(r)) out.push_back(x.mark);
  return out;
}

TEST(ReaderTest, NeverResetAndEmptyListsReadNothing) {
  Reader r;
  EXPECT_FALSE(r.Decode().has_value());
  Ops o;
  r.Reset(o);
  EXPECT_FALSE(r.Decode().has_value());
  EXPECT_FALSE(r.Decode().has_value());
}

TEST(ReaderTest, RecordingsAreSkipped) {
  Ops o;
  MacroOp m = Record(o);
  Mark(o, 1);
  m.Stop();
  EXPECT_EQ(Marks(o), std::vector<int>{});

  // An unstopped recording swallows the rest of the list.
  Ops u;
  Mark(u, 1);
  (void)Record(u);
  Mark(u, 2);
  Mark(u, 3);
  EXPECT_EQ(Marks(u), std::vector<int>{1});
}

TEST(ReaderTest, CallsReturnTheRecordedOperationsWithTheirKeys) {
  Ops o;
  MacroOp m = Record(o);
  Mark(o, 1);
  Mark(o, 2);
  CallOp c = m.Stop();
  Mark(o, 3);
  c.Add(o);
  Mark(o, 4);
  c.Add(o);

  Reader r;
  r.Reset(o);
  std::vector<Read> got = ReadAll(r);
  std::vector<int> marks;
  for (const Read& x : got) marks.push_back(x.mark);
  EXPECT_EQ(marks, (std::vector<int>{3, 1, 2, 4, 1, 2}));
  // Keys name the recording's list and the recorded positions; a second call gives the same.
  EXPECT_EQ(got[1].key, (Key{o.Serial(), 9, 0}));
  EXPECT_EQ(got[2].key, (Key{o.Serial(), 14, 0}));
  EXPECT_EQ(got[1].key, got[4].key);
  EXPECT_EQ(got[2].key, got[5].key);
  EXPECT_NE(got[1].key, got[2].key);
}

TEST(ReaderTest, CallRangesThatEndTogetherReturnThroughBothEntries) {
  Ops lib;
  MacroOp inner = Record(lib);
  Mark(lib, 2);
  CallOp ci = inner.Stop();
  MacroOp outer = Record(lib);
  Mark(lib, 1);
  ci.Add(lib);  // the outer range ends right where the inner call returns
  CallOp co = outer.Stop();

  Ops frame;
  co.Add(frame);
  Mark(frame, 3);
  co.Add(frame);
  EXPECT_EQ(Marks(frame), (std::vector<int>{1, 2, 3, 1, 2}));

  // A frame whose own range ends there too: three entries return at once.
  Ops top;
  MacroOp mt = Record(top);
  co.Add(top);
  CallOp ct = mt.Stop();
  Ops f2;
  ct.Add(f2);
  Mark(f2, 9);
  EXPECT_EQ(Marks(f2), (std::vector<int>{1, 2, 9}));
}

TEST(ReaderTest, DeferredCallsComeLastInOrder) {
  Ops o;
  MacroOp a = Record(o);
  Mark(o, 10);
  CallOp ca = a.Stop();
  MacroOp b = Record(o);
  Mark(o, 20);
  CallOp cb = b.Stop();

  Defer(o);
  ca.Add(o);
  Mark(o, 1);
  Defer(o);
  cb.Add(o);
  Mark(o, 2);
  EXPECT_EQ(Marks(o), (std::vector<int>{1, 2, 10, 20}));

  // A Defer followed by a plain operation affects nothing.
  Ops p;
  MacroOp pa = Record(p);
  Mark(p, 10);
  CallOp cpa = pa.Stop();
  Defer(p);
  Mark(p, 1);
  cpa.Add(p);
  Mark(p, 2);
  EXPECT_EQ(Marks(p), (std::vector<int>{1, 10, 2}));

  // A deferred call met while the deferred calls play joins their end.
  Ops q;
  MacroOp qa = Record(q);
  Mark(q, 30);
  CallOp cqa = qa.Stop();
  MacroOp qb = Record(q);
  Mark(q, 20);
  Defer(q);
  cqa.Add(q);
  Mark(q, 21);
  CallOp cqb = qb.Stop();
  Defer(q);
  cqb.Add(q);
  Mark(q, 1);
  EXPECT_EQ(Marks(q), (std::vector<int>{1, 20, 21, 30}));
}

TEST(ReaderTest, AuxRunsToTheEndOfTheCalledRange) {
  Ops o;
  clip::Path p;
  p.Begin(o);
  p.MoveTo({1, 1});
  p.LineTo({5, 1});
  p.LineTo({5, 5});
  clip::PathSpec spec = p.End();  // two lines and the closing gap
  clip::Stack s = clip::Stroke{spec, 2}.Op().Push(o);
  s.Pop();

  Reader r;
  r.Reset(o);
  std::vector<std::pair<OpType, size_t>> got;
  while (std::optional<EncodedOp> e = r.Decode())
    got.emplace_back(static_cast<OpType>(e->data[0]), e->data.size());
  std::vector<std::pair<OpType, size_t>> want = {{OpType::kPath, 9},
                                                 {OpType::kAux, 1 + 3 * 40},
                                                 {OpType::kStroke, 5},
                                                 {OpType::kClip, 19},
                                                 {OpType::kPopClip, 1}};
  EXPECT_EQ(got, want);
}

TEST(ReaderTest, KeysChangeWithResetsAndNewListsAtTheSameAddress) {
  std::optional<Ops> holder;
  holder.emplace();
  const Ops* addr = &*holder;
  Mark(*holder, 1);
  Reader r;
  r.Reset(*holder);
  Key first = r.Decode()->key;
  EXPECT_EQ(first, (Key{holder->Serial(), 0, 0}));

  r.Reset(*holder);
  EXPECT_EQ(r.Decode()->key, first);  // the same frame read again

  holder->Reset();
  Mark(*holder, 1);
  r.Reset(*holder);
  Key after_reset = r.Decode()->key;
  EXPECT_NE(after_reset, first);
  EXPECT_EQ(after_reset.version, 1u);

  holder.reset();
  holder.emplace();
  ASSERT_EQ(&*holder, addr);  // made again in the same storage
  Mark(*holder, 1);
  r.Reset(*holder);
  Key new_list = r.Decode()->key;
  EXPECT_NE(new_list, first);
  EXPECT_EQ(new_list.pc, 0u);
  EXPECT_EQ(new_list.version, 0u);

  std::unordered_set<Key> set = {first, after_reset, new_list};
  EXPECT_EQ(set.size(), 3u);
}

TEST(ReaderTest, ResetAtStartsInTheMiddleAndRefsComeWithTheirOperation) {
  Ops o;
  Mark(o, 1);
  auto img = std::make_shared<image::RGBAImage>(image::Rect(0, 0, 2, 2));
  paint::ImageOp io = paint::NewImageOp(img);
  io.Add(o);
  Mark(o, 2);
  Reader r;
  r.ResetAt(o, {kTypeColorLen, 0});
  std::optional<EncodedOp> e = r.Decode();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->data.size(), 2u);
  ASSERT_EQ(e->refs.size(), 2u);
  EXPECT_EQ(std::get<std::shared_ptr<const image::RGBAImage>>(e->refs[0]), img);
  EXPECT_EQ(std::get<std::shared_ptr<const ImageHandle>>(e->refs[1]), io.Handle());
  EXPECT_EQ(r.Decode()->data[1], 2);
  EXPECT_FALSE(r.Decode().has_value());
  EXPECT_FALSE(r.Decode().has_value());
}

TEST(DecodeTest, ClipTransformSaveLoadOpacity) {
  uint8_t clip[19] = {218};
  le::PutI32(&clip[1], -5);
  le::PutI32(&clip[5], 6);
  le::PutI32(&clip[9], 70);
  le::PutI32(&clip[13], 80);
  clip[17] = 2;  // only exactly 1 means outline
  clip[18] = 1;
  ClipOp c = ClipOp::Decode(clip);
  EXPECT_EQ(c.Bounds, image::Rect(-5, 6, 70, 80));
  EXPECT_FALSE(c.Outline);
  EXPECT_EQ(c.shape, Shape::kEllipse);
  clip[17] = 1;
  EXPECT_TRUE(ClipOp::Decode(clip).Outline);

  Ops o;
  TransformOp().Add(o);
  DecodedTransform t = DecodeTransform(o.Data());
  EXPECT_EQ(t.t, f32::Affine2D());  // all six fields zero again
  EXPECT_FALSE(t.push);

  uint8_t save[5] = {215};
  le::PutU32(&save[1], 77);
  EXPECT_EQ(DecodeSave(save), 77u);
  save[0] = 216;
  EXPECT_EQ(DecodeLoad(save), 77u);
  uint8_t opacity[5] = {205};
  le::PutF32(&opacity[1], 0.25f);
  EXPECT_EQ(DecodeOpacity(opacity), 0.25f);
}

}  // namespace
}  // namespace teglo::op
