// Whole-file reads and the durable replacement behind every file the program replaces (the
// configuration, the server key, the firewall state, the portal's restore token): the whole new
// contents or the whole old ones after a crash or a power cut at any moment, never a mix, and
// never readable by others while being written.
//
//   auto done = ZORVIK_TRY(file::ReplaceFileDurably(dir / "server.json", bytes, 0600));
//   if (done.dir_sync_error) log::Warn("... a power loss may lose the last save", ...);
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "teglo/base/fd.h"

namespace zorvik::file {

// Everything a descriptor gives until end of file; a failing read ends it with its errno in *err.
using teglo::ReadToEnd;

// A whole file; errors read "open <path>: ..." or "read <path>: ..." and keep the errno.
Result<std::string> ReadWholeFile(const std::filesystem::path& p);
// Writes all of data to fd, through short writes and EINTR; errors read "write <p>: ...".
Status WriteAll(int fd, std::string_view data, const std::filesystem::path& p);
// Creates or truncates p (never through a symlink), forces mode, writes, fsyncs and closes.
Status WriteFileSync(const std::filesystem::path& p, std::string_view data, mode_t mode);
// fsyncs a directory so a rename in it survives a power loss.
Status SyncDir(const std::filesystem::path& dir);
// mkdir -p, giving each directory it makes this mode; existing directories keep theirs.
Status MakeDirs(const std::filesystem::path& dir, mode_t mode);
// Renames, with "rename <from> <to>: ..." on failure.
Status Rename(const std::filesystem::path& from, const std::filesystem::path& to);

// Marks the failure of ReplaceFileDurably's rename step; any other failure is of the write.
inline constexpr ErrorKind kErrReplaceRename{"rename failed"};

// What ReplaceFileDurably could not promise once the new contents were in place: the failure of
// the directory flush that makes the rename itself durable.
struct Replaced {
  std::optional<Error> dir_sync_error;
};

// For files the program shares with others (another program's configuration): what of the old
// file survives the replacement besides its place.
struct ReplaceOptions {
  // An existing file keeps its permission bits; `mode` is for a file made new.
  bool keep_mode = false;
  // A symbolic link at the path (or a chain of them) stays a link: the file it finally points to
  // is replaced, beside itself.
  bool through_links = false;
};

// Writes data to "<path>.tmp" beside the target with WriteFileSync (so `mode` is forced even on a
// wider leftover), renames it over path and fsyncs the directory. Any failure before the rename
// is in place removes the temporary file and leaves the target as it was. Errors are
// WriteFileSync's or Rename's (the latter of kind kErrReplaceRename), with the errno kept.
Result<Replaced> ReplaceFileDurably(const std::filesystem::path& path, std::string_view data, mode_t mode,
                                    ReplaceOptions options = {});

}  // namespace zorvik::file
