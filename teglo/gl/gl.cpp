/*
 * Loads the OpenGL entry points from shared libraries through dlopen and dlsym, then wraps the GL
 * calls that take strings or return logs, binaries and mapped memory. OpenLibraries yields a
 * lookup function that Functions::Load uses to fill its table of required and optional entry
 * points. CreateShader, CreateProgram and CreateComputeProgram compile and link on top of that
 * table and clean up the GL objects they made when a step fails. ParseGLVersion turns a GL_VERSION
 * string into numbers and an ES flag.
 */
#include "teglo/gl/gl.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <string>

#include "teglo/base/fatal.h"

namespace teglo::gl {
namespace {

// fmt's "{:?}" writes each name quoted and escaped, separated by single spaces: ["a" "b"], or []
// for no names.
template <class Names>
std::string QuoteAll(const Names& names) {
  std::string out = "[";
  for (const auto& n : names) {
    // Anything past the opening bracket means a name is already written, so a space goes first.
    if (out.size() > 1) out += ' ';
    out += fmt::format("{:?}", std::string_view(n));
  }
  out += ']';
  return out;
}

// White space as the C locale knows it.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A log of GL's stated length, without the closing zero byte GL counts in that length (and
// without anything after a zero byte GL wrote early).
template <class Get>
std::string ReadLog(int length, Get get) {
  // GL reports 0 when there is no log; the getter is then not called at all.
  if (length <= 0) return "";
  std::string log(static_cast<size_t>(length), '\0');
  GLsizei written = 0;
  get(length, &written, log.data());
  // The written count is clamped into the buffer, so a negative or oversized value cannot grow the
  // string.
  log.resize(static_cast<size_t>(std::clamp<GLsizei>(written, 0, length)));
  // Everything from the first zero byte on is cut, including the terminator GL writes.
  if (auto nul = log.find('\0'); nul != std::string::npos) log.resize(nul);
  return log;
}

// Reads "<int>.<int>" from the start of s.
bool ScanVersion(std::string_view s, int& major, int& minor) {
  // from_chars takes no leading spaces or plus sign. Text after the minor number is allowed: "3.3
  // Core" gives 3 and 3, while "3" or "3x" fail.
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, major);
  if (ec != std::errc() || p == end || *p != '.') return false;
  auto [q, ec2] = std::from_chars(p + 1, end, minor);
  return ec2 == std::errc();
}

}  // namespace

std::string QuotedList(std::span<const std::string> names) { return QuoteAll(names); }
std::string QuotedList(std::span<const std::string_view> names) { return QuoteAll(names); }

// Every name that opens is kept, not just the first. The lookup below then searches them in the
// given order, and the first library that has the symbol wins.
Result<Lookup> OpenLibraries(std::span<const std::string_view> names) {
  std::vector<void*> handles;
  for (std::string_view name : names) {
    // Opened for the life of the process: the table's pointers point into it.
    if (void* h = dlopen(std::string(name).c_str(), RTLD_NOW); h != nullptr) handles.push_back(h);
  }
  // Fails only when no library opened at all; missing symbols show up later, in Functions::Load.
  if (handles.empty()) {
    return Fail(fmt::format("gl: no OpenGL implementation could be loaded (tried {})", QuotedList(names)));
  }
  return Lookup([handles = std::move(handles)](const char* name) -> void* {
    for (void* h : handles) {
      if (void* p = dlsym(h, name); p != nullptr) return p;
    }
    return nullptr;
  });
}

