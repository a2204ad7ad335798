// Whether the installed libei can send text: its dynamic symbols, read with libelf.
#include <fcntl.h>
#include <gelf.h>
#include <glob.h>
#include <libelf.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "src/input/textroute/textroute.h"
#include "src/logging/log.h"

namespace zorvik::input::textroute {

std::vector<std::string> DefaultLibeiGlobs() {
  return {"/usr/lib64/libei.so.1", "/lib64/libei.so.1",     "/usr/lib/libei.so.1",
          "/lib/libei.so.1",       "/usr/lib/*/libei.so.1", "/lib/*/libei.so.1"};
}

namespace probe {
namespace {

// The first match of the first pattern that matches anything.
std::optional<std::string> FindLibei(std::span<const std::string> globs) {
  for (const std::string& pattern : globs) {
    glob_t g{};
    int rc = ::glob(pattern.c_str(), 0, nullptr, &g);  // matches come sorted
    std::optional<std::string> found;
    if (rc == 0 && g.gl_pathc > 0) found = g.gl_pathv[0];
    ::globfree(&g);
    if (found) return found;
  }
  return std::nullopt;
}

Error LibelfError() { return Error(std::string(::elf_errmsg(-1))); }

// An open ELF file; the handle and the descriptor go on every way out.
class ElfFile {
 public:
  ~ElfFile() {
    if (elf_ != nullptr) ::elf_end(elf_);
    if (fd_ >= 0) ::close(fd_);
  }
  Status Open(const std::string& path) {
    if (::elf_version(EV_CURRENT) == EV_NONE) return Fail(LibelfError());
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return FailErrno(errno, "open " + path);
    elf_ = ::elf_begin(fd_, ELF_C_READ, nullptr);
    if (elf_ == nullptr) return Fail(LibelfError());
    if (::elf_kind(elf_) != ELF_K_ELF) return Fail(path + " is not an ELF file");
    return {};
  }

  // The names of the defined dynamic symbols (those that belong to a section).
  Result<std::vector<std::string>> DefinedDynamicSymbols() {
    Elf_Scn* scn = nullptr;
    while ((scn = ::elf_nextscn(elf_, scn)) != nullptr) {
      GElf_Shdr shdr;
      if (::gelf_getshdr(scn, &shdr) == nullptr) return Fail(LibelfError());
      if (shdr.sh_type != SHT_DYNSYM) continue;
      Elf_Data* data = ::elf_getdata(scn, nullptr);
      if (data == nullptr) return Fail(LibelfError());
      if (shdr.sh_entsize == 0) return Fail("the dynamic symbol table has entries of size 0");
      std::vector<std::string> names;
      size_t count = shdr.sh_size / shdr.sh_entsize;
      for (size_t i = 0; i < count; ++i) {
        GElf_Sym sym;
        if (::gelf_getsym(data, static_cast<int>(i), &sym) == nullptr) return Fail(LibelfError());
        if (sym.st_shndx == SHN_UNDEF) continue;
        const char* name = ::elf_strptr(elf_, shdr.sh_link, sym.st_name);
        if (name == nullptr) return Fail(LibelfError());
        if (*name != '\0') names.emplace_back(name);
      }
      return names;
    }
    if (::elf_errno() != 0) return Fail(LibelfError());
    return Fail("no dynamic symbol table");
  }

 private:
  int fd_ = -1;
  Elf* elf_ = nullptr;
};

}  // namespace

bool IsTextSymbol(std::string_view name) {
  return name.size() > 2 && name.starts_with("ei_") &&
         (name.find("_text") != std::string_view::npos || name.find("_keysym") != std::string_view::npos);
}

bool LibeiHasTextEvents(std::span<const std::string> globs) {
  std::optional<std::string> path = FindLibei(globs);
  if (!path) return false;
  ElfFile file;
  if (Status opened = file.Open(*path); !opened) {
    log::Debug("textroute: cannot read libei", {{"path", *path}, {"error", opened.error()}});
    return false;
  }
  Result<std::vector<std::string>> names = file.DefinedDynamicSymbols();
  if (!names) {
    log::Debug("textroute: cannot read libei symbols", {{"path", *path}, {"error", names.error()}});
    return false;
  }
  for (const std::string& name : *names) {
    if (IsTextSymbol(name)) return true;
  }
  log::Debug("textroute: the installed libei has no text events",
             {{"path", *path}, {"symbols", names->size()}});
  return false;
}

}  // namespace probe
}  // namespace zorvik::input::textroute
