// The toolkit's only door to OpenGL: the system's OpenGL ES library, opened at run time, its entry
// points resolved by name into one table (Functions), a thin wrapper per GL call, and the shader
// utilities. Nothing links a GL library at build time; the OpenGL back-end and the sRGB emulation
// framebuffer reach GL only through a Functions table.
//
// A table belongs to one GL context and is used only on the thread where that context is current.
// It is not safe for concurrent use: the queries share its scratch arrays, which is also why the
// wrappers allocate nothing on the draw path (only the calls that pass a name or a source text
// make a C string).
//
// The wrappers do not read GL errors; callers call GetError themselves.
#pragma once

// Typed entry points only: the table calls through pointers and links no GL library.
#ifndef GL_GLES_PROTOTYPES
#define GL_GLES_PROTOTYPES 0
#endif
#include <GLES3/gl31.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "teglo/base/error.h"

namespace teglo::gl {

using Enum = GLenum;
using Attrib = GLuint;

// A GL object name; 0 is no object.
template <class Kind>
struct Handle {
  GLuint v = 0;
  constexpr bool Valid() const { return v != 0; }
  constexpr bool Equal(Handle o) const { return v == o.v; }
  friend constexpr bool operator==(Handle, Handle) = default;
};

using Buffer = Handle<struct BufferKind>;
using Framebuffer = Handle<struct FramebufferKind>;
using Program = Handle<struct ProgramKind>;
using Renderbuffer = Handle<struct RenderbufferKind>;
using Shader = Handle<struct ShaderKind>;
using Texture = Handle<struct TextureKind>;
using VertexArray = Handle<struct VertexArrayKind>;
using Query = Handle<struct QueryKind>;
using Object = Handle<struct ObjectKind>;

// A uniform location; -1 is no such uniform.
struct Uniform {
  GLint v = -1;
  constexpr bool Valid() const { return v != -1; }
  constexpr bool Equal(Uniform o) const { return v == o.v; }
  friend constexpr bool operator==(Uniform, Uniform) = default;
};

// Enumerants of extensions and of desktop GL that the ES 3.1 header does not name.
inline constexpr Enum TIME_ELAPSED_EXT = 0x88BF;
inline constexpr Enum GPU_DISJOINT_EXT = 0x8FBB;
inline constexpr Enum HALF_FLOAT_OES = 0x8D61;
inline constexpr Enum SRGB_ALPHA_EXT = 0x8C42;
inline constexpr Enum FRAMEBUFFER_SRGB = 0x8DB9;

// The entry points, in lookup order. Required ones fail loading when missing (the error names the
// last one missing); optional ones stay null, after the core name and then the extension name
// (where there is one) were tried.
#define TEGLO_GL_REQUIRED(X)                                                             \
  X(PFNGLACTIVETEXTUREPROC, glActiveTexture)                                             \
  X(PFNGLATTACHSHADERPROC, glAttachShader)                                               \
  X(PFNGLBINDATTRIBLOCATIONPROC, glBindAttribLocation)                                   \
  X(PFNGLBINDBUFFERPROC, glBindBuffer)                                                   \
  X(PFNGLBINDFRAMEBUFFERPROC, glBindFramebuffer)                                         \
  X(PFNGLBINDRENDERBUFFERPROC, glBindRenderbuffer)                                       \
  X(PFNGLBINDTEXTUREPROC, glBindTexture)                                                 \
  X(PFNGLBLENDEQUATIONPROC, glBlendEquation)                                             \
  X(PFNGLBLENDFUNCSEPARATEPROC, glBlendFuncSeparate)                                     \
  X(PFNGLBUFFERDATAPROC, glBufferData)                                                   \
  X(PFNGLBUFFERSUBDATAPROC, glBufferSubData)                                             \
  X(PFNGLCHECKFRAMEBUFFERSTATUSPROC, glCheckFramebufferStatus)                           \
  X(PFNGLCLEARPROC, glClear)                                                             \
  X(PFNGLCLEARCOLORPROC, glClearColor)                                                   \
  X(PFNGLCLEARDEPTHFPROC, glClearDepthf)                                                 \
  X(PFNGLCOMPILESHADERPROC, glCompileShader)                                             \
  X(PFNGLCOPYTEXSUBIMAGE2DPROC, glCopyTexSubImage2D)                                     \
  X(PFNGLCREATEPROGRAMPROC, glCreateProgram)                                             \
  X(PFNGLCREATESHADERPROC, glCreateShader)                                               \
  X(PFNGLDELETEBUFFERSPROC, glDeleteBuffers)                                             \
  X(PFNGLDELETEFRAMEBUFFERSPROC, glDeleteFramebuffers)                                   \
  X(PFNGLDELETEPROGRAMPROC, glDeleteProgram)                                             \
  X(PFNGLDELETERENDERBUFFERSPROC, glDeleteRenderbuffers)                                 \
  X(PFNGLDELETESHADERPROC, glDeleteShader)                                               \
  X(PFNGLDELETETEXTURESPROC, glDeleteTextures)                                           \
  X(PFNGLDEPTHFUNCPROC, glDepthFunc)                                                     \
  X(PFNGLDEPTHMASKPROC, glDepthMask)                                                     \
  X(PFNGLDISABLEPROC, glDisable)                                                         \
  X(PFNGLDISABLEVERTEXATTRIBARRAYPROC, glDisableVertexAttribArray)                       \
  X(PFNGLDRAWARRAYSPROC, glDrawArrays)                                                   \
  X(PFNGLDRAWELEMENTSPROC, glDrawElements)                                               \
  X(PFNGLENABLEPROC, glEnable)                                                           \
  X(PFNGLENABLEVERTEXATTRIBARRAYPROC, glEnableVertexAttribArray)                         \
  X(PFNGLFINISHPROC, glFinish)                                                           \
  X(PFNGLFLUSHPROC, glFlush)                                                             \
  X(PFNGLFRAMEBUFFERRENDERBUFFERPROC, glFramebufferRenderbuffer)                         \
  X(PFNGLFRAMEBUFFERTEXTURE2DPROC, glFramebufferTexture2D)                               \
  X(PFNGLGENBUFFERSPROC, glGenBuffers)                                                   \
  X(PFNGLGENERATEMIPMAPPROC, glGenerateMipmap)                                           \
  X(PFNGLGENFRAMEBUFFERSPROC, glGenFramebuffers)                                         \
  X(PFNGLGENRENDERBUFFERSPROC, glGenRenderbuffers)                                       \
  X(PFNGLGENTEXTURESPROC, glGenTextures)                                                 \
  X(PFNGLGETERRORPROC, glGetError)                                                       \
  X(PFNGLGETFRAMEBUFFERATTACHMENTPARAMETERIVPROC, glGetFramebufferAttachmentParameteriv) \
  X(PFNGLGETINTEGERVPROC, glGetIntegerv)                                                 \
  X(PFNGLGETFLOATVPROC, glGetFloatv)                                                     \
  X(PFNGLGETPROGRAMIVPROC, glGetProgramiv)                                               \
  X(PFNGLGETPROGRAMINFOLOGPROC, glGetProgramInfoLog)                                     \
  X(PFNGLGETRENDERBUFFERPARAMETERIVPROC, glGetRenderbufferParameteriv)                   \
  X(PFNGLGETSHADERIVPROC, glGetShaderiv)                                                 \
  X(PFNGLGETSHADERINFOLOGPROC, glGetShaderInfoLog)                                       \
  X(PFNGLGETSTRINGPROC, glGetString)                                                     \
  X(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation)                                   \
  X(PFNGLGETVERTEXATTRIBIVPROC, glGetVertexAttribiv)                                     \
  X(PFNGLGETVERTEXATTRIBPOINTERVPROC, glGetVertexAttribPointerv)                         \
  X(PFNGLISENABLEDPROC, glIsEnabled)                                                     \
  X(PFNGLLINKPROGRAMPROC, glLinkProgram)                                                 \
  X(PFNGLPIXELSTOREIPROC, glPixelStorei)                                                 \
  X(PFNGLREADPIXELSPROC, glReadPixels)                                                   \
  X(PFNGLRENDERBUFFERSTORAGEPROC, glRenderbufferStorage)                                 \
  X(PFNGLSCISSORPROC, glScissor)                                                         \
  X(PFNGLSHADERSOURCEPROC, glShaderSource)                                               \
  X(PFNGLTEXIMAGE2DPROC, glTexImage2D)                                                   \
  X(PFNGLTEXPARAMETERIPROC, glTexParameteri)                                             \
  X(PFNGLTEXSUBIMAGE2DPROC, glTexSubImage2D)                                             \
  X(PFNGLUNIFORM1FPROC, glUniform1f)                                                     \
  X(PFNGLUNIFORM1IPROC, glUniform1i)                                                     \
  X(PFNGLUNIFORM2FPROC, glUniform2f)                                                     \
  X(PFNGLUNIFORM3FPROC, glUniform3f)                                                     \
  X(PFNGLUNIFORM4FPROC, glUniform4f)                                                     \
  X(PFNGLUSEPROGRAMPROC, glUseProgram)                                                   \
  X(PFNGLVERTEXATTRIBPOINTERPROC, glVertexAttribPointer)                                 \
  X(PFNGLVIEWPORTPROC, glViewport)

// Optional entry points: (type, slot, core name, extension name or nullptr). glInvalidateFramebuffer
// falls back to glDiscardFramebufferEXT, which takes the same arguments.
#define TEGLO_GL_OPTIONAL(X)                                                            \
  X(PFNGLBINDBUFFERBASEPROC, glBindBufferBase, nullptr)                                 \
  X(PFNGLBINDVERTEXARRAYPROC, glBindVertexArray, nullptr)                               \
  X(PFNGLGETINTEGERI_VPROC, glGetIntegeri_v, nullptr)                                   \
  X(PFNGLGETUNIFORMBLOCKINDEXPROC, glGetUniformBlockIndex, nullptr)                     \
  X(PFNGLUNIFORMBLOCKBINDINGPROC, glUniformBlockBinding, nullptr)                       \
  X(PFNGLGETSTRINGIPROC, glGetStringi, nullptr)                                         \
  X(PFNGLINVALIDATEFRAMEBUFFERPROC, glInvalidateFramebuffer, "glDiscardFramebufferEXT") \
  X(PFNGLBEGINQUERYPROC, glBeginQuery, "glBeginQueryEXT")                               \
  X(PFNGLDELETEQUERIESPROC, glDeleteQueries, "glDeleteQueriesEXT")                      \
  X(PFNGLENDQUERYPROC, glEndQuery, "glEndQueryEXT")                                     \
  X(PFNGLGENQUERIESPROC, glGenQueries, "glGenQueriesEXT")                               \
  X(PFNGLGETQUERYOBJECTUIVPROC, glGetQueryObjectuiv, "glGetQueryObjectuivEXT")          \
  X(PFNGLDELETEVERTEXARRAYSPROC, glDeleteVertexArrays, nullptr)                         \
  X(PFNGLGENVERTEXARRAYSPROC, glGenVertexArrays, nullptr)                               \
  X(PFNGLMEMORYBARRIERPROC, glMemoryBarrier, nullptr)                                   \
  X(PFNGLDISPATCHCOMPUTEPROC, glDispatchCompute, nullptr)                               \
  X(PFNGLMAPBUFFERRANGEPROC, glMapBufferRange, nullptr)                                 \
  X(PFNGLUNMAPBUFFERPROC, glUnmapBuffer, nullptr)                                       \
  X(PFNGLBINDIMAGETEXTUREPROC, glBindImageTexture, nullptr)                             \
  X(PFNGLTEXSTORAGE2DPROC, glTexStorage2D, nullptr)                                     \
  X(PFNGLBLITFRAMEBUFFERPROC, glBlitFramebuffer, nullptr)                               \
  X(PFNGLGETPROGRAMBINARYPROC, glGetProgramBinary, nullptr)

// The address of a GL entry point by its exact name, or null.
using Lookup = std::function<void*(const char* name)>;

// The two library names tried, in this order.
inline constexpr std::array<std::string_view, 2> kLibraryNames = {"libGLESv2.so.2", "libGLESv2.so.3.0"};

// Opens every library of names that opens (RTLD_NOW, local binding) and returns a lookup that
// searches them in that order, the first non-null address winning. The libraries are never
// closed. None opens: "gl: no OpenGL implementation could be loaded (tried ["a" "b"])".
Result<Lookup> OpenLibraries(std::span<const std::string_view> names = kLibraryNames);

class Functions {
 public:
  // One typed pointer per entry point; a missing optional one is null. Public so that a test can
  // put a counter in front of a slot.
  struct Entries {
#define TEGLO_GL_SLOT(type, name, ...) type name = nullptr;
    TEGLO_GL_REQUIRED(TEGLO_GL_SLOT)
    TEGLO_GL_OPTIONAL(TEGLO_GL_SLOT)
#undef TEGLO_GL_SLOT
  };
  Entries e{};

