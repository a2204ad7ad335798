// The Editor through the real router: key, pointer, touch and input-method events queued as a
// window queues them (FrameHarness; typed text goes through the window's own input-method state,
// app::EditorState, as the window's text bridge sends it), laid out with the real shaper over
// the built-in faces and ICU's grapheme breaks.
#include "teglo/widget/editor.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "teglo/app/driver.h"
#include "teglo/base/utf8.h"
#include "teglo/io/key.h"
#include "teglo/widget/editor_testing.h"
#include "teglo/widget/widget_testing.h"
#include "testing/teglo_frame_harness.h"

namespace teglo::widget {
namespace {

using namespace std::chrono_literals;
using io::key::Modifiers;
namespace key = io::key;
using T = EditorTesting;
using Strings = std::vector<std::string>;

using widgettest::kInk;
using widgettest::kSel;

std::string Name(const EditorEvent& ev) {
  if (std::holds_alternative<ChangeEvent>(ev)) return "change";
  if (const auto* s = std::get_if<SubmitEvent>(&ev)) return "submit " + s->Text;
  return "select";
}

// An editor at the window's origin, its frames and what they reported.
struct EditorRig {
  testing::FrameHarness h;
  text::Shaper shaper = widgettest::BuiltinShaper();
  Editor e;
  app::EditorState ime;  // the window's copy of the focused editor's state
  io::system::Locale locale{"en", io::system::kLTR};
  image::Point size{400, 100};
  bool other = false;  // a handler outside the editor that takes the arrow keys it leaves
  Strings log;
  layout::Dimensions dims;

