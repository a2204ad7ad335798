// The input vocabulary: the bytes and references each input operation writes, text forms and
// their fatal stops, and the small value operations.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "teglo/io/clipboard.h"
#include "teglo/io/event.h"
#include "teglo/io/input/command.h"
#include "teglo/io/key.h"
#include "teglo/io/pointer.h"
#include "teglo/io/semantic.h"
#include "teglo/io/system.h"
#include "teglo/io/transfer.h"
#include "teglo/op/clip/clip.h"
#include "teglo/op/op.h"
#include "teglo/op/ops.h"

namespace teglo::io {
namespace {

// A plain int's address is the handler identity; since int is not polymorphic, kEditor pairs that
// address with typeid(int).
int editor = 0;
const event::Tag kEditor = event::TagOf(&editor);

// The expected reference of an operation: a tag, a stored string, or none.
using WantRef = std::variant<std::monostate, event::Tag, std::string>;

// Each row writes into a fresh list and checks both the exact data bytes and the single reference,
// if any, that the operation left.
TEST(InputOpsTest, BytesAndReferences) {
  struct Row {
    const char* what;
    std::function<void(op::Ops&)> write;
    std::vector<uint8_t> bytes;
    WantRef ref;
  };
  // The first expected byte is the operation's type and a second one its value byte; rows with a
  // tag or string expect that as the only reference.
  const Row rows[] = {
      {"input", [](op::Ops& o) { event::Op(o, kEditor); }, {213}, kEditor},
      {"pass push", [](op::Ops& o) { (void)pointer::PassOp{}.Push(o); }, {211}, {}},
      {"pass push and pop", [](op::Ops& o) { pointer::PassOp{}.Push(o).Pop(); }, {211, 212}, {}},
      {"cursor", [](op::Ops& o) { pointer::Add(o, pointer::Cursor::kGrabbing); }, {220, 10}, {}},
      {"last cursor",
       [](op::Ops& o) { pointer::Add(o, pointer::Cursor::kNorthWestSouthEastResize); },
       {220, 25},
       {}},
      {"key input hint", [](op::Ops& o) { key::InputHintOp{kEditor, key::InputHint::kEmail}.Add(o); }, {214, 3},
       kEditor},
      {"label", [](op::Ops& o) { semantic::LabelOp{"Save the file"}.Add(o); }, {223}, std::string("Save the file")},
      {"description", [](op::Ops& o) { semantic::DescriptionOp{"Writes it to disk"}.Add(o); }, {224},
       std::string("Writes it to disk")},
      {"class", [](op::Ops& o) { semantic::Add(o, semantic::ClassOp::kRadioButton); }, {225, 4}, {}},
      // Only the class's low byte is written.
      {"class beyond a byte", [](op::Ops& o) { semantic::Add(o, static_cast<semantic::ClassOp>(0x102)); },
       {225, 2}, {}},
      {"selected", [](op::Ops& o) { semantic::SelectedOp{true}.Add(o); }, {226, 1}, {}},
      {"not selected", [](op::Ops& o) { semantic::SelectedOp{false}.Add(o); }, {226, 0}, {}},
      {"enabled", [](op::Ops& o) { semantic::EnabledOp{true}.Add(o); }, {227, 1}, {}},
      {"disabled", [](op::Ops& o) { semantic::EnabledOp{false}.Add(o); }, {227, 0}, {}},
      {"window move", [](op::Ops& o) { system::ActionInputOp{system::Action::kMove}.Add(o); }, {228, 128}, {}},
      {"window close and raise",
       [](op::Ops& o) { system::ActionInputOp{system::Action::kClose | system::Action::kRaise}.Add(o); },
       {228, 80},
       {}},
  };
  // Rows run in table order in one process, each with its own empty list.
  for (const Row& r : rows) {
    op::Ops o;
    r.write(o);
    // Data() is copied into a vector so that a mismatch prints both byte sequences.
    std::vector<uint8_t> got(o.Data().begin(), o.Data().end());
    EXPECT_EQ(got, r.bytes) << r.what;
    // A monostate row demands an empty reference list and skips the reference checks.
    if (std::holds_alternative<std::monostate>(r.ref)) {
      EXPECT_TRUE(o.Refs().empty()) << r.what;
      continue;
    }
    // An ASSERT returns from the whole test, so no later row is checked after a wrong reference
    // count.
    ASSERT_EQ(o.Refs().size(), 1u) << r.what;
    if (const auto* tag = std::get_if<event::Tag>(&r.ref)) {
      ASSERT_TRUE(std::holds_alternative<event::Tag>(o.Refs()[0])) << r.what;
      EXPECT_EQ(std::get<event::Tag>(o.Refs()[0]), *tag) << r.what;
    } else {
      // String references come back as a const std::string* to the list's copy, compared by value.
      ASSERT_TRUE(std::holds_alternative<const std::string*>(o.Refs()[0])) << r.what;
      EXPECT_EQ(*std::get<const std::string*>(o.Refs()[0]), std::get<std::string>(r.ref)) << r.what;
    }
  }
}

// The label text is the list's own copy: the caller's buffer may go away.
TEST(InputOpsTest, LabelIsCopied) {
  op::Ops o;
  {
    // The text is meant to exceed the short-string buffer, so its storage is separate and freed at
    // the end of the block.
    std::string label = "a label longer than any short-string buffer";
    semantic::LabelOp{label}.Add(o);
    // Overwrites the caller's text while it is still alive; a list that only held a view would now
    // read x's.
    label.assign(label.size(), 'x');
  }
  // The reference still reads the original text after the caller's string is gone.
  EXPECT_EQ(*std::get<const std::string*>(o.Refs()[0]), "a label longer than any short-string buffer");
}

// Operations with a reference may be written while a path is being built; the plain ones stop.
TEST(InputOpsTest, WritesDuringAPath) {
  op::Ops o;
  op::clip::Path p;
  // Between Begin and End the list takes path segments; only operations that carry a reference may
  // be interleaved.
  p.Begin(o);
  event::Op(o, kEditor);
  key::InputHintOp{kEditor, key::InputHint::kText}.Add(o);
  semantic::LabelOp{"x"}.Add(o);
  semantic::DescriptionOp{"y"}.Add(o);
  p.MoveTo({0, 0});
  p.LineTo({1, 1});
  // End closes the path; nothing in this sequence is expected to stop.
  p.End();

  // Each of these writes plain bytes with no reference, so each must stop while a path is open.
  const std::function<void(op::Ops&)> plain[] = {
      [](op::Ops& l) { (void)pointer::PassOp{}.Push(l); },
      [](op::Ops& l) { pointer::Add(l, pointer::Cursor::kText); },
      [](op::Ops& l) { semantic::Add(l, semantic::ClassOp::kButton); },
      [](op::Ops& l) { semantic::SelectedOp{true}.Add(l); },
      [](op::Ops& l) { semantic::EnabledOp{true}.Add(l); },
      [](op::Ops& l) { system::ActionInputOp{system::Action::kMove}.Add(l); },
  };
  for (size_t i = 0; i < std::size(plain); ++i) {
    // Every case runs in its own death-test child with a fresh list and path, so one case cannot
    // affect the next; << i names the failing case.
    EXPECT_DEATH(
        {
          op::Ops l;
          op::clip::Path q;
          q.Begin(l);
          plain[i](l);
        },
        "^cannot mix multi ops with single ones\n")
        << i;
  }
}

TEST(InputOpsTest, PassStackNesting) {
  // Nested scopes pop in order.
  op::Ops o;
  // Two scopes pushed on one list nest, so the inner must be popped before the outer.
  pointer::PassStack outer = pointer::PassOp{}.Push(o);
  pointer::PassStack inner = pointer::PassOp{}.Push(o);
  inner.Pop();
  outer.Pop();
  std::vector<uint8_t> got(o.Data().begin(), o.Data().end());
  // Each push writes 211 and each pop 212, in call order.
  EXPECT_EQ(got, (std::vector<uint8_t>{211, 211, 212, 212}));

  // Popping the outer scope while a discarded inner one is still open stops the program.
  EXPECT_DEATH(
      {
        op::Ops l;
        pointer::PassStack a = pointer::PassOp{}.Push(l);
        (void)pointer::PassOp{}.Push(l);
        a.Pop();
      },
      "^unbalanced operation\n");
  // op::Record starts a macro inside the open scope, and popping across that boundary stops.
  EXPECT_DEATH(
      {
        op::Ops l;
        pointer::PassStack a = pointer::PassOp{}.Push(l);
        (void)op::Record(l);
        a.Pop();
      },
      "^stack push and pop must not cross macro boundary\n");
  // A default-constructed PassStack was never pushed, so its Pop stops.
  EXPECT_DEATH(pointer::PassStack().Pop(), "^pop of a stack that was never pushed\n");
}

// Checks the text forms against fixed strings, then the small value operations of the vocabulary.
TEST(VocabularyTest, TextFormsAndValues) {
  using pointer::Kind;
  struct Row {
    const char* what;
    std::string got;
    std::string want;
  };
  // Each row computes its text when the table is built, so a fatal stop here would end the whole
  // test rather than one row.
  const Row rows[] = {
      {"modifiers 5", key::String(static_cast<key::Modifiers>(5)), "Ctrl-Shift"},
      {"all modifiers",
       key::String(key::Modifiers::kCtrl | key::Modifiers::kCommand | key::Modifiers::kShift | key::Modifiers::kAlt |
                   key::Modifiers::kSuper),
       "Ctrl-⌘-Shift-Alt-Super"},
      {"no modifier", key::String(key::Modifiers{}), ""},
      {"buttons 3", pointer::String(static_cast<pointer::Buttons>(3)), "ButtonPrimary|ButtonSecondary"},
      {"quinary", pointer::String(pointer::Buttons::kQuinary), "ButtonQuinary"},
      {"kinds 6", pointer::String(static_cast<Kind>(6)), "Press|Release"},
      {"kind 1", pointer::String(Kind::kCancel), "Cancel"},
      {"cancel and press", pointer::String(Kind::kCancel | Kind::kPress), "Cancel|Press"},
      {"every kind", pointer::String(static_cast<Kind>(255)), "Cancel|Press|Release|Move|Drag|Enter|Leave|Scroll"},
      {"priority shared", std::string(pointer::String(pointer::Priority::kShared)), "Shared"},
      {"priority grabbed", std::string(pointer::String(pointer::Priority::kGrabbed)), "Grabbed"},
      {"source mouse", std::string(pointer::String(pointer::Source::kMouse)), "Mouse"},
      {"source touch", std::string(pointer::String(pointer::Source::kTouch)), "Touch"},
      {"source pen", std::string(pointer::String(pointer::Source::kPen)), "Pen"},
      {"cursor default", std::string(pointer::String(pointer::Cursor::kDefault)), "Default"},
      {"cursor 13", std::string(pointer::String(pointer::Cursor::kProgress)), "Progress"},
      {"cursor 19", std::string(pointer::String(pointer::Cursor::kEastWestResize)), "EastWestResize"},
      {"cursor 25", std::string(pointer::String(pointer::Cursor::kNorthWestSouthEastResize)),
       "NorthWestSouthEastResize"},
      {"key press", std::string(key::String(key::State::kPress)), "Press"},
      {"key release", std::string(key::String(key::State::kRelease)), "Release"},
      {"class unknown", std::string(semantic::String(semantic::ClassOp::kUnknown)), "Unknown"},
      {"class checkbox", std::string(semantic::String(semantic::ClassOp::kCheckBox)), "CheckBox"},
      {"class switch", std::string(semantic::String(semantic::ClassOp::kSwitch)), "Switch"},
      {"direction 3", std::string(system::TextDirection{3}.String()), "LTR"},
      {"direction 2", std::string(system::kRTL.String()), "RTL"},
      {"actions", system::String(system::Action::kMinimize | system::Action::kMove), "ActionMinimize|ActionMove"},
  };
  // << names the row whose text differs.
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want) << r.what;