// Each required symbol is looked up once; when several are missing, the error names the last of
// them. An optional symbol that is absent under its core name is tried under its extension name,
// when one is given, and may end up null. The lookup is stored only on success.
Result<std::unique_ptr<Functions>> Functions::Load(const Lookup& lookup) {
  auto f = std::make_unique<Functions>();
  std::string missing;
#define TEGLO_GL_LOAD_REQUIRED(type, name)           \
  f->e.name = reinterpret_cast<type>(lookup(#name)); \
  if (f->e.name == nullptr) missing = fmt::format("gl: failed to load symbol {:?}", #name);
  TEGLO_GL_REQUIRED(TEGLO_GL_LOAD_REQUIRED)
#undef TEGLO_GL_LOAD_REQUIRED
#define TEGLO_GL_LOAD_OPTIONAL(type, name, ext)                                \
  f->e.name = reinterpret_cast<type>(lookup(#name));                           \
  if (f->e.name == nullptr && (ext) != nullptr) {                              \
    f->e.name = reinterpret_cast<type>(lookup(static_cast<const char*>(ext))); \
  }
  TEGLO_GL_OPTIONAL(TEGLO_GL_LOAD_OPTIONAL)
#undef TEGLO_GL_LOAD_OPTIONAL
  if (!missing.empty()) return Fail(missing);
  f->lookup_ = lookup;
  return f;
}

Result<std::unique_ptr<Functions>> NewFunctions(const void* ctx, bool /*force_es*/) {
  // Only the current-context path is handled; a non-null context stops the process.
  if (ctx != nullptr) Fatal("non-nil context");
  auto lookup = TEGLO_TRY(OpenLibraries());
  return Functions::Load(lookup);
}

void Functions::BindAttribLocation(Program p, Attrib a, std::string_view name) {
  // The copy gives GL the zero-terminated name it needs.
  e.glBindAttribLocation(p.v, a, std::string(name).c_str());
}

std::vector<uint8_t> Functions::GetProgramBinary(Program p) {
  // The size comes from GL_PROGRAM_BINARY_LENGTH; zero or less gives an empty vector without
  // fetching anything.
  int length = GetProgrami(p, GL_PROGRAM_BINARY_LENGTH);
  if (length <= 0) return {};
  std::vector<uint8_t> out(static_cast<size_t>(length));
  GLenum format = 0;
  e.glGetProgramBinary(p.v, length, nullptr, &format, out.data());
  return out;
}

std::string Functions::GetProgramInfoLog(Program p) {
  return ReadLog(GetProgrami(p, GL_INFO_LOG_LENGTH), [&](GLsizei n, GLsizei* written, char* buf) {
    e.glGetProgramInfoLog(p.v, n, written, buf);
  });
}

std::string Functions::GetShaderInfoLog(Shader s) {
  return ReadLog(GetShaderi(s, GL_INFO_LOG_LENGTH),
                 [&](GLsizei n, GLsizei* written, char* buf) { e.glGetShaderInfoLog(s.v, n, written, buf); });
}

std::string Functions::GetString(Enum pname) {
  const GLubyte* s = e.glGetString(pname);
  // A null from glGetString, as GL returns on error, becomes an empty string.
  return s != nullptr ? std::string(reinterpret_cast<const char*>(s)) : std::string();
}

unsigned Functions::GetUniformBlockIndex(Program p, std::string_view name) {
  return e.glGetUniformBlockIndex(p.v, std::string(name).c_str());
}

Uniform Functions::GetUniformLocation(Program p, std::string_view name) {
  return {e.glGetUniformLocation(p.v, std::string(name).c_str())};
}

std::span<uint8_t> Functions::MapBufferRange(Enum target, int offset, int length, Enum access) {
  // Negative lengths stop the process here too, as do lengths over 1 << 30 bytes.
  if (length < 0 || length > (1 << 30)) Fatal("gl: MapBufferRange of more than 1 GiB");
  void* p = e.glMapBufferRange(target, offset, length, access);
  // A failed mapping comes back as an empty span rather than a null pointer of some length.
  if (p == nullptr) return {};
  return {static_cast<uint8_t*>(p), static_cast<size_t>(length)};
}

// On a compile failure, the shader is deleted before returning, and the error carries the trimmed
// info log.
Result<Shader> CreateShader(Functions& f, Enum type, std::string_view src) {
  Shader s = f.CreateShader(type);
  if (!s.Valid()) return Fail("glCreateShader failed");
  f.ShaderSource(s, src);
  f.CompileShader(s);
  if (f.GetShaderi(s, GL_COMPILE_STATUS) == 0) {
    std::string log = f.GetShaderInfoLog(s);
    f.DeleteShader(s);
    return Fail(fmt::format("shader compilation failed: {}", Trim(log)));
  }
  return s;
}

namespace {

// Attribute i of attribs is bound to location i, before linking, since GL applies bindings only at
// link time. On failure, the program is deleted and the trimmed log is returned.
Result<Program> Link(Functions& f, std::span<const Shader> shaders,
                     std::span<const std::string_view> attribs) {
  Program p = f.CreateProgram();
  if (!p.Valid()) return Fail("glCreateProgram failed");
  for (Shader s : shaders) f.AttachShader(p, s);
  for (size_t i = 0; i < attribs.size(); ++i) f.BindAttribLocation(p, static_cast<Attrib>(i), attribs[i]);
  f.LinkProgram(p);
  if (f.GetProgrami(p, GL_LINK_STATUS) == 0) {
    std::string log = f.GetProgramInfoLog(p);
    f.DeleteProgram(p);
    return Fail(fmt::format("program link failed: {}", Trim(log)));
  }
  return p;
}

}  // namespace

Result<Program> CreateProgram(Functions& f, std::string_view vs_src, std::string_view fs_src,
                              std::span<const std::string_view> attribs) {
  // If the vertex shader fails there is nothing to clean up, so its error goes straight out.
  Shader vs = TEGLO_TRY(CreateShader(f, GL_VERTEX_SHADER, vs_src));
  auto fs = CreateShader(f, GL_FRAGMENT_SHADER, fs_src);
  if (!fs) {
    f.DeleteShader(vs);
    return std::unexpected(std::move(fs).error());
  }
  // Attached shaders live on with a linked program; deleting them only drops our names.
  const Shader shaders[] = {vs, *fs};
  auto p = Link(f, shaders, attribs);
  // Both shaders are deleted whether or not the link succeeded, so no shader name is left behind
  // on either path.
  f.DeleteShader(vs);
  f.DeleteShader(*fs);
  return p;
}

Result<Program> CreateComputeProgram(Functions& f, std::string_view src) {
  Shader cs = TEGLO_TRY(CreateShader(f, GL_COMPUTE_SHADER, src));
  const Shader shaders[] = {cs};
  auto p = Link(f, shaders, {});
  f.DeleteShader(cs);
  return p;
}

Result<Version> ParseGLVersion(std::string_view text) {
  Version v;
  // "OpenGL ES 3.1" gives 3.1 with gles set.
  if (text.starts_with("OpenGL ES ") && ScanVersion(text.substr(10), v.major, v.minor)) {
    v.gles = true;
    return v;
  }
  if (text.starts_with("WebGL ") && ScanVersion(text.substr(6), v.major, v.minor)) {
    // WebGL versions are one below the ES version they match, so "WebGL 2.0" becomes 3.0 ES and
    // "WebGL 1.0" becomes 2.0 ES.
    v.major += 1;
    v.gles = true;
    return v;
  }
  // Otherwise the string must start with the numbers, for example "4.6", and gles stays false.
  if (ScanVersion(text, v.major, v.minor)) return v;
  return Fail(fmt::format("failed to parse OpenGL ES version ({})", text));
}

// Strips C-locale white space from both ends and returns a view into s, which must outlive the
// result.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace teglo::gl