  // A table filled from lookup. A missing required entry point gives "gl: failed to load symbol
  // "name"" for the last one missing (every other slot is still filled, but no table returns).
  static Result<std::unique_ptr<Functions>> Load(const Lookup& lookup);

  // The address of another entry point through the lookup the table was loaded with; null when
  // the table was not loaded or the name is unknown.
  void* Resolve(const char* name) const { return lookup_ ? lookup_(name) : nullptr; }

  void ActiveTexture(Enum texture) { e.glActiveTexture(texture); }
  void AttachShader(Program p, Shader s) { e.glAttachShader(p.v, s.v); }
  void BeginQuery(Enum target, Query q) { e.glBeginQuery(target, q.v); }
  void BindAttribLocation(Program p, Attrib a, std::string_view name);
  void BindBuffer(Enum target, Buffer b) { e.glBindBuffer(target, b.v); }
  void BindBufferBase(Enum target, int index, Buffer b) {
    e.glBindBufferBase(target, static_cast<GLuint>(index), b.v);
  }
  void BindFramebuffer(Enum target, Framebuffer fb) { e.glBindFramebuffer(target, fb.v); }
  void BindImageTexture(int unit, Texture t, int level, bool layered, int layer, Enum access, Enum format) {
    e.glBindImageTexture(static_cast<GLuint>(unit), t.v, level, layered ? GL_TRUE : GL_FALSE, layer, access,
                         format);
  }
  void BindRenderbuffer(Enum target, Renderbuffer rb) { e.glBindRenderbuffer(target, rb.v); }
  void BindTexture(Enum target, Texture t) { e.glBindTexture(target, t.v); }
  void BindVertexArray(VertexArray a) { e.glBindVertexArray(a.v); }
  void BlendEquation(Enum mode) { e.glBlendEquation(mode); }
  void BlendFuncSeparate(Enum src_rgb, Enum dst_rgb, Enum src_a, Enum dst_a) {
    e.glBlendFuncSeparate(src_rgb, dst_rgb, src_a, dst_a);
  }
  void BlitFramebuffer(int sx0, int sy0, int sx1, int sy1, int dx0, int dy0, int dx1, int dy1, Enum mask,
                       Enum filter) {
    e.glBlitFramebuffer(sx0, sy0, sx1, sy1, dx0, dy0, dx1, dy1, mask, filter);
  }
  // data's first byte, or no data when it is empty.
  void BufferData(Enum target, int size, Enum usage, std::span<const uint8_t> data) {
    e.glBufferData(target, size, data.empty() ? nullptr : data.data(), usage);
  }
  void BufferSubData(Enum target, int offset, std::span<const uint8_t> src) {
    e.glBufferSubData(target, offset, static_cast<GLsizeiptr>(src.size()),
                      src.empty() ? nullptr : src.data());
  }
  Enum CheckFramebufferStatus(Enum target) { return e.glCheckFramebufferStatus(target); }
  void Clear(Enum mask) { e.glClear(mask); }
  void ClearColor(float r, float g, float b, float a) { e.glClearColor(r, g, b, a); }
  void ClearDepthf(float d) { e.glClearDepthf(d); }
  void CompileShader(Shader s) { e.glCompileShader(s.v); }
  void CopyTexSubImage2D(Enum target, int level, int xoff, int yoff, int x, int y, int w, int h) {
    e.glCopyTexSubImage2D(target, level, xoff, yoff, x, y, w, h);
  }
  Buffer CreateBuffer() {
    e.glGenBuffers(1, &uints_[0]);
    return {uints_[0]};
  }
  Framebuffer CreateFramebuffer() {
    e.glGenFramebuffers(1, &uints_[0]);
    return {uints_[0]};
  }
  Program CreateProgram() { return {e.glCreateProgram()}; }
  Query CreateQuery() {
    e.glGenQueries(1, &uints_[0]);
    return {uints_[0]};
  }
  Renderbuffer CreateRenderbuffer() {
    e.glGenRenderbuffers(1, &uints_[0]);
    return {uints_[0]};
  }
  Shader CreateShader(Enum type) { return {e.glCreateShader(type)}; }
  Texture CreateTexture() {
    e.glGenTextures(1, &uints_[0]);
    return {uints_[0]};
  }
  VertexArray CreateVertexArray() {
    e.glGenVertexArrays(1, &uints_[0]);
    return {uints_[0]};
  }
  void DeleteBuffer(Buffer b) {
    uints_[0] = b.v;
    e.glDeleteBuffers(1, &uints_[0]);
  }
  void DeleteFramebuffer(Framebuffer fb) {
    uints_[0] = fb.v;
    e.glDeleteFramebuffers(1, &uints_[0]);
  }
  void DeleteProgram(Program p) { e.glDeleteProgram(p.v); }
  void DeleteQuery(Query q) {
    uints_[0] = q.v;
    e.glDeleteQueries(1, &uints_[0]);
  }
  void DeleteRenderbuffer(Renderbuffer rb) {
    uints_[0] = rb.v;
    e.glDeleteRenderbuffers(1, &uints_[0]);
  }
  void DeleteShader(Shader s) { e.glDeleteShader(s.v); }
  void DeleteTexture(Texture t) {
    uints_[0] = t.v;
    e.glDeleteTextures(1, &uints_[0]);
  }
  void DeleteVertexArray(VertexArray a) {
    uints_[0] = a.v;
    e.glDeleteVertexArrays(1, &uints_[0]);
  }
  void DepthFunc(Enum f) { e.glDepthFunc(f); }
  void DepthMask(bool mask) { e.glDepthMask(mask ? GL_TRUE : GL_FALSE); }
  void Disable(Enum cap) { e.glDisable(cap); }
  void DisableVertexAttribArray(Attrib a) { e.glDisableVertexAttribArray(a); }
  void DispatchCompute(int x, int y, int z) {
    e.glDispatchCompute(static_cast<GLuint>(x), static_cast<GLuint>(y), static_cast<GLuint>(z));
  }
  void DrawArrays(Enum mode, int first, int count) { e.glDrawArrays(mode, first, count); }
  // offset: bytes into the bound element buffer.
  void DrawElements(Enum mode, int count, Enum type, int offset) {
    e.glDrawElements(mode, count, type, reinterpret_cast<const void*>(static_cast<uintptr_t>(offset)));
  }
  void Enable(Enum cap) { e.glEnable(cap); }
  void EnableVertexAttribArray(Attrib a) { e.glEnableVertexAttribArray(a); }
  void EndQuery(Enum target) { e.glEndQuery(target); }
  void Finish() { e.glFinish(); }
  void Flush() { e.glFlush(); }
  void FramebufferRenderbuffer(Enum target, Enum attachment, Enum rb_target, Renderbuffer rb) {
    e.glFramebufferRenderbuffer(target, attachment, rb_target, rb.v);
  }
  void FramebufferTexture2D(Enum target, Enum attachment, Enum tex_target, Texture t, int level) {
    e.glFramebufferTexture2D(target, attachment, tex_target, t.v, level);
  }
  void GenerateMipmap(Enum target) { e.glGenerateMipmap(target); }
  Object GetBinding(Enum pname) {
    e.glGetIntegerv(pname, &ints_[0]);
    return {static_cast<GLuint>(ints_[0])};
  }
  Object GetBindingi(Enum pname, int index) {
    e.glGetIntegeri_v(pname, static_cast<GLuint>(index), &ints_[0]);
    return {static_cast<GLuint>(ints_[0])};
  }
  Enum GetError() { return e.glGetError(); }
  float GetFloat(Enum pname) {
    e.glGetFloatv(pname, &floats_[0]);
    return floats_[0];
  }
  std::array<float, 4> GetFloat4(Enum pname) {
    e.glGetFloatv(pname, &floats_[0]);
    return {floats_[0], floats_[1], floats_[2], floats_[3]};
  }
  int GetFramebufferAttachmentParameteri(Enum target, Enum attachment, Enum pname) {
    e.glGetFramebufferAttachmentParameteriv(target, attachment, pname, &ints_[0]);
    return ints_[0];
  }
  int GetInteger(Enum pname) {
    e.glGetIntegerv(pname, &ints_[0]);
    return ints_[0];
  }
  std::array<int, 4> GetInteger4(Enum pname) {
    e.glGetIntegerv(pname, &ints_[0]);
    return {ints_[0], ints_[1], ints_[2], ints_[3]};
  }
  int GetIntegeri(Enum pname, int index) {
    e.glGetIntegeri_v(pname, static_cast<GLuint>(index), &ints_[0]);
    return ints_[0];
  }
  // The program image; the format code GL reports is dropped.
  std::vector<uint8_t> GetProgramBinary(Program p);
  // The info logs, without GL's closing zero byte; empty when GL has none.
  std::string GetProgramInfoLog(Program p);
  int GetProgrami(Program p, Enum pname) {
    e.glGetProgramiv(p.v, pname, &ints_[0]);
    return ints_[0];
  }
  unsigned GetQueryObjectuiv(Query q, Enum pname) {
    e.glGetQueryObjectuiv(q.v, pname, &uints_[0]);
    return uints_[0];
  }
  int GetRenderbufferParameteri(Enum target, Enum pname) {
    e.glGetRenderbufferParameteriv(target, pname, &ints_[0]);
    return ints_[0];
  }
  std::string GetShaderInfoLog(Shader s);
  int GetShaderi(Shader s, Enum pname) {
    e.glGetShaderiv(s.v, pname, &ints_[0]);
    return ints_[0];
  }
  // The text GL answers; empty when it answers null.
  std::string GetString(Enum pname);
  unsigned GetUniformBlockIndex(Program p, std::string_view name);
  Uniform GetUniformLocation(Program p, std::string_view name);
  int GetVertexAttrib(int index, Enum pname) {
    e.glGetVertexAttribiv(static_cast<GLuint>(index), pname, &ints_[0]);
    return ints_[0];
  }
  Object GetVertexAttribBinding(int index, Enum pname) {
    e.glGetVertexAttribiv(static_cast<GLuint>(index), pname, &ints_[0]);
    return {static_cast<GLuint>(ints_[0])};
  }
  // The attribute's pointer as a byte offset.
  uintptr_t GetVertexAttribPointer(int index, Enum pname) {
    void* p = nullptr;
    e.glGetVertexAttribPointerv(static_cast<GLuint>(index), pname, &p);
    return reinterpret_cast<uintptr_t>(p);
  }
  // Invalidates the one attachment; nothing where neither glInvalidateFramebuffer nor
  // glDiscardFramebufferEXT exists.
  void InvalidateFramebuffer(Enum target, Enum attachment) {
    if (e.glInvalidateFramebuffer == nullptr) return;
    e.glInvalidateFramebuffer(target, 1, &attachment);
  }
  bool IsEnabled(Enum cap) { return e.glIsEnabled(cap) == GL_TRUE; }
  void LinkProgram(Program p) { e.glLinkProgram(p.v); }
  // The mapped bytes, or an empty span when GL maps nothing. Mappings above 1 GiB are not
  // supported.
  std::span<uint8_t> MapBufferRange(Enum target, int offset, int length, Enum access);
  void MemoryBarrier(Enum barriers) { e.glMemoryBarrier(barriers); }
  void PixelStorei(Enum pname, int param) { e.glPixelStorei(pname, param); }
  void ReadPixels(int x, int y, int w, int h, Enum format, Enum type, std::span<uint8_t> data) {
    e.glReadPixels(x, y, w, h, format, type, data.empty() ? nullptr : data.data());
  }
  void RenderbufferStorage(Enum target, Enum internal_format, int w, int h) {
    e.glRenderbufferStorage(target, internal_format, w, h);
  }
  void Scissor(int x, int y, int w, int h) { e.glScissor(x, y, w, h); }
  void ShaderSource(Shader s, std::string_view src) {
    const char* text = src.data();
    auto len = static_cast<GLint>(src.size());
    e.glShaderSource(s.v, 1, &text, &len);
  }
  // Storage only: border 0, no pixels.
  void TexImage2D(Enum target, int level, Enum internal_format, int w, int h, Enum format, Enum type) {
    e.glTexImage2D(target, level, static_cast<GLint>(internal_format), w, h, 0, format, type, nullptr);
  }
  void TexParameteri(Enum target, Enum pname, int param) { e.glTexParameteri(target, pname, param); }
  void TexStorage2D(Enum target, int levels, Enum internal_format, int w, int h) {
    e.glTexStorage2D(target, levels, internal_format, w, h);
  }
  void TexSubImage2D(Enum target, int level, int x, int y, int w, int h, Enum format, Enum type,
                     std::span<const uint8_t> data) {
    e.glTexSubImage2D(target, level, x, y, w, h, format, type, data.empty() ? nullptr : data.data());
  }
  void Uniform1f(Uniform u, float v0) { e.glUniform1f(u.v, v0); }
  void Uniform1i(Uniform u, int v0) { e.glUniform1i(u.v, v0); }
  void Uniform2f(Uniform u, float v0, float v1) { e.glUniform2f(u.v, v0, v1); }
  void Uniform3f(Uniform u, float v0, float v1, float v2) { e.glUniform3f(u.v, v0, v1, v2); }
  void Uniform4f(Uniform u, float v0, float v1, float v2, float v3) { e.glUniform4f(u.v, v0, v1, v2, v3); }
  void UniformBlockBinding(Program p, unsigned index, unsigned binding) {
    e.glUniformBlockBinding(p.v, index, binding);
  }
  bool UnmapBuffer(Enum target) { return e.glUnmapBuffer(target) == GL_TRUE; }
  void UseProgram(Program p) { e.glUseProgram(p.v); }
  // offset: bytes into the bound array buffer.
  void VertexAttribPointer(Attrib a, int size, Enum type, bool normalized, int stride, uintptr_t offset) {
    e.glVertexAttribPointer(a, size, type, normalized ? GL_TRUE : GL_FALSE, stride,
                            reinterpret_cast<const void*>(offset));
  }
  void Viewport(int x, int y, int w, int h) { e.glViewport(x, y, w, h); }

