// Test code: a foreign GL state set with raw GL calls, as code sharing the device's context would
// set it, and the state read back with glGet*, not through the back-end's mirror.
#pragma once

#define GL_GLES_PROTOTYPES 1
#include <GLES3/gl31.h>

#include <cstdint>
#include <utility>

namespace teglo::gpu::opengl {

struct Foreign {
  GLuint tex[2] = {}, fbo = 0, buf = 0, prog = 0;

  // Deletes what SetForeignState made.
  void Delete() const {
    glDeleteTextures(2, tex);
    glDeleteFramebuffers(1, &fbo);
    glDeleteBuffers(1, &buf);
    if (prog != 0) glDeleteProgram(prog);
  }
};

// A program of the foreign code: a point at the origin.
inline GLuint ForeignProgram() {
  const char* vs = "void main() { gl_Position = vec4(0.0, 0.0, 0.0, 1.0); gl_PointSize = 1.0; }";
  const char* fs = "precision mediump float; void main() { gl_FragColor = vec4(1.0); }";
  GLuint p = glCreateProgram();
  for (auto [type, src] :
       {std::pair{GLenum{GL_VERTEX_SHADER}, vs}, std::pair{GLenum{GL_FRAGMENT_SHADER}, fs}}) {
    GLuint sh = glCreateShader(type);
    glShaderSource(sh, 1, &src, nullptr);
    glCompileShader(sh);
    glAttachShader(p, sh);
    glDeleteShader(sh);
  }
  glLinkProgram(p);
  return p;
}

// Textures on both units with unit 1 active, a framebuffer, blend factors that differ for colour
// and alpha, an attribute pointer with an offset, viewport and clear colour; with_program also
// makes a program current.
inline Foreign SetForeignState(bool with_program = false) {
  Foreign s;
  glGenTextures(2, s.tex);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, s.tex[0]);
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, s.tex[1]);
  glGenFramebuffers(1, &s.fbo);
  glBindFramebuffer(GL_FRAMEBUFFER, s.fbo);
  glEnable(GL_BLEND);
  glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ZERO);
  glGenBuffers(1, &s.buf);
  glBindBuffer(GL_ARRAY_BUFFER, s.buf);
  glEnableVertexAttribArray(1);
  glVertexAttribPointer(1, 3, GL_UNSIGNED_BYTE, GL_TRUE, 12, reinterpret_cast<const void*>(uintptr_t{4}));
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  glViewport(3, 4, 50, 60);
  glClearColor(0.1f, 0.2f, 0.3f, 0.4f);
  if (with_program) {
    s.prog = ForeignProgram();
    glUseProgram(s.prog);
  }
  return s;
}

// What the tests compare.
struct Seen {
  GLint tex0, tex1, active, fbo, blend, src_rgb, dst_rgb, src_a, dst_a, attr_enabled, attr_size, attr_type,
      attr_norm, attr_stride, attr_buf, array_buf, prog;
  void* attr_ptr;
  GLint viewport[4];
  GLfloat clear[4];
  GLint unpack = 0, pack = 0;
  bool operator==(const Seen&) const = default;
};

inline Seen Read(bool es3) {
  Seen s{};
  GLint active = 0;
  glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
  glActiveTexture(GL_TEXTURE0);
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &s.tex0);
  glActiveTexture(GL_TEXTURE1);
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &s.tex1);
  glActiveTexture(static_cast<GLenum>(active));
  s.active = active;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &s.fbo);
  s.blend = glIsEnabled(GL_BLEND);
  glGetIntegerv(GL_BLEND_SRC_RGB, &s.src_rgb);
  glGetIntegerv(GL_BLEND_DST_RGB, &s.dst_rgb);
  glGetIntegerv(GL_BLEND_SRC_ALPHA, &s.src_a);
  glGetIntegerv(GL_BLEND_DST_ALPHA, &s.dst_a);
  glGetVertexAttribiv(1, GL_VERTEX_ATTRIB_ARRAY_ENABLED, &s.attr_enabled);
  glGetVertexAttribiv(1, GL_VERTEX_ATTRIB_ARRAY_SIZE, &s.attr_size);
  glGetVertexAttribiv(1, GL_VERTEX_ATTRIB_ARRAY_TYPE, &s.attr_type);
  glGetVertexAttribiv(1, GL_VERTEX_ATTRIB_ARRAY_NORMALIZED, &s.attr_norm);
  glGetVertexAttribiv(1, GL_VERTEX_ATTRIB_ARRAY_STRIDE, &s.attr_stride);
  glGetVertexAttribiv(1, GL_VERTEX_ATTRIB_ARRAY_BUFFER_BINDING, &s.attr_buf);
  glGetVertexAttribPointerv(1, GL_VERTEX_ATTRIB_ARRAY_POINTER, &s.attr_ptr);
  glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &s.array_buf);
  glGetIntegerv(GL_CURRENT_PROGRAM, &s.prog);
  glGetIntegerv(GL_VIEWPORT, s.viewport);
  glGetFloatv(GL_COLOR_CLEAR_VALUE, s.clear);
  if (es3) {
    glGetIntegerv(GL_UNPACK_ROW_LENGTH, &s.unpack);
    glGetIntegerv(GL_PACK_ROW_LENGTH, &s.pack);
  }
  return s;
}

}  // namespace teglo::gpu::opengl
