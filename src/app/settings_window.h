// The Settings window and the display pickers it opens, on the window runner.
//
//   actions.settings = [&runner, &app] { OpenSettingsWindow(runner, app); };
//
// The Settings window is 420 dp wide and as tall as its rows measured when it opens (its minimum
// too; it may grow). Every frame reads the configuration afresh, so the frame that carries out a
// change already shows the stored result; the changes themselves are the App's settings operations,
// which save and apply at once.
#pragma once

#include <vector>

#include "src/app/window_runner.h"
#include "src/ui/display_picker.h"
#include "src/ui/settings_window.h"
#include "teglo/layout/context.h"

namespace zorvik::app {

class App;

// Opens the Settings window on a thread of the runner, or raises the open one.
void OpenSettingsWindow(WindowRunner& runner, App& app);
// Runs the Settings window on the calling thread until it closes; returns at once when one is open.
void RunSettingsWindow(WindowRunner& runner, App& app);

// What the window shows now: the stored configuration, the chosen theme mode and which rows this
// desktop has.
ui::SettingsData SettingsDataNow(App& app);
// One frame's work before drawing: the state's clicks, the action they ask for carried out, and
// the data as it is afterwards.
ui::SettingsData SettingsFrame(WindowRunner& runner, App& app, ui::SettingsWindowState& state,
                               const teglo::layout::Context& gtx);

// The COSMIC display picker: the connected outputs when it opens, the stored mapping ticked. A pick
// is stored and written to COSMIC, the Settings window redraws, and the picker closes.
void OpenCosmicDisplayPicker(WindowRunner& runner, App& app);
void RunCosmicDisplayPicker(WindowRunner& runner, App& app);

// The capture-display picker, 380 dp square like the COSMIC one, offering displays with none
// ticked. A pick switches the captured display on a task of the runner and closes the picker;
// Cancel closes it. The Settings window knows no displays on this platform and opens it with none.
void OpenCaptureDisplayPicker(WindowRunner& runner, App& app);
void RunCaptureDisplayPicker(WindowRunner& runner, App& app,
                             std::vector<ui::DisplayPickerOption> displays = {});

}  // namespace zorvik::app