  // One frame: at most `updates` calls of Update (each event logged), then Layout.
  void Frame(int updates = INT_MAX) {
    h.Frame([&](op::Ops& ops, io::input::Source src) {
      layout::Context gtx = widgettest::Ctx(ops, size, {}, 1, locale);
      gtx.Source = src;
      gtx.Now = h.Now();
      for (int i = 0; i < updates; ++i) {
        std::optional<EditorEvent> ev = e.Update(gtx);
        if (!ev) break;
        log.push_back(Name(*ev));
      }
      dims = e.Layout(gtx, &shaper, font::Font{}, unit::Sp(16), widgettest::Material(ops, kInk),
                      widgettest::Material(ops, kSel));
      if (other) {
        for (std::string_view n : {key::kNameLeftArrow, key::kNameRightArrow, key::kNameUpArrow, key::kNameDownArrow}) {
          while (auto ev = gtx.Event(key::Filter{.Name = std::string(n)})) {
            if (const auto* k = std::get_if<key::Event>(&*ev); k && k->State == key::State::kPress) {
              log.push_back("other " + k->Name);
            }
          }
        }
      }
    });
    ime.Editor = h.router().EditorState();
  }
  // Gives the editor the keyboard focus as the window's Tab does.
  void Focus() {
    Frame();
    h.router().MoveFocus(key::FocusDirection::kForward);
    Frame();
    log.clear();
  }
  void Key(std::string name, Modifiers m = {}) {
    h.KeyPress(name, m);
    h.KeyRelease(std::move(name), m);
  }
  // Typed text as the window's text bridge hands it on: an edit of the selection, the snippet it
  // keeps, and the caret after the text.
  void Type(std::string_view text) {
    const key::Range sel = ime.Editor.Selection.Range;
    ime.Replace(sel, text);
    h.Queue(key::EditEvent{sel, std::string(text)});
    const key::Range s = ime.Editor.Snippet.Range;
    h.Queue(key::SnippetEvent{s.Start, s.End});
    const int64_t pos = std::min(sel.Start, sel.End) + static_cast<int64_t>(utf8::RuneCount(text));
    ime.Editor.Selection.Range = {pos, pos};
    h.Queue(key::SelectionEvent{pos, pos});
  }
  // The centre of rune r's box, in window pixels.
  f32::Point At(int64_t r) { return widgettest::RuneCentre(e, r); }
  Strings Take() { return std::exchange(log, {}); }
  std::pair<int64_t, int64_t> Sel() { return e.Selection(); }
};

TEST(EditorTest, SetTextOnASingleLineAndItsUndo) {
  EditorRig r;
  r.e.SingleLine = true;
  r.Focus();
  r.e.SetText("first");
  r.Frame();
  EXPECT_EQ(r.Take(), Strings{"change"});
  r.e.SetCaret(3, 3);
  r.e.SetText("a\nb");
  EXPECT_EQ(r.e.Text(), "a b");
  EXPECT_EQ(r.Sel(), (std::pair<int64_t, int64_t>{0, 0}));
  r.Frame();
  EXPECT_EQ(r.Take(), Strings{"change"}) << "the owner's SetText is reported once";
  r.Key("Z", Modifiers::kCtrl);
  r.Frame();
  EXPECT_EQ(r.e.Text(), "first");
  EXPECT_EQ(r.Sel(), (std::pair<int64_t, int64_t>{5, 0}));
  EXPECT_EQ(r.Take(), (Strings{"change", "select", "change"}));
}

TEST(EditorTest, SubmitWithAndWithoutShiftAndReadOnly) {
  struct Case {
    const char* what;
    bool single_line, read_only;
    Modifiers mods;
    std::string key;
    Strings events;
    std::string text;
  };
  const Case cases[] = {
      {"Return submits the whole text", false, false, {}, std::string(key::kNameReturn), {"submit ab"}, "ab"},
      {"so does Enter", true, false, {}, std::string(key::kNameEnter), {"submit ab"}, "ab"},
      {"Shift+Return inserts a line feed", false, false, Modifiers::kShift, std::string(key::kNameReturn),
       {"change", "select", "change"}, "a\nb"},
      {"a space on a single line", true, false, Modifiers::kShift, std::string(key::kNameReturn),
       {"change", "select", "change"}, "a b"},
      {"read-only: Return does nothing", false, true, {}, std::string(key::kNameReturn), {}, "ab"},
      {"read-only: nor does Shift+Return", false, true, Modifiers::kShift, std::string(key::kNameReturn), {}, "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EditorRig r;
    r.e.Submit = true;
    r.e.SingleLine = c.single_line;
    r.e.SetText("ab");
    r.e.SetCaret(1, 1);
    r.Focus();
    r.e.ReadOnly = c.read_only;
    r.Key(c.key, c.mods);
    r.Frame();
    EXPECT_EQ(r.Take(), c.events);
    EXPECT_EQ(r.e.Text(), c.text);
  }
}

TEST(EditorTest, AnInputMethodEditWithALineFeedInASubmitField) {
  EditorRig r;
  r.e.Submit = true;
  r.Focus();
  r.h.Queue(key::EditEvent{{0, 0}, "ab\ncd"});
  r.Frame(1);
  EXPECT_EQ(r.Take(), Strings{"change"});
  EXPECT_EQ(r.e.Text(), "ab");
  // The submit waits for the next Update (Layout drained it: draw it again with one Update).
  EditorRig s;
  s.e.Submit = true;
  s.Focus();
  s.h.Queue(key::EditEvent{{0, 0}, "ab\ncd"});
  s.Frame(2);
  EXPECT_EQ(s.Take(), (Strings{"change", "submit ab"}));
  // A single-line field without Submit takes the line feed as a space.
  EditorRig t;
  t.e.SingleLine = true;
  t.Focus();
  t.Type("ab\ncd");
  t.Frame();
  EXPECT_EQ(t.e.Text(), "ab cd");
  EXPECT_EQ(t.Sel(), (std::pair<int64_t, int64_t>{5, 5}));
}

// Ranges of the input method that reach outside the text are taken within it: an edit from
// before the start inserts at 0, the limit counts only real characters, and the undo step puts
// back exactly what was there.
TEST(EditorTest, InputMethodRangesOutsideTheText) {
  EditorRig r;
  r.e.SetText("abc");
  r.e.MaxLen = 5;
  r.Focus();
  r.h.Queue(key::EditEvent{{-4, 1}, "xyz"});
  r.h.Queue(key::SnippetEvent{-10, 99});
  r.Frame();
  EXPECT_EQ(r.e.Text(), "xyzbc");
  EXPECT_EQ(r.ime.Editor.Snippet.Range, (key::Range{0, 5}));
  EXPECT_EQ(r.ime.Editor.Snippet.Text, "xyzbc");
  r.Key("Z", Modifiers::kCtrl);
  r.Frame();
  EXPECT_EQ(r.e.Text(), "abc");
  EXPECT_EQ(r.Sel(), (std::pair<int64_t, int64_t>{1, 0}));
}

TEST(EditorTest, LengthLimitAndFilter) {
  struct Case {
    const char* what;
    std::string before;
    int64_t max_len;
    std::string filter;
    std::string insert;
    int64_t inserted;
    std::string after;
  };
  const Case cases[] = {
      {"cut at the limit", "abc", 5, "", "defgh", 2, "abcde"},
      {"a text over the limit is kept, nothing added", "abcdef", 5, "", "x", 0, "abcdef"},
      {"the filter drops what it lacks", "", 0, "0123456789", "a1b2", 2, "12"},
      {"both: the filter first, the limit on what is accepted", "9", 3, "0123456789", "a1b2c3", 2, "912"},
      {"an invalid byte counts as one character", "", 2, "", "\xff" "ab", 2, "\xef\xbf\xbd" "a"},
      {"filter characters are compared whole", "", 0, "\xc3\xa9", "e\xc3\xa9\xcc\x81", 1, "\xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EditorRig r;
    r.e.SetText(c.before);
    r.e.SetCaret(r.e.Len(), r.e.Len());
    r.e.MaxLen = c.max_len;
    r.e.Filter = c.filter;
    EXPECT_EQ(r.e.Insert(c.insert), c.inserted);
    EXPECT_EQ(r.e.Text(), c.after);
  }
  // Typed text meets the same rules; the caret lands after what was taken.
  EditorRig r;
  r.e.MaxLen = 3;
  r.Focus();
  r.Type("ab");
  r.Type("cd");
  r.Frame();
  EXPECT_EQ(r.e.Text(), "abc");
  EXPECT_EQ(r.Sel(), (std::pair<int64_t, int64_t>{3, 3}));
}

TEST(EditorTest, UndoRedoCaretsAndTheEmptyStep) {
  EditorRig r;
  r.Focus();
  r.e.Insert("a");
  r.e.Insert("b");
  r.Frame();
  r.Take();
  r.Key("Z", Modifiers::kCtrl);
  r.Frame();
  EXPECT_EQ(r.e.Text(), "a");
  EXPECT_EQ(r.Sel(), (std::pair<int64_t, int64_t>{1, 1}));
  r.Key("Z", Modifiers::kCtrl);
  r.Frame();
  EXPECT_EQ(r.e.Text(), "");
  r.Key("Z", Modifiers::kCtrl);  // nothing left to undo
  r.Frame();
  EXPECT_EQ(r.e.Text(), "");
  r.Take();
  r.Key("Z", Modifiers::kCtrl | Modifiers::kShift);
  r.Frame();
  EXPECT_EQ(r.e.Text(), "a");
  EXPECT_EQ(r.Sel(), (std::pair<int64_t, int64_t>{1, 0})) << "the restored text selected, the caret after it";
  EXPECT_EQ(r.Take(), (Strings{"change", "select", "change"}));
  ASSERT_EQ(T::HistorySize(r.e), 2u);
  ASSERT_EQ(T::NextHistoryIdx(r.e), 1u);
  // Backspace at 0: no event, but an empty step that drops the redo tail.
  r.e.SetCaret(0, 0);
  r.Frame();
  r.Take();
  r.Key(std::string(key::kNameDeleteBackward));
  r.Frame();
  EXPECT_EQ(r.Take(), Strings{});
  EXPECT_EQ(r.e.Text(), "a");
  EXPECT_EQ(T::HistorySize(r.e), 2u);
  EXPECT_EQ(T::NextHistoryIdx(r.e), 2u);
  r.Key("Z", Modifiers::kCtrl | Modifiers::kShift);  // "b" cannot come back
  r.Frame();
  EXPECT_EQ(r.e.Text(), "a");
  // A read-only editor neither undoes nor redoes.
  r.e.ReadOnly = true;
  r.Key("Z", Modifiers::kCtrl);
  r.Frame();
  EXPECT_EQ(r.e.Text(), "a");
}

TEST(EditorTest, DeleteReturnsTheSignedSize) {
  struct Case {
    int64_t caret, other, n;
    int64_t want;
    std::string text;
  };
  const Case cases[] = {
      {4, 1, 1, -3, "ho"},    // the selection is one cluster
      {4, 4, -1, -1, "helo"},
      {1, 1, 2, 2, "hlo"},
      {1, 4, -1, 3, "ho"},
      {0, 0, -1, 0, "hello"},
      {5, 5, 1, 0, "hello"},
      {2, 2, 0, 0, "hello"},
      {1, 1, 100, 4, "h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.caret << "," << c.other << " by " << c.n);
    EditorRig r;
    r.e.SetText("hello");
    r.e.SetCaret(c.caret, c.other);
    EXPECT_EQ(r.e.Delete(c.n), c.want);
    EXPECT_EQ(r.e.Text(), c.text);
    EXPECT_EQ(r.e.SelectionLen(), 0);
  }
  // Clusters, not runes: e + combining acute is one.
  EditorRig r;
  r.e.SetText("ae\xcc\x81z");
  r.e.SetCaret(3, 3);
  EXPECT_EQ(r.e.Delete(-1), -2);
  EXPECT_EQ(r.e.Text(), "az");
}

TEST(EditorTest, CtrlCombinationsThatDoNothing) {
  EditorRig r;
  r.Focus();
  r.e.SetText("hello world");
  r.e.SetCaret(5, 5);
  r.Frame();
  r.Take();
  for (std::string k : {std::string(key::kNameLeftArrow), std::string(key::kNameRightArrow),
                        std::string(key::kNameDeleteBackward), std::string(key::kNameDeleteForward), std::string("B")}) {
    r.Key(k, Modifiers::kCtrl);
  }
  r.Frame();
  EXPECT_EQ(r.Take(), Strings{});
  EXPECT_EQ(r.e.Text(), "hello world");
  EXPECT_EQ(r.Sel(), (std::pair<int64_t, int64_t>{5, 5}));
  // Ctrl+Home and Ctrl+End go to the text's ends; with Shift they select.
  r.Key(std::string(key::kNameEnd), Modifiers::kCtrl | Modifiers::kShift);
  r.Frame();
  EXPECT_EQ(r.Sel(), (std::pair<int64_t, int64_t>{11, 5}));
  r.Key(std::string(key::kNameHome), Modifiers::kCtrl);
  r.Frame();
  EXPECT_EQ(r.Sel(), (std::pair<int64_t, int64_t>{0, 0}));
}

TEST(EditorTest, ArrowKeysAtTheEndsAreLeftToOtherHandlers) {
  struct Case {
    io::system::TextDirection dir;
    int64_t caret;
    std::string key;
    bool editor_takes;
  };
  const std::string l(key::kNameLeftArrow), rt(key::kNameRightArrow), u(key::kNameUpArrow), d(key::kNameDownArrow);
  const Case cases[] = {
      {io::system::kLTR, 0, l, false},  {io::system::kLTR, 0, u, false}, {io::system::kLTR, 0, rt, true},
      {io::system::kLTR, 0, d, true},   {io::system::kLTR, 3, rt, false}, {io::system::kLTR, 3, d, false},
      {io::system::kLTR, 3, l, true},   {io::system::kLTR, 1, l, true},   {io::system::kLTR, 1, rt, true},
      {io::system::kRTL, 0, rt, false}, {io::system::kRTL, 0, d, false},  {io::system::kRTL, 0, l, true},
      {io::system::kRTL, 3, l, false},  {io::system::kRTL, 3, u, false},  {io::system::kRTL, 3, rt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} at {} {}", c.dir.String(), c.caret, c.key));
    EditorRig r;
    r.locale.Direction = c.dir;
    r.other = true;
    r.e.SetText("abc");
    r.e.SetCaret(c.caret, c.caret);
    r.Focus();
    r.Key(c.key);
    r.Frame();
    const Strings got = r.Take();
    if (c.editor_takes) {
      EXPECT_EQ(std::count(got.begin(), got.end(), "other " + c.key), 0);
    } else {
      EXPECT_EQ(got, Strings{"other " + c.key});
      EXPECT_EQ(r.Sel(), (std::pair<int64_t, int64_t>{c.caret, c.caret}));
    }
  }
  // In a right-to-left direction Left moves the caret forward.
  EditorRig r;
  r.locale.Direction = io::system::kRTL;
  r.e.SetText("abc");
  r.e.SetCaret(1, 1);
  r.Focus();
  r.Key(std::string(key::kNameLeftArrow));
  r.Frame();
  EXPECT_EQ(r.Sel(), (std::pair<int64_t, int64_t>{2, 2}));
  r.Key(std::string(key::kNameLeftArrow), Modifiers::kShift);
  r.Frame();
  EXPECT_EQ(r.Sel(), (std::pair<int64_t, int64_t>{3, 2}));
}

TEST(EditorTest, ClicksDoubleAndTripleClicksAndShiftClick) {
  EditorRig r;
  r.size = {120, 200};
  r.e.SetText("hello world again and more words here");
  r.Frame();
  ASSERT_GT(r.e.CaretPos().line, -1);
  // Two presses 1 ms apart on the first l: the word.
  const f32::Point l = r.At(2);
  r.h.MousePress(l);
  r.h.MouseRelease(l);
  r.h.MousePress(l);
  r.h.MouseRelease(l);
  r.Frame();
  EXPECT_EQ(r.Sel(), (std::pair<int64_t, int64_t>{5, 0}));
  EXPECT_EQ(r.e.SelectedText(), "hello");
  // A third press: the laid-out line (the text wraps at 120 px).
  r.h.MousePress(l);
  r.h.MouseRelease(l);
  r.Frame();
  const auto [end, start] = r.Sel();
  EXPECT_EQ(start, 0);
  EXPECT_GT(end, 5);
  EXPECT_LT(end, r.e.Len()) << "the line, not the paragraph";
  // 200 ms after the last press a press is a single click again: the caret only.
  r.h.AdvanceEvents(200ms);
  const f32::Point w = r.At(7);
  r.h.MousePress(w);
  r.h.MouseRelease(w);
  r.Frame();
  const int64_t caret = r.Sel().first;
  EXPECT_TRUE(caret == 7 || caret == 8) << caret;
  EXPECT_EQ(r.e.SelectionLen(), 0);
  // Shift+click extends from the end that lies farther from the click.
  r.e.SetCaret(4, 2);
  r.h.AdvanceEvents(300ms);
  r.h.router().Queue(io::pointer::Event{.Kind = io::pointer::Kind::kPress,
                                        .Time = 2s,
                                        .Buttons = io::pointer::Buttons::kPrimary,
                                        .Position = r.At(0),
                                        .Modifiers = Modifiers::kShift});
  r.h.router().Queue(io::pointer::Event{.Kind = io::pointer::Kind::kRelease, .Time = 2s + 1ms, .Position = r.At(0),
                                        .Modifiers = Modifiers::kShift});
  r.Frame();
  // The click at 0 is 2 from the other end (2) and 4 from the caret (4): the old caret anchors.
  EXPECT_EQ(r.Sel(), (std::pair<int64_t, int64_t>{0, 4}));
  r.e.SetCaret(1, 3);
  r.h.router().Queue(io::pointer::Event{.Kind = io::pointer::Kind::kPress,
                                        .Time = 3s,
                                        .Buttons = io::pointer::Buttons::kPrimary,
                                        .Position = r.At(5),
                                        .Modifiers = Modifiers::kShift});
  r.h.router().Queue(io::pointer::Event{.Kind = io::pointer::Kind::kRelease, .Time = 3s + 1ms, .Position = r.At(5),
                                        .Modifiers = Modifiers::kShift});
  r.Frame();
  // From a click near 5 the old caret (1) lies farther than the other end (3): it anchors.
  const auto [c2, o2] = r.Sel();
  EXPECT_EQ(o2, 1);
  EXPECT_GE(c2, 5);
  // A mouse drag selects from the press to the pointer (well after the clicks above).
  r.h.AdvanceEvents(5s);
  r.h.MousePress(r.At(0));
  r.h.MouseMove(r.At(3));
  r.h.MouseRelease(r.At(3));
  r.Frame();
  const auto [c3, o3] = r.Sel();
  EXPECT_EQ(o3, 0);
  EXPECT_TRUE(c3 == 3 || c3 == 4) << c3;
}

TEST(EditorTest, ATouchDragScrollsWithoutSelecting) {
  EditorRig r;
  r.size = {200, 40};
  std::string text;
  for (int i = 0; i < 20; ++i) text += fmt::format("line {}\n", i);
  r.e.SetText(text);
  r.Frame();
  ASSERT_EQ(T::ScrollOff(r.e), (image::Point{0, 0}));
  r.h.TouchPress(1, {50, 30});
  for (int y = 28; y >= 0; y -= 4) r.h.TouchMove(1, {50, static_cast<float>(y)});
  r.h.TouchRelease(1, {50, 0});
  r.Frame();
  r.Frame();
  EXPECT_GT(T::ScrollOff(r.e).Y, 20);
  EXPECT_EQ(r.e.SelectionLen(), 0);
  EXPECT_EQ(r.Sel(), (std::pair<int64_t, int64_t>{0, 0})) << "a drag is no tap";
  // A tap moves the caret and takes the focus (and asks for the soft keyboard).
  r.h.TakeLog();
  r.h.AdvanceEvents(1s);
  r.h.TouchPress(2, {5, 10});
  r.h.TouchRelease(2, {5, 10});
  r.Frame();
  r.Frame();
  EXPECT_NE(r.Sel().first, 0);
  const Strings log = r.h.TakeLog();
  EXPECT_NE(std::find(log.begin(), log.end(), "keyboard: Open"), log.end()) << fmt::format("{}", fmt::join(log, "; "));
}

TEST(EditorTest, TheBlinkScheduleAndItsEnd) {
  EditorRig r;
  r.e.SetText("abc");
  r.Focus();
  // The last input was the focus event, taken at the frame time.
  struct Step {
    std::chrono::milliseconds advance;
    bool shows;
    const char* wakeup;  // nullptr: no redraw asked
  };
  const Step steps[] = {{0ms, true, "wakeup: in 500ms"},      {499ms, true, "wakeup: in 1ms"},
                        {1ms, false, "wakeup: in 500ms"},    {300ms, false, "wakeup: in 200ms"},
                        {200ms, true, "wakeup: in 500ms"},   {8999ms, false, "wakeup: in 1ms"},
                        {1ms, true, nullptr},                {5000ms, true, nullptr}};
  r.Frame();
  r.h.TakeLog();
  for (const Step& s : steps) {
    SCOPED_TRACE(s.advance.count());
    r.h.Advance(s.advance);
    r.Frame();
    EXPECT_EQ(T::ShowCaret(r.e), s.shows);
    r.h.AskWakeup();
    Strings log = r.h.TakeLog();
    std::erase_if(log, [](const std::string& l) { return l.rfind("wakeup", 0) != 0; });
    EXPECT_EQ(log, s.wakeup ? Strings{s.wakeup} : Strings{});
  }
  // A key restarts the blink: shown, and the redraws ask again.
  r.e.SetCaret(2, 2);
  r.Frame();  // the arrow filters follow the caret
  r.h.TakeLog();
  r.Key(std::string(key::kNameLeftArrow));
  r.Frame();
  EXPECT_TRUE(T::ShowCaret(r.e));
  r.h.AskWakeup();
  Strings log = r.h.TakeLog();
  EXPECT_NE(std::find(log.begin(), log.end(), "wakeup: in 500ms"), log.end()) << fmt::format("{}", fmt::join(log, "; "));
  // The caret is painted in the text's colour, 2 px wide (1 dp each side of its x).
  bool caret = false;
  for (const widgettest::Painted& p : widgettest::PaintsOf(r.h.ops(), kInk)) caret |= p.Area().Dx() == 2;
  EXPECT_TRUE(caret);
  // Without the focus nothing blinks or asks for redraws.
  EditorRig u;
  u.e.SetText("abc");
  u.Frame();
  u.h.TakeLog();
  u.Frame();
  u.h.AskWakeup();
  EXPECT_FALSE(T::ShowCaret(u.e));
  EXPECT_EQ(u.h.TakeLog(), Strings{});
}

TEST(EditorTest, TheOrderOfChangeSelectAndChangeEvents) {
  EditorRig r;
  r.e.SetText("abc");
  r.e.SetCaret(3, 3);
  r.Focus();
  r.Frame();
  r.Take();
  r.Key(std::string(key::kNameDeleteBackward));
  r.Frame(1);
  EXPECT_EQ(r.Take(), Strings{"change"});
  // A fresh rig: one Update per call, three calls.
  EditorRig s;
  s.e.SetText("abc");
  s.e.SetCaret(3, 3);
  s.Focus();
  s.Frame();
  s.Take();
  s.Key(std::string(key::kNameDeleteBackward));
  s.Frame();
  EXPECT_EQ(s.Take(), (Strings{"change", "select", "change"}));
  EXPECT_EQ(s.e.Text(), "ab");
  // Typing: the edit's change flag, then the caret's move.
  s.Type("x");
  s.Type("y");
  s.Frame();
  EXPECT_EQ(s.Take(), (Strings{"change", "select"}));
  EXPECT_EQ(s.e.Text(), "abxy");
  EXPECT_EQ(s.Sel(), (std::pair<int64_t, int64_t>{4, 4})) << "two characters before a frame land in order";
}

// A paste that finds nothing on the clipboard changes nothing, not even the selection a paste would
// replace; the field's next paste, with text on the clipboard, inserts it.
TEST(EditorTest, APasteThatFindsNothingChangesNothingAndTheNextPasteInserts) {
  EditorRig r;
  r.e.SetText("hello");
  r.Focus();
  r.e.SetCaret(1, 4);
  r.h.ClearClipboard();
  r.Frame();
  const auto sel = r.Sel();
  r.Take();
  r.h.TakeLog();
  for (int i = 0; i < 2; ++i) {
    r.Key("V", Modifiers::kCtrl);
    r.Frame();
    r.Frame();
    EXPECT_EQ(r.e.Text(), "hello");
    EXPECT_EQ(r.Sel(), sel);
    EXPECT_EQ(r.Take(), Strings{});
    Strings log = r.h.TakeLog();
    EXPECT_EQ(std::count(log.begin(), log.end(), "clipboard read: nothing"), 1);
  }
  r.h.SetClipboard("application/text", "XYZ");
  r.Key("V", Modifiers::kCtrl);
  r.Frame();
  r.Frame();
  EXPECT_EQ(r.e.Text(), "hXYZo");
  const Strings events = r.Take();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), "change");
}

TEST(EditorTest, PasteAndCopyInAReadOnlyField) {
  EditorRig r;
  r.e.SetText("hello");
  r.Focus();
  r.e.SetCaret(1, 4);
  r.e.ReadOnly = true;
  r.h.SetClipboard("application/text", "XYZ");
  r.Key("V", Modifiers::kCtrl);
  r.Frame();
  r.Frame();
  EXPECT_EQ(r.e.Text(), "hello");
  Strings log = r.h.TakeLog();
  EXPECT_EQ(std::count(log.begin(), log.end(), "clipboard read"), 0);
  r.Key("C", Modifiers::kCtrl);
  r.Frame();
  log = r.h.TakeLog();
  EXPECT_NE(std::find(log.begin(), log.end(), "clipboard write: application/text \"ell\""), log.end());
  // Cut in a read-only field copies and keeps the text.
  r.e.SetCaret(0, 2);
  r.Key("X", Modifiers::kCtrl);
  r.Frame();
  EXPECT_EQ(r.h.ClipboardText(), "he");
  EXPECT_EQ(r.e.Text(), "hello");
  // Writable: paste replaces the selection, cut removes it; an empty selection copies nothing.
  r.e.ReadOnly = false;
  r.e.SetCaret(1, 4);
  r.h.SetClipboard("application/text", "XYZ");
  r.Take();
  r.Key("V", Modifiers::kCtrl);
  r.Frame();
  r.Frame();
  EXPECT_EQ(r.e.Text(), "hXYZo");
  EXPECT_EQ(r.Sel(), (std::pair<int64_t, int64_t>{4, 4}));
  ASSERT_EQ(r.h.ClipboardStreams().size(), 1u);
  EXPECT_EQ(r.h.ClipboardStreams()[0]->closes(), 1);
  r.e.SetCaret(0, 2);
  r.Key("X", Modifiers::kCtrl);
  r.Frame();
  EXPECT_EQ(r.e.Text(), "YZo");
  EXPECT_EQ(r.h.ClipboardText(), "hX");
  r.h.TakeLog();
  r.Key("C", Modifiers::kCtrl);
  r.Frame();
  log = r.h.TakeLog();
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.rfind("clipboard write", 0) == 0; }), 0);
  // Ctrl+A selects all, the caret at 0.
  r.Key("A", Modifiers::kCtrl);
  r.Frame();
  EXPECT_EQ(r.Sel(), (std::pair<int64_t, int64_t>{0, 3}));
}

