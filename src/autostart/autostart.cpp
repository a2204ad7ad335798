#include "src/autostart/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "src/base/env.h"
#include "src/base/file.h"
#include "src/base/utf8.h"

namespace zorvik::autostart {
namespace {

std::string ExecLine(std::string_view exe) { return "Exec=" + EscapeDesktopExec(exe) + " --autostart"; }

// mkdir -p with the given mode for each directory it creates.
Status MakeDirs(const std::filesystem::path& dir, mode_t mode) {
  std::filesystem::path at;
  for (const auto& part : dir) {
    at /= part;
    if (::mkdir(at.c_str(), mode) == 0) continue;
    int err = errno;
    if (err != EEXIST) return FailErrno(err, "mkdir " + at.string());
    struct stat st;
    if (::stat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return FailErrno(ENOTDIR, "mkdir " + at.string());
  }
  return {};
}

Status WriteEntry(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return FailErrno(errno, "open " + path);
  // The mode is the entry's, whatever the umask or an earlier file had.
  if (::fchmod(fd, 0644) != 0) {
    int err = errno;
    ::close(fd);
    return FailErrno(err, "chmod " + path);
  }
  if (auto st = file::WriteAll(fd, text, path); !st) {
    ::close(fd);
    return st;
  }
  if (::close(fd) != 0) return FailErrno(errno, "close " + path);
  return {};
}

class LinuxManager final : public Manager {
 public:
  explicit LinuxManager(Options opts) : opts_(std::move(opts)) {}

  Status Enable() override {
    auto exe = Executable();
    if (!exe) return Fail(Wrap("autostart: resolve executable", exe.error()));
    const std::string path = EntryPath(opts_);
    if (auto st = MakeDirs(std::filesystem::path(path).parent_path(), 0755); !st) {
      return Fail(Wrap("autostart: create dir", st.error()));
    }
    if (auto st = WriteEntry(path, EntryText(*exe)); !st) return Fail(Wrap("autostart: write desktop file", st.error()));
    return {};
  }

  Status Disable() override {
    const std::string path = EntryPath(opts_);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Fail(Wrap("autostart: remove desktop file", Error::FromErrno(errno, "remove " + path)));
    }
    return {};
  }

  bool IsEnabled() override {
    struct stat st;
    return ::lstat(EntryPath(opts_).c_str(), &st) == 0;
  }

  bool IsCurrent() override {
    auto exe = Executable();
    if (!exe) return false;
    std::ifstream in(EntryPath(opts_), std::ios::binary);
    std::stringstream text;
    if (!in || !(text << in.rdbuf())) return false;
    const std::string want = ExecLine(*exe);
    std::string line;
    while (std::getline(text, line, '\n')) {
      while (!line.empty() && line.back() == '\r') line.pop_back();
      if (line == want) return true;
    }
    return false;
  }

 private:
  Result<std::string> Executable() const {
    if (!opts_.exe.empty()) return opts_.exe;
    std::error_code ec;
    auto target = std::filesystem::read_symlink(opts_.self_exe, ec);
    if (ec) return FailErrno(ec.value(), "readlink " + opts_.self_exe);
    return target.string();
  }

  Options opts_;
};

}  // namespace

std::unique_ptr<Manager> New(Options opts) { return std::make_unique<LinuxManager>(std::move(opts)); }

std::string EntryPath(const Options& opts) {
  std::filesystem::path dir;
  if (!opts.dir.empty()) {
    dir = opts.dir;
  } else {
    std::string config = env::Get("XDG_CONFIG_HOME");
    if (config.empty() || config.front() != '/') config = (std::filesystem::path(env::Get("HOME")) / ".config").string();
    dir = std::filesystem::path(config) / "autostart";
  }
  return (dir / kEntryName).string();
}

std::string EntryText(std::string_view exe) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Zorvik\n"
         "Comment=Remote input server for Zorvik\n" +
         ExecLine(exe) +
         "\n"
         "Icon=zorvik-server\n"
         "Categories=Utility;RemoteAccess;\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::string EscapeDesktopExec(std::string_view path) {
  // First the quoting of one Exec argument ...
  std::string quoted = "\"";
  for (size_t pos = 0; pos < path.size();) {
    utf8::Decoded d = utf8::DecodeRune(path, pos);
    pos += d.size;
    switch (d.rune) {
      case '"':
      case '$':
      case '\\':
      case '`':
        quoted += '\\';
        quoted += static_cast<char>(d.rune);
        break;
      case '%':
        quoted += "%%";
        break;
      default:
        utf8::AppendRune(quoted, d.rune);
    }
  }
  quoted += '"';
  // ... then the escaping of the key's string value.
  std::string out;
  for (char c : quoted) {
    out += c;
    if (c == '\\') out += '\\';
  }
  return out;
}

}  // namespace zorvik::autostart
