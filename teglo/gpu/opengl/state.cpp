/*
 * Setters of the GL context mirror: each compares the wanted value with its mirror entry, calls GL
 * only on a difference, and records the new value. Fixed-capacity arrays are reached only through
 * Index, which stops the process on an out-of-range index. The Delete methods call GL first, then
 * reset every entry naming the object to its default value. BindTexture and VertexAttribPointer
 * route through ActiveTexture and BindBuffer, so those companion entries stay in step with what GL
 * last saw.
 */
#include "teglo/gpu/opengl/state.h"

#include <fmt/format.h>

#include "teglo/base/fatal.h"

namespace teglo::gpu::opengl {
namespace {

// index within [0, n), or a fatal stop: the mirror has fixed capacities.
size_t Index(int index, int n, const char* what) {
  // Checking the int before the cast keeps a negative index from turning into a huge size_t. For
  // example, unit 2 with kTexUnits = 2 stops the process.
  if (index < 0 || index >= n) Fatal(fmt::format("opengl: {} index {} beyond the state mirror", what, index));
  return static_cast<size_t>(index);
}

}  // namespace

void GlState::ActiveTexture(gl::Functions& f, gl::Enum unit) {
  if (tex_units.active == unit) return;
  f.ActiveTexture(unit);
  tex_units.active = unit;
}

void GlState::BindTexture(gl::Functions& f, int unit, gl::Texture t) {
  size_t i = Index(unit, kTexUnits, "texture unit");
  // This runs before the skip check because glBindTexture acts on the active unit. Unit 1 is
  // therefore left active afterwards, even when its binding already matched.
  ActiveTexture(f, GL_TEXTURE0 + static_cast<gl::Enum>(unit));
  if (tex_units.binds[i] == t) return;
  f.BindTexture(GL_TEXTURE_2D, t);
  tex_units.binds[i] = t;
}

void GlState::BindVertexArray(gl::Functions& f, gl::VertexArray a) {
  if (vert_array == a) return;
  f.BindVertexArray(a);
  vert_array = a;
}

void GlState::UseProgram(gl::Functions& f, gl::Program p) {
  if (prog == p) return;
  f.UseProgram(p);
  prog = p;
}

void GlState::BindFramebuffer(gl::Functions& f, gl::Enum target, gl::Framebuffer fbo) {
  switch (target) {
    case GL_READ_FRAMEBUFFER:
      if (read_fbo == fbo) return;
      read_fbo = fbo;
      break;
    case GL_DRAW_FRAMEBUFFER:
      if (draw_fbo == fbo) return;
      draw_fbo = fbo;
      break;
    case GL_FRAMEBUFFER:
      // The combined target is skipped only when both entries match. With draw = A and read = B,
      // binding A still calls GL and sets both to A.
      if (draw_fbo == fbo && read_fbo == fbo) return;
      draw_fbo = fbo;
      read_fbo = fbo;
      break;
    default:
      Fatal("unknown target");
  }
  // Only the break paths reach this call, each after its mirror entry has been updated.
  f.BindFramebuffer(target, fbo);
}

void GlState::BindBuffer(gl::Functions& f, gl::Enum target, gl::Buffer buf) {
  gl::Buffer* entry = nullptr;
  switch (target) {
    case GL_ARRAY_BUFFER:
      entry = &array_buf;
      break;
    case GL_ELEMENT_ARRAY_BUFFER:
      entry = &elem_buf;
      break;
    case GL_UNIFORM_BUFFER:
      entry = &uni_buf;
      break;
    case GL_SHADER_STORAGE_BUFFER:
      entry = &store_buf;
      break;
    default:
      Fatal("unknown buffer target");
  }
  // Every case that does not stop the process has pointed entry at a field by now.
  if (*entry == buf) return;
  *entry = buf;
  f.BindBuffer(target, buf);
}

void GlState::BindBufferBase(gl::Functions& f, gl::Enum target, int index, gl::Buffer buf) {
  gl::Buffer* generic = nullptr;
  gl::Buffer* indexed = nullptr;
  switch (target) {
    case GL_UNIFORM_BUFFER:
      generic = &uni_buf;
      indexed = &uni_bufs[Index(index, kUniformBindings, "uniform buffer")];
      break;
    case GL_SHADER_STORAGE_BUFFER:
      generic = &store_buf;
      indexed = &store_bufs[Index(index, kStorageBindings, "storage buffer")];
      break;
    default:
      Fatal("unknown buffer target");
  }
  // The indexed bind also replaces the generic binding, so both entries must match to skip. If
  // uniform index 1 holds X but the generic binding holds Y, binding X at index 1 still calls GL.
  if (*generic == buf && *indexed == buf) return;
  *generic = buf;
  *indexed = buf;
  f.BindBufferBase(target, index, buf);
}

void GlState::PixelStorei(gl::Functions& f, gl::Enum pname, int val) {
  int* entry = nullptr;
  switch (pname) {
    case GL_UNPACK_ROW_LENGTH:
      entry = &unpack_row_length;
      break;
    case GL_PACK_ROW_LENGTH:
      entry = &pack_row_length;
      break;
    default:
      Fatal("unsupported PixelStorei pname");
  }
  if (*entry == val) return;
  *entry = val;
  f.PixelStorei(pname, val);
}

void GlState::SetClearColor(gl::Functions& f, float r, float g, float b, float a) {
  // Float equality treats 0 and −0 as equal, so a change between them alone is skipped.
  if (clear_color[0] == r && clear_color[1] == g && clear_color[2] == b && clear_color[3] == a) return;
  f.ClearColor(r, g, b, a);
  clear_color = {r, g, b, a};
}

void GlState::SetViewport(gl::Functions& f, int x, int y, int width, int height) {
  std::array<int, 4> want = {x, y, width, height};
  if (viewport == want) return;
  f.Viewport(x, y, width, height);
  viewport = want;
}

void GlState::SetBlendFuncSeparate(gl::Functions& f, gl::Enum src_rgb, gl::Enum dst_rgb, gl::Enum src_a,
                                   gl::Enum dst_a) {
  if (blend.src_rgb == src_rgb && blend.dst_rgb == dst_rgb && blend.src_a == src_a && blend.dst_a == dst_a) {
    return;
  }
  blend.src_rgb = src_rgb;
  blend.dst_rgb = dst_rgb;
  blend.src_a = src_a;
  blend.dst_a = dst_a;
  f.BlendFuncSeparate(src_rgb, dst_rgb, src_a, dst_a);
}

void GlState::Set(gl::Functions& f, gl::Enum cap, bool enable) {
  bool* entry = nullptr;
  switch (cap) {
    case GL_BLEND:
      entry = &blend.enable;
      break;
    case gl::FRAMEBUFFER_SRGB:
      entry = &srgb;
      break;
    default:
      Fatal("unknown enable");
  }
  if (*entry == enable) return;
  *entry = enable;
  // The mirror already holds the new value, so the GL call only has to carry it across.
  if (enable) {
    f.Enable(cap);
  } else {
    f.Disable(cap);
  }
}

void GlState::SetVertexAttribArray(gl::Functions& f, int index, bool enabled) {
  VertAttrib& a = vert_attribs[Index(index, kAttribs, "vertex attribute")];
  if (a.enabled == enabled) return;
  // The cast happens after Index has confirmed 0 <= index < kAttribs.
  auto attrib = static_cast<gl::Attrib>(index);
  if (enabled) {
    f.EnableVertexAttribArray(attrib);
  } else {
    f.DisableVertexAttribArray(attrib);
  }
  a.enabled = enabled;
}

void GlState::VertexAttribPointer(gl::Functions& f, gl::Buffer buf, int index, int size, gl::Enum typ,
                                  bool normalized, int stride, uintptr_t offset) {
  VertAttrib& a = vert_attribs[Index(index, kAttribs, "vertex attribute")];
  // GL takes the attribute's buffer from the current GL_ARRAY_BUFFER binding, so buf must be bound
  // before the pointer call at the end. BindBuffer skips that bind when buf is already bound.
  BindBuffer(f, GL_ARRAY_BUFFER, buf);
  a.obj = buf;
  a.size = size;
  a.typ = typ;
  a.normalized = normalized;
  a.stride = stride;
  a.offset = offset;
  f.VertexAttribPointer(static_cast<gl::Attrib>(index), size, typ, normalized, stride, offset);
}

void GlState::DeleteFramebuffer(gl::Functions& f, gl::Framebuffer fbo) {
  f.DeleteFramebuffer(fbo);
  // The reset value is gl::Framebuffer{}, so a later bind of a reused name is not mistaken for a
  // match.
  if (draw_fbo == fbo) draw_fbo = {};
  if (read_fbo == fbo) read_fbo = {};
}

void GlState::DeleteBuffer(gl::Functions& f, gl::Buffer b) {
  f.DeleteBuffer(b);
  // Both the generic targets and every indexed slot can hold b, and each is cleared independently.
  for (gl::Buffer* entry : {&array_buf, &elem_buf, &uni_buf, &store_buf}) {
    if (*entry == b) *entry = {};
  }
  for (gl::Buffer& entry : store_bufs) {
    if (entry == b) entry = {};
  }
  for (gl::Buffer& entry : uni_bufs) {
    if (entry == b) entry = {};
  }
}

void GlState::DeleteProgram(gl::Functions& f, gl::Program p) {
  f.DeleteProgram(p);
  if (prog == p) prog = {};
}

void GlState::DeleteVertexArray(gl::Functions& f, gl::VertexArray a) {
  f.DeleteVertexArray(a);
  if (vert_array == a) vert_array = {};
}

void GlState::DeleteTexture(gl::Functions& f, gl::Texture t) {
  f.DeleteTexture(t);
  // Every unit holding t is cleared. The active unit is left unchanged.
  for (gl::Texture& entry : tex_units.binds) {
    if (entry == t) entry = {};
  }
}

}  // namespace teglo::gpu::opengl