// A masked field shows one mask per character and keeps its lines, while its text, length and
// copies are the real ones.
TEST(EditorTest, AMaskedFieldShowsMasksOverTheRealText) {
  EditorRig r;
  r.e.SetText("iw\nWi");
  r.Frame();
  auto width = [&](int64_t rune) {
    std::vector<Region> regs;
    r.e.Regions(rune, rune + 1, regs);
    return regs.empty() ? int64_t{-1} : regs.front().Bounds.Dx();
  };
  // Regions are whole pixels around fractional advances: equal glyphs differ by at most 1.
  ASSERT_GT(std::abs(width(0) - width(1)), 3) << "i and w differ unmasked";
  r.e.Mask = U'\u2022';
  r.Frame();
  EXPECT_LE(std::abs(width(0) - width(1)), 1);
  EXPECT_LE(std::abs(width(3) - width(4)), 1);
  EXPECT_GT(width(0), 0);
  EXPECT_EQ(r.e.Text(), "iw\nWi");
  EXPECT_EQ(r.e.Len(), 5);
  r.e.SetCaret(4, 4);
  EXPECT_EQ(r.e.CaretPos(), (ScreenPos{1, 1}));
  r.e.SetCaret(0, 5);
  EXPECT_EQ(r.e.SelectedText(), "iw\nWi");
}

