#include "src/autostart/autostart.h"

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

class LinuxManager final : public Manager {
 public:
  explicit LinuxManager(Options opts) : opts_(std::move(opts)) {}

  Status Enable() override {
    auto exe = Executable();
    if (!exe) return Fail(Wrap("autostart: resolve executable", exe.error()));
    auto path = EntryPath(opts_);
    if (!path) return Fail(path.error());
    if (auto st = file::MakeDirs(std::filesystem::path(*path).parent_path(), 0755); !st) {
      return Fail(Wrap("autostart: create dir", st.error()));
    }
    // A new file renamed over the entry: a crash mid-write leaves the old entry or the new one,
    // never a cut one, and a symbolic link at the entry's path is replaced, not written through
    // to wherever it points.
    // A failed flush of the directory leaves the new entry in place and read by the next login
    // unless the machine loses power first; the entry is written again at every start, so it is
    // no failure of the toggle.
    if (auto done = file::ReplaceFileDurably(*path, EntryText(*exe), 0644); !done) {
      return Fail(Wrap("autostart: write desktop file", done.error()));
    }
    return {};
  }

  Status Disable() override {
    // Without a place for the entry there is none to remove.
    auto path = EntryPath(opts_);
    if (!path) return {};
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
      return Fail(Wrap("autostart: remove desktop file", Error::FromErrno(errno, "remove " + *path)));
    }
    return {};
  }

  bool IsEnabled() override {
    auto path = EntryPath(opts_);
    struct stat st;
    return path && ::lstat(path->c_str(), &st) == 0;
  }

  bool IsCurrent() override {
    auto exe = Executable();
    auto path = EntryPath(opts_);
    if (!exe || !path) return false;
    std::ifstream in(*path, std::ios::binary);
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

Result<std::string> EntryPath(const Options& opts) {
  std::filesystem::path dir;
  if (!opts.dir.empty()) {
    dir = opts.dir;
  } else {
    std::string config = env::Get(env::kXdgConfigHome);
    if (config.empty() || config.front() != '/') {
      // A relative directory would be resolved against wherever the program happened to start,
      // and the entry would land (or be looked for) in some unrelated folder.
      const std::string home = env::Get(env::kHome);
      if (home.empty() || home.front() != '/') return Fail(kErrNoConfigDir);
      config = (std::filesystem::path(home) / ".config").string();
    }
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