  // Union is checked both ways round to show that operand order does not change the result.
  EXPECT_EQ((pointer::ScrollRange{-5, 10}.Union({-20, 3})), (pointer::ScrollRange{-20, 10}));
  EXPECT_EQ((pointer::ScrollRange{-20, 3}.Union({-5, 10})), (pointer::ScrollRange{-20, 10}));
  // 3 sets both bits: bit 0 makes the axis vertical and bit 1 the progression toward the origin,
  // yet its String is still "LTR".
  system::TextDirection three{3};
  EXPECT_EQ(three.Axis(), system::TextAxis::kVertical);
  EXPECT_EQ(three.Progression(), system::TextProgression::kTowardOrigin);
  // kRTL is 2: a horizontal axis with progression toward the origin.
  EXPECT_EQ(system::kRTL.Axis(), system::TextAxis::kHorizontal);
  EXPECT_EQ(system::kRTL.Progression(), system::TextProgression::kTowardOrigin);

  // Contain: every bit of the asked set is held.
  key::Modifiers held = key::Modifiers::kCtrl | key::Modifiers::kShift;
  // Contain holds when every bit of the second set is in the first, whatever else the first holds.
  EXPECT_TRUE(Contain(held, key::Modifiers::kShortcut));
  EXPECT_TRUE(Contain(held, key::Modifiers::kCtrl | key::Modifiers::kShift));
  EXPECT_FALSE(Contain(held, key::Modifiers::kCtrl | key::Modifiers::kAlt));
  // An empty asked set is contained in anything.
  EXPECT_TRUE(Contain(held, key::Modifiers{}));
  pointer::Buttons down = pointer::Buttons::kPrimary | pointer::Buttons::kTertiary;
  EXPECT_TRUE(Contain(down, pointer::Buttons::kTertiary));
  EXPECT_FALSE(Contain(down, pointer::Buttons::kPrimary | pointer::Buttons::kSecondary));
  // kShortcutAlt is the same bit set as kCtrl.
  EXPECT_EQ(key::Modifiers::kShortcutAlt, key::Modifiers::kCtrl);