 private:
  // Scratch space for out-parameters and one-element name arrays, so that no wrapper allocates.
  std::array<GLuint, 100> uints_{};
  std::array<GLint, 100> ints_{};
  std::array<GLfloat, 100> floats_{};
  Lookup lookup_;
};

// The table of the system's OpenGL ES library (OpenLibraries with the two names, then Load). A
// non-empty ctx stops with "non-nil context": only the context current on the calling thread can
// be used here. force_es has no effect: only OpenGL ES libraries are tried.
Result<std::unique_ptr<Functions>> NewFunctions(const void* ctx, bool force_es);

// Compiles a shader of the type. "glCreateShader failed"; "shader compilation failed: <log>" with
// the log trimmed of surrounding white space, the failed shader deleted.
Result<Shader> CreateShader(Functions& f, Enum type, std::string_view src);

// Links a program of a vertex and a fragment shader, the i-th name of attribs bound to attribute
// location i. Errors of CreateShader unchanged; "glCreateProgram failed"; "program link failed:
// <log>", the failed program deleted. Both shaders are deleted on every way out.
Result<Program> CreateProgram(Functions& f, std::string_view vs_src, std::string_view fs_src,
                              std::span<const std::string_view> attribs);

// The same with one compute shader and no attributes.
Result<Program> CreateComputeProgram(Functions& f, std::string_view src);

struct Version {
  int major = 0;
  int minor = 0;
  bool gles = false;
  friend constexpr bool operator==(const Version&, const Version&) = default;
};

// The version in a GL_VERSION text: "OpenGL ES M.m…" (OpenGL ES), "WebGL M.m…" (OpenGL ES with
// the major number raised by one), "M.m…" (desktop); else "failed to parse OpenGL ES version
// (<text>)".
Result<Version> ParseGLVersion(std::string_view text);

// s without the white space (as the C locale knows it) around it: how GL's logs are quoted.
std::string_view Trim(std::string_view s);

// names as a bracketed, blank-separated list of quoted names: ["a" "b"].
std::string QuotedList(std::span<const std::string> names);
std::string QuotedList(std::span<const std::string_view> names);

}  // namespace teglo::gl
