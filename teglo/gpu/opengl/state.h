// The OpenGL back-end's mirror of the GL context state. The back-end never calls a GL bind,
// enable or state setter directly: it goes through a GlState, whose setters compare the wanted
// value with the mirror and call GL only when they differ, so a redundant change costs one
// comparison. vertexAttribPointer is the one setter that always calls GL.
//
// The same record saves a shared context's state: QueryState (on the back-end) reads it from GL at
// a frame's start and RestoreState drives the live mirror back to it at the frame's end.
//
// Capacities are fixed: texture units 0 and 1, attributes 0 to 4, uniform buffer indices 0 and 1,
// storage buffer indices 0 to 3. An index beyond them, or a target, buffer target, capability or
// pixel-store name outside the lists the setters know, is misuse and stops the process.
#pragma once

#include <array>
#include <cstdint>

#include "teglo/gl/gl.h"

namespace teglo::gpu::opengl {

struct VertAttrib {
  gl::Buffer obj{};  // the buffer the attribute reads from
  bool enabled = false;
  int size = 0;  // components
  gl::Enum typ = 0;
  bool normalized = false;
  int stride = 0;        // bytes
  uintptr_t offset = 0;  // bytes into obj
  friend bool operator==(const VertAttrib&, const VertAttrib&) = default;
};

struct TexUnits {
  gl::Enum active = 0;                 // GL_TEXTURE0 + n
  std::array<gl::Texture, 2> binds{};  // the GL_TEXTURE_2D binding of units 0 and 1
  friend bool operator==(const TexUnits&, const TexUnits&) = default;
};

struct BlendState {
  bool enable = false;
  gl::Enum src_rgb = 0, dst_rgb = 0, src_a = 0, dst_a = 0;
  friend bool operator==(const BlendState&, const BlendState&) = default;
};

struct GlState {
  inline static constexpr int kAttribs = 5;
  inline static constexpr int kTexUnits = 2;
  inline static constexpr int kUniformBindings = 2;
  inline static constexpr int kStorageBindings = 4;

  gl::Framebuffer draw_fbo{};
  gl::Framebuffer read_fbo{};
  std::array<VertAttrib, kAttribs> vert_attribs{};
  gl::Program prog{};
  TexUnits tex_units{};
  gl::Buffer array_buf{};
  gl::Buffer elem_buf{};
  gl::Buffer uni_buf{};
  std::array<gl::Buffer, kUniformBindings> uni_bufs{};
  gl::Buffer store_buf{};
  std::array<gl::Buffer, kStorageBindings> store_bufs{};
  gl::VertexArray vert_array{};
  bool srgb = false;  // GL_FRAMEBUFFER_SRGB enabled
  BlendState blend{};
  std::array<float, 4> clear_color{};
  std::array<int, 4> viewport{};  // x, y, width, height
  int unpack_row_length = 0;
  int pack_row_length = 0;

  friend bool operator==(const GlState&, const GlState&) = default;

  void ActiveTexture(gl::Functions& f, gl::Enum unit);
  // Makes unit active (always, through ActiveTexture), then binds t there when it differs.
  void BindTexture(gl::Functions& f, int unit, gl::Texture t);
  void BindVertexArray(gl::Functions& f, gl::VertexArray a);
  void UseProgram(gl::Functions& f, gl::Program p);
  // GL_READ_FRAMEBUFFER, GL_DRAW_FRAMEBUFFER or GL_FRAMEBUFFER (both); else "unknown target".
  void BindFramebuffer(gl::Functions& f, gl::Enum target, gl::Framebuffer fbo);
  // GL_ARRAY_BUFFER, GL_ELEMENT_ARRAY_BUFFER, GL_UNIFORM_BUFFER or GL_SHADER_STORAGE_BUFFER; else
  // "unknown buffer target".
  void BindBuffer(gl::Functions& f, gl::Enum target, gl::Buffer buf);
  // An indexed uniform or storage binding; GL's indexed bind sets the generic binding too.
  void BindBufferBase(gl::Functions& f, gl::Enum target, int index, gl::Buffer buf);
  // GL_UNPACK_ROW_LENGTH or GL_PACK_ROW_LENGTH; else "unsupported PixelStorei pname".
  void PixelStorei(gl::Functions& f, gl::Enum pname, int val);
  // Skipped only when all four equal the mirror (a NaN never does).
  void SetClearColor(gl::Functions& f, float r, float g, float b, float a);
  void SetViewport(gl::Functions& f, int x, int y, int width, int height);
  void SetBlendFuncSeparate(gl::Functions& f, gl::Enum src_rgb, gl::Enum dst_rgb, gl::Enum src_a,
                            gl::Enum dst_a);
  // GL_BLEND or GL_FRAMEBUFFER_SRGB; else "unknown enable".
  void Set(gl::Functions& f, gl::Enum cap, bool enable);
  void SetVertexAttribArray(gl::Functions& f, int index, bool enabled);
  // Binds buf as the array buffer, records the attribute and always calls glVertexAttribPointer.
  void VertexAttribPointer(gl::Functions& f, gl::Buffer buf, int index, int size, gl::Enum typ,
                           bool normalized, int stride, uintptr_t offset);

  // Delete the GL object, then clear every mirror entry that names it, so that a new object that
  // reuses the name reaches GL when bound.
  void DeleteFramebuffer(gl::Functions& f, gl::Framebuffer fbo);
  void DeleteBuffer(gl::Functions& f, gl::Buffer b);  // attribute entries stay as they are
  void DeleteProgram(gl::Functions& f, gl::Program p);
  void DeleteVertexArray(gl::Functions& f, gl::VertexArray a);
  void DeleteTexture(gl::Functions& f, gl::Texture t);
};

}  // namespace teglo::gpu::opengl