// Reading past either end of the text reads nothing: a negative position is an error and one
// at or past the end is the end of input, wherever Seek put the cursor.
TEST(EditorTest, ReadingAfterASeekOutsideTheText) {
  Editor e;
  e.SetText("hello");
  std::array<uint8_t, 8> buf{};
  struct Case {
    int64_t offset;
    int whence;
    int64_t pos;
    bool eof;
    std::string want;  // when neither
  };
  const Case cases[] = {{-3, 0, -3, false, ""}, {-100, 2, -95, false, ""}, {5, 0, 5, true, ""},
                        {100, 1, 100, true, ""}, {2, 2, 7, true, ""},     {-2, 2, 3, false, "lo"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.offset << " whence " << c.whence);
    if (c.whence == 1) e.Seek(0, 0);
    EXPECT_EQ(e.Seek(c.offset, c.whence), c.pos);
    Result<size_t> n = e.Read(buf);
    if (!c.want.empty()) {
      ASSERT_TRUE(n.has_value());
      EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(*n)), c.want);
      continue;
    }
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().Is(kEof), c.eof) << n.error().Text();
  }
  std::string all;
  ASSERT_TRUE(e.WriteTo([&](std::span<const uint8_t> b) {
    all.append(b.begin(), b.end());
    return Status{};
  }));
  EXPECT_EQ(all, "hello");
}

}  // namespace
}  // namespace teglo::widget
