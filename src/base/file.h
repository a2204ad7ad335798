// Whole-file reads and the durable write behind every file the program replaces (the
// configuration, the server key, the firewall state): a write that reaches the disk before it
// reports success, a rename, and the directory flush that makes the rename survive a power loss.
//
//   ZORVIK_TRY(file::WriteFileSync(tmp, bytes, 0600));
//   ZORVIK_TRY(file::Rename(tmp, path));
//   (void)file::SyncDir(path.parent_path());
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "src/base/error.h"

namespace zorvik::file {

// A whole file; errors read "open <path>: ..." or "read <path>: ..." and keep the errno.
Result<std::string> ReadWholeFile(const std::filesystem::path& p);
// Creates or truncates p (never through a symlink), forces mode, writes, fsyncs and closes.
Status WriteFileSync(const std::filesystem::path& p, std::string_view data, mode_t mode);
// fsyncs a directory so a rename in it survives a power loss.
Status SyncDir(const std::filesystem::path& dir);
// mkdir -p, giving each directory it makes this mode; existing directories keep theirs.
Status MakeDirs(const std::filesystem::path& dir, mode_t mode);
// Renames, with "rename <from> <to>: ..." on failure.
Status Rename(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace zorvik::file
