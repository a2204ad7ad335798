// The Gamepad tab's state: registration, selection, events, removal and snapshots, as tables over
// the cases that decide what the tab lists and selects; and many feeding threads against a
// snapshotting one, which TSan checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/ui/testing_state.h"

namespace zorvik::ui::gamepadstatetest {
namespace {

GamepadNames Names(std::vector<std::string> names) {
  return std::make_shared<const std::vector<std::string>>(std::move(names));
}

std::vector<std::string> Ids(const GamepadSnapshot& s) {
  std::vector<std::string> out;
  for (const auto& c : s.Controllers) out.push_back(c.DeviceID);
  return out;
}

TEST(GamepadTestState, WhoIsSelectedOnRegistration) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> registered;  // id, name, in order
    std::string selected;
  };
  const Case cases[] = {
      {"nothing registered", {}, ""},
      {"the first one", {{"a", "Pad"}}, "a"},
      {"a later ordinary one does not take it", {{"a", "Pad"}, {"b", "Other Pad"}}, "a"},
      {"the maker's name takes it", {{"a", "Pad"}, {"b", "Vantrel Pad"}}, "b"},
      {"in any letter case", {{"a", "Pad"}, {"b", "my VANTREL one"}}, "b"},
      {"among letters of other scripts", {{"a", "Pad"}, {"b", "Геймпад VANTREL Ü"}}, "b"},
      {"the latest maker's controller wins", {{"a", "Vantrel A"}, {"b", "Pad"}, {"c", "vantrel C"}}, "c"},
      {"a repeat registration never moves it", {{"a", "Pad"}, {"b", "Pad B"}, {"b", "Vantrel B"}}, "a"},
      {"the name without the maker's letters in order", {{"a", "Pad"}, {"b", "Van Trel"}}, "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GamepadTestState st;
    for (const auto& [id, name] : c.registered) st.RegisterController(id, name, Names({"X"}), Names({"A"}));
    EXPECT_EQ(st.Snapshot().SelectedID, c.selected);
  }
}

TEST(GamepadTestState, ARepeatRegistrationRenamesAndKeepsEverythingElse) {
  GamepadTestState st;
  st.RegisterController("a", "First", Names({"Left X", "Left Y"}), Names({"A", "B"}));
  st.RegisterController("b", "Second", Names({"X"}), Names({}));
  st.HandleAxisEvent("a", 1, -1234);
  st.HandleButtonEvent("a", 0, true);
  // Other lists on the repeat: the registered ones stay, and so do the values.
  st.RegisterController("a", "Renamed", Names({"Only"}), Names({"Q", "R", "S"}));
  const GamepadSnapshot s = st.Snapshot();
  EXPECT_EQ(Ids(s), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.SelectedID, "a");
  const GamepadControllerSnapshot& a = s.Controllers[0];
  EXPECT_EQ(a.Name, "Renamed");
  EXPECT_EQ(*a.AxisNames, (std::vector<std::string>{"Left X", "Left Y"}));
  EXPECT_EQ(*a.ButtonNames, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(a.Axes, (std::vector<int16_t>{0, -1234}));
  EXPECT_EQ(a.Buttons, (std::vector<bool>{true, false}));
}

TEST(GamepadTestState, ARenameReachesOnlyAKnownController) {
  GamepadTestState st;
  EXPECT_FALSE(st.Knows("a"));
  EXPECT_FALSE(st.RenameController("a", "Ghost"));
  EXPECT_TRUE(st.Snapshot().Controllers.empty()) << "a rename registers nothing";
  st.RegisterController("a", "First", Names({"X"}), Names({"A"}));
  st.HandleAxisEvent("a", 0, 77);
  EXPECT_TRUE(st.Knows("a"));
  EXPECT_TRUE(st.RenameController("a", "Second"));
  const GamepadSnapshot s = st.Snapshot();
  ASSERT_EQ(Ids(s), std::vector<std::string>{"a"});
  EXPECT_EQ(s.Controllers[0].Name, "Second");
  EXPECT_EQ(s.Controllers[0].Axes, std::vector<int16_t>{77});
  st.RemoveController("a");
  EXPECT_FALSE(st.Knows("a"));
}

TEST(GamepadTestState, EventsStoreByIndexAndIgnoreWhatIsNotThere) {
  GamepadTestState st;
  st.RegisterController("dev", "iPad", DeviceAxisNames(), DeviceButtonNames());
  struct Event {
    std::string id;
    bool axis;
    uint8_t index;
    int16_t value;
  };
  const Event events[] = {
      {"dev", true, 0, 32767}, {"dev", true, 5, -32768}, {"dev", true, 6, 99},    // 6 axes: index 6 is none
      {"dev", true, 255, 1},   {"other", true, 0, 5},                             // unknown id
      {"dev", false, 16, 1},   {"dev", false, 17, 1},    {"other", false, 0, 1},  //
      {"dev", true, 0, 12},  // a later value replaces the earlier
  };
  for (const Event& e : events) {
    if (e.axis) {
      st.HandleAxisEvent(e.id, e.index, e.value);
    } else {
      st.HandleButtonEvent(e.id, e.index, e.value != 0);
    }
  }
  const GamepadSnapshot s = st.Snapshot();
  ASSERT_EQ(s.Controllers.size(), 1u);
  EXPECT_EQ(s.Controllers[0].Axes, (std::vector<int16_t>{12, 0, 0, 0, 0, -32768}));
  std::vector<bool> buttons(17, false);
  buttons[16] = true;
  EXPECT_EQ(s.Controllers[0].Buttons, buttons);
}

TEST(GamepadTestState, SelectAndRemove) {
  struct Step {
    enum { kSelect, kRemove } op;
    std::string id;
    std::vector<std::string> order;
    std::string selected;
  };
  const std::vector<Step> steps = {
      {Step::kSelect, "c", {"a", "b", "c"}, "c"},
      {Step::kSelect, "zz", {"a", "b", "c"}, "c"},  // unknown: nothing changes
      {Step::kRemove, "zz", {"a", "b", "c"}, "c"},
      {Step::kRemove, "b", {"a", "c"}, "c"},  // not the selected one: the selection stays
      {Step::kRemove, "c", {"a"}, "a"},       // the selected one: the first left takes it
      {Step::kSelect, "c", {"a"}, "a"},       // gone
      {Step::kRemove, "a", {}, ""},           // the last one: none
  };
  GamepadTestState st;
  for (const char* id : {"a", "b", "c"}) st.RegisterController(id, id, Names({}), Names({}));
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const Step& s = steps[i];
    if (s.op == Step::kSelect) {
      st.SelectController(s.id);
    } else {
      st.RemoveController(s.id);
    }
    const GamepadSnapshot snap = st.Snapshot();
    EXPECT_EQ(Ids(snap), s.order);
    EXPECT_EQ(snap.SelectedID, s.selected);
  }
  // Registered again after its removal, an id starts afresh at the end.
  st.RegisterController("b", "b", Names({"X"}), Names({}));
  st.HandleAxisEvent("b", 0, 7);
  st.RegisterController("a", "a", Names({"X"}), Names({}));
  const GamepadSnapshot snap = st.Snapshot();
  EXPECT_EQ(Ids(snap), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(snap.SelectedID, "b");
}

TEST(GamepadTestState, SnapshotsCopyValuesAndShareNames) {
  GamepadTestState st;
  const GamepadNames axes = Names({"Left X"});
  st.RegisterController("a", "Pad", axes, Names({"A"}));
  GamepadSnapshot first = st.Snapshot();
  st.HandleAxisEvent("a", 0, 300);
  st.HandleButtonEvent("a", 0, true);
  // The earlier snapshot is a copy: later events do not reach it.
  EXPECT_EQ(first.Controllers[0].Axes[0], 0);
  EXPECT_FALSE(first.Controllers[0].Buttons[0]);
  EXPECT_EQ(st.Snapshot().Controllers[0].Axes[0], 300);
  // The names are the registered list itself, not a copy.
  EXPECT_EQ(first.Controllers[0].AxisNames.get(), axes.get());
  EXPECT_EQ(first.Controllers[0].AxisName(0), "Left X");
  EXPECT_EQ(first.Controllers[0].AxisName(1), "");
  EXPECT_EQ(first.Controllers[0].ButtonName(3), "");

  // A selection that names nothing known finds no controller.
  GamepadSnapshot odd = first;
  odd.SelectedID = "gone";
  EXPECT_EQ(odd.SelectedController(), nullptr);
  EXPECT_EQ(first.SelectedController(), &first.Controllers[0]);
  EXPECT_EQ(GamepadSnapshot{}.SelectedController(), nullptr);

  // A registration without lists has no axes and no buttons.
  st.RegisterController("b", "Bare", nullptr, nullptr);
  const GamepadSnapshot s = st.Snapshot();
  EXPECT_TRUE(s.Controllers[1].Axes.empty());
  EXPECT_EQ(s.Controllers[1].AxisName(0), "");
}

TEST(GamepadTestState, GenericAndDeviceNames) {
  EXPECT_TRUE(GenericAxisNames(0).empty());
  EXPECT_TRUE(GenericButtonNames(-1).empty());
  EXPECT_EQ(GenericAxisNames(3), (std::vector<std::string>{"Axis 0", "Axis 1", "Axis 2"}));
  EXPECT_EQ(GenericButtonNames(11).back(), "Button 10");
  EXPECT_EQ(*DeviceAxisNames(), (std::vector<std::string>{"Left Stick X", "Left Stick Y", "Right Stick X",
                                                          "Right Stick Y", "D-Pad X", "D-Pad Y"}));
  // The device numbers Y before X.
  EXPECT_EQ(*DeviceButtonNames(),
            (std::vector<std::string>{"A", "B", "Y", "X", "LB", "RB", "LT", "RT", "Select", "Start", "L3",
                                      "R3", "D-Up", "D-Down", "D-Left", "D-Right", "Xbox"}));
  // One list for every registration.
  EXPECT_EQ(DeviceAxisNames().get(), DeviceAxisNames().get());
}

// Device reading threads and the controller monitor feed the state while the window's thread takes
// snapshots and selects; every snapshot must be whole: its order without duplicates, each
// controller's values as long as its names, the selection one of the listed ids or none.
TEST(GamepadTestState, FeedersAndTheWindowThreadTogether) {
  GamepadTestState st;
  constexpr int kFeeders = 4;
  constexpr int kRounds = 300;
  {
    std::vector<std::jthread> feeders;
    for (int f = 0; f < kFeeders; ++f) {
      feeders.emplace_back([&st, f] {
        const std::string mine = "dev" + std::to_string(f);
        for (int i = 0; i < kRounds; ++i) {
          st.RegisterController(mine, i % 2 ? "Vantrel" : "Pad", DeviceAxisNames(), DeviceButtonNames());
          st.HandleAxisEvent(mine, static_cast<uint8_t>(i % 6), static_cast<int16_t>(i));
          st.HandleButtonEvent(mine, static_cast<uint8_t>(i % 17), i % 3 == 0);
          const std::string local = "js" + std::to_string(f);
          st.RegisterController(local, "Local", Names({"Axis 0"}), Names({"Button 0"}));
          st.HandleAxisEvent(local, 0, static_cast<int16_t>(-i));
          if (i % 5 == 0) st.RemoveController(local);
        }
      });
    }
    std::jthread window([&st] {
      for (int i = 0; i < kRounds; ++i) {
        const GamepadSnapshot s = st.Snapshot();
        std::vector<std::string> seen;
        bool selected_listed = s.SelectedID.empty();
        for (const GamepadControllerSnapshot& c : s.Controllers) {
          EXPECT_EQ(std::count(seen.begin(), seen.end(), c.DeviceID), 0) << c.DeviceID;
          seen.push_back(c.DeviceID);
          EXPECT_EQ(c.Axes.size(), c.AxisNames->size());
          EXPECT_EQ(c.Buttons.size(), c.ButtonNames->size());
          selected_listed = selected_listed || c.DeviceID == s.SelectedID;
        }
        EXPECT_TRUE(selected_listed) << s.SelectedID;
        EXPECT_EQ(s.SelectedID.empty(), s.Controllers.empty());
        if (!s.Controllers.empty())
          st.SelectController(s.Controllers[static_cast<size_t>(i) % s.Controllers.size()].DeviceID);
      }
    });
  }
  // Every device stays; each local joystick was last removed or re-registered at its final round.
  const GamepadSnapshot s = st.Snapshot();
  for (int f = 0; f < kFeeders; ++f) {
    const std::string mine = "dev" + std::to_string(f);
    const auto it = std::find_if(s.Controllers.begin(), s.Controllers.end(),
                                 [&](const GamepadControllerSnapshot& c) { return c.DeviceID == mine; });
    ASSERT_NE(it, s.Controllers.end()) << mine;
    EXPECT_EQ(it->Axes[(kRounds - 1) % 6], kRounds - 1);
  }
}

}  // namespace
}  // namespace zorvik::ui::gamepadstatetest
