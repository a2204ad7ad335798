// The logger as the program runs it: every record goes, as one line of the record format
// (log::FormatRecord), to standard error and to server.log in the configuration directory.
// server.log is rotated at 2 MiB with one backup (server.log.1).
//
//   if (auto st = filelog::Init(config_dir, log::Level::kInfo); !st) { ...keeps the old logger... }
//
// A sink that fails three writes in a row (a closed standard error, a full disk) is dropped for the
// rest of the run while the other carries on. Lines that third-party libraries print themselves
// (to stdout/stderr) are not captured: they are not records.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/logging/log.h"

namespace zorvik::filelog {

inline constexpr int64_t kMaxSize = 2 * 1024 * 1024;
inline constexpr int kSinkFailLimit = 3;

// One destination of record lines.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes the whole line; the bytes written, or the error.
  virtual Result<size_t> Write(std::string_view line) = 0;
};

// Writes to whatever descriptor 2 is at the moment of each write.
class StderrWriter final : public Writer {
 public:
  Result<size_t> Write(std::string_view line) override;
};

// server.log with its size rule: a write that would take a non-empty file past max_size moves the
// file to path + ".1" first (replacing an older backup) and starts a new one. A record is never
// split between files; a record larger than max_size goes whole into a fresh file.
class Rotator final : public Writer {
 public:
  // Opens path with logfile::OpenAppend and counts its current size (0 when unreadable).
  static Result<std::unique_ptr<Rotator>> Open(std::string path, int64_t max_size = kMaxSize);
  ~Rotator() override;

  Result<size_t> Write(std::string_view line) override;
  int64_t Size() const;

 private:
  Rotator(std::string path, int64_t max_size, int fd, int64_t size);
  void Rotate();

  mutable std::mutex mu_;
  const std::string path_;
  const int64_t max_size_;
  int fd_;  // -1 once closed by a rotation that could not open a new file
  int64_t size_;
};

// Hands each line to its sinks in order; a sink that fails kSinkFailLimit writes in a row is dead
// and gets nothing more; a success resets its count. Write never fails.
class Fanout {
 public:
  explicit Fanout(std::vector<std::unique_ptr<Writer>> sinks);
  void Write(std::string_view line);
  // Whether sink i has been dropped.
  bool Dead(size_t i) const;

 private:
  struct Sink {
    std::unique_ptr<Writer> w;
    int fails = 0;
    bool dead = false;
  };
  mutable std::mutex mu_;
  std::vector<Sink> sinks_;
};

// A log handler that writes every record as one FormatRecord line into the fan-out, whole.
std::shared_ptr<log::Handler> NewHandler(std::shared_ptr<Fanout> out);
// A handler writing FormatRecord lines to standard error only.
std::shared_ptr<log::Handler> NewStderrHandler();

// Sets the process-wide level, and the first time also installs the logger writing to standard
// error and to <config_dir>/server.log (the directory is created with mode 0700 when missing).
// A failure to create the directory or open the file is returned unchanged, and the process keeps
// its previous logger; a later call may try again. Safe to call from several threads.
Status Init(const std::string& config_dir, log::Level level);

// The path of server.log in a configuration directory.
std::string LogPath(const std::string& config_dir);

}  // namespace zorvik::filelog