  // A mouse event carries no pen values.
  pointer::Event mouse{.Kind = Kind::kMove, .Source = pointer::Source::kMouse, .Position = {3, 4}};
  // Fields the initializer does not name keep their defaults: no pen values and shared priority.
  EXPECT_EQ(mouse.Pressure, 0);
  EXPECT_EQ(mouse.Tilt, (f32::Point{0, 0}));
  EXPECT_EQ(mouse.Rotation, 0);
  EXPECT_FALSE(mouse.Eraser);
  EXPECT_EQ(mouse.Priority, pointer::Priority::kShared);
}

TEST(VocabularyTest, ClosedSets) {
  // The alternative counts pin the closed sets: adding an event, filter or command kind must
  // update these numbers.
  EXPECT_EQ(std::variant_size_v<event::Event>, 10u);
  EXPECT_EQ(std::variant_size_v<event::Filter>, 5u);
  EXPECT_EQ(std::variant_size_v<input::Command>, 9u);
  // A pointer::Filter converts straight into the event::Filter variant.
  event::Filter f = pointer::Filter{kEditor, pointer::Kind::kPress, {}, {}};
  EXPECT_TRUE(std::holds_alternative<pointer::Filter>(f));
  // InvalidateCmd from the op namespace is one of the input commands.
  input::Command c = op::InvalidateCmd{};
  EXPECT_TRUE(std::holds_alternative<op::InvalidateCmd>(c));
}

// Each misuse passes an out-of-range value to a text form and must stop with its message.
TEST(VocabularyTest, OutOfRangeTextFormsStop) {
  struct Row {
    const char* what;
    std::function<void()> misuse;
    const char* message;
  };
  // Kinds are checked for any bit above kScroll, even a far one such as bit 40; ClassOp is checked
  // for both a negative and a too-large value.
  const Row rows[] = {
      {"kind above Scroll", [] { pointer::String(static_cast<pointer::Kind>(256)); }, "unknown Type"},
      {"kind with a high bit", [] { pointer::String(static_cast<pointer::Kind>(2 | 1ULL << 40)); }, "unknown Type"},
      {"cursor 26", [] { pointer::String(static_cast<pointer::Cursor>(26)); }, "unknown Type"},
      {"priority 2", [] { pointer::String(static_cast<pointer::Priority>(2)); }, "unknown priority"},
      {"source 3", [] { pointer::String(static_cast<pointer::Source>(3)); }, "unknown source"},
      {"key state 2", [] { key::String(static_cast<key::State>(2)); }, "invalid State"},
      {"class 6", [] { semantic::String(static_cast<semantic::ClassOp>(6)); }, "invalid ClassOp"},
      {"class -1", [] { semantic::String(static_cast<semantic::ClassOp>(-1)); }, "invalid ClassOp"},
  };
  // The pattern is anchored at the start and expects the message followed by a newline, so any
  // text before it fails the check.
  for (const Row& r : rows) EXPECT_DEATH(r.misuse(), std::string("^") + r.message + "\n") << r.what;
}

}  // namespace
}  // namespace teglo::io
