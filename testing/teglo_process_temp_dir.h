// Temp dirs of the test programs that go when the process that made them ends. Every maker of a
// test's scratch directory (TempDir, the Vulkan validation log's directory, the UI tests' font
// configuration) makes it here, with nothing but the C++ library behind it, so the GPU kit can
// use it too.
//
// A dir goes when its maker removes it, or else when the process that made it ends normally
// (returns from main or calls exit, which unwinds no test's stack). A forked child that exits,
// destroying its copies of the parent's statics and GoogleTest environments, leaves the parent's
// dirs alone.
//
// A process that dies instead (a threadsafe death test's child, which starts the test program
// again and then aborts or _exits; a child a test kills) cleans up nothing, so a descendant of a
// test process makes its dirs inside a directory that process owns and removes when it ends. The
// first process of a run makes that directory before main and names it in the environment
// variable kParentTempDirVariable, which its children inherit.
#pragma once

#include <filesystem>
#include <string_view>

namespace teglo::testing {

inline constexpr std::string_view kParentTempDirVariable = "TEGLO_TEST_PARENT_TMPDIR";

// A fresh directory (mode 0700) named prefix followed by six random characters, in the system's
// temp dir (TMPDIR honoured) or, in a descendant of a test process, in the directory that
// process owns (the temp dir when that directory does not take it, as for a child that runs as
// another user). Empty, with errno set, when it cannot be made.
std::filesystem::path MakeProcessTempDir(std::string_view prefix);

// Removes a dir MakeProcessTempDir made in this process, with everything in it (read-only
// directories inside are opened up first), and forgets it. Nothing for any other dir: a forked
// child that destroys its copy of the parent's owner leaves the parent's dir alone.
void RemoveProcessTempDir(const std::filesystem::path& dir);

}  // namespace teglo::testing
