// Small dialogs that change one thing and close: renaming the server, renaming and deleting
// (revoking) a paired device; and the two-step screen-selection warning, which blocks the task
// that changed the shared screen until the user has answered.
//
//   OpenRenameDeviceWindow(runner, app, id, name);   // the device menu's "Rename"
//   if (RunScreenWarningWindow(runner, message) == ScreenValidation::kRetry) ...
//
// Each rename or delete acts once per window, on the frame that took the submission, and the main
// window is refreshed once the dialog has gone, when something was done.
#pragma once

#include <string>

namespace zorvik::app {

class App;
class WindowRunner;

void OpenRenameServerWindow(WindowRunner& runner, App& app);
void RunRenameServerWindow(WindowRunner& runner, App& app);
void OpenRenameDeviceWindow(WindowRunner& runner, App& app, const std::string& device_id,
                            const std::string& name);
void RunRenameDeviceWindow(WindowRunner& runner, App& app, const std::string& device_id,
                           const std::string& name);
void OpenDeleteDeviceWindow(WindowRunner& runner, App& app, const std::string& device_id,
                            const std::string& name);
void RunDeleteDeviceWindow(WindowRunner& runner, App& app, const std::string& device_id,
                           const std::string& name);

// The texts of the notification after a delete whose save failed.
inline constexpr char kDeleteNotSavedSummary[] = "Device removed only until Zorvik restarts";
// Followed by the device's name in double quotes and kDeleteNotSavedBodyEnd.
inline constexpr char kDeleteNotSavedBodyStart[] = "Zorvik could not save the removal of ";
inline constexpr char kDeleteNotSavedBodyEnd[] =
    ". The device is cut off until Zorvik restarts; after that it can connect again. Remove it once more to "
    "keep it out.";

enum class ScreenValidation { kOK = 0, kRetry = 1 };

// The warning with message ("Choose a Different Screen" gives kRetry; "Keep My Choice" or closing
// it otherwise gives kOK and then the disclaimer). Returns once both are over, on the calling
// thread. While another check's warning or disclaimer is up, or between the two, that window is
// raised (when there is one to raise) and kOK comes back at once.
ScreenValidation RunScreenWarningWindow(WindowRunner& runner, const std::string& message);

}  // namespace zorvik::app
