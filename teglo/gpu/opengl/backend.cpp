/*
 * The OpenGL back end behind the driver interface: it makes textures, buffers and timer queries on
 * one set of GL functions. Every binding or state change goes through glstate_, a record of the
 * context's state that the backend and its textures and buffers share. For an unshared context
 * that record is read once in the constructor. QueryState snapshots the live context and
 * RestoreState drives the record back to a given snapshot. Textures and buffers keep a pointer to
 * their backend and reach GL only through its funcs_ and glstate_. Creation calls first drain one
 * pending GL error so that the error checked afterwards belongs to that call.
 */
#include "teglo/gpu/opengl/backend.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "teglo/base/fatal.h"
#include "teglo/gpu/opengl/srgb.h"

namespace teglo::gpu::opengl {
namespace {

using driver::BufferBinding;
using driver::HasAny;

// Maps a driver filter to its GL enum one to one.
gl::Enum ToTexFilter(driver::TextureFilter f) {
  switch (f) {
    case driver::TextureFilter::kNearest:
      return GL_NEAREST;
    case driver::TextureFilter::kLinear:
      return GL_LINEAR;
    case driver::TextureFilter::kLinearMipmapLinear:
      return GL_LINEAR_MIPMAP_LINEAR;
  }
  // Reached only for a value outside the three enumerators, such as one cast from an integer.
  Fatal("unsupported texture filter");
}

// The bytes a w × h block of 4-byte pixels spans with rows stride bytes apart (0: packed): at
// least w × h × 4, and every row at its stride. -1 for a stride that is negative or not a
// multiple of 4, which GL's row length (in pixels) cannot express.
int64_t BlockBytes(int64_t w, int64_t h, int64_t stride) {
  if (stride < 0 || stride % 4 != 0) return -1;
  int64_t packed = w * h * 4;
  if (stride == 0 || h == 0) return packed;
  // Example: w=3, h=2, stride=16 gives max(24, 16+12)=28 bytes; stride=8 (shorter than a 12-byte
  // row) gives max(24, 8+12)=24.
  return std::max(packed, (h - 1) * stride + w * 4);
}

// GL's row length for rows stride bytes apart: 0 (packed) when that is the block's width.
int RowLength(int stride, int w) { return stride / 4 == w ? 0 : stride / 4; }

}  // namespace

// Picks one bind target by priority: indices, then vertices, uniforms, storage. A buffer flagged
// for both indices and vertices therefore binds as an element array. A value with none of these
// flags is fatal.
gl::Enum FirstBufferType(BufferBinding typ) {
  if (HasAny(typ, BufferBinding::kIndices)) return GL_ELEMENT_ARRAY_BUFFER;
  if (HasAny(typ, BufferBinding::kVertices)) return GL_ARRAY_BUFFER;
  if (HasAny(typ, BufferBinding::kUniforms)) return GL_UNIFORM_BUFFER;
  if (HasAny(typ, BufferBinding::kShaderStorageRead | BufferBinding::kShaderStorageWrite)) {
    return GL_SHADER_STORAGE_BUFFER;
  }
  Fatal("unsupported buffer type");
}

// Reads one error flag from glGetError: success on GL_NO_ERROR, otherwise a failure naming the
// code in hex.
Status GlErr(gl::Functions& f) {
  gl::Enum err = f.GetError();
  if (err == GL_NO_ERROR) return {};
  return Fail(fmt::format("glGetError: {:#x}", err));
}

// Back-end.

Backend::Backend(std::unique_ptr<gl::Functions> funcs, gl::Version version, bool shared,
                 TextureTriple float_triple, TextureTriple alpha_triple, TextureTriple srgba_triple)
    : funcs_(std::move(funcs)),
      shared_ctx_(shared),
      glver_(version),
      gles_(version.gles),
      float_triple_(float_triple),
      alpha_triple_(alpha_triple),
      srgba_triple_(srgba_triple) {
  // An unshared context is read once and trusted afterwards.
  if (!shared_ctx_) glstate_ = QueryState();
}

// Entries this context's version cannot hold are not queried and keep GlState's defaults. Storage
// buffers are read only from version 3.1, and the sRGB switch only on desktop GL.
GlState Backend::QueryState() {
  gl::Functions& f = *funcs_;
  // True for every desktop version and for OpenGL ES 3 and later.
  bool es3_or_desktop = !gles_ || glver_.major >= 3;
  GlState s;
  s.prog = {f.GetBinding(GL_CURRENT_PROGRAM).v};
  s.array_buf = {f.GetBinding(GL_ARRAY_BUFFER_BINDING).v};
  s.elem_buf = {f.GetBinding(GL_ELEMENT_ARRAY_BUFFER_BINDING).v};
  s.draw_fbo = {f.GetBinding(GL_FRAMEBUFFER_BINDING).v};
  // OpenGL ES 2 has one framebuffer binding for drawing and reading: the read entry names it too,
  // so that restoring never sends GL_READ_FRAMEBUFFER, which that version does not know.
  if (!es3_or_desktop) s.read_fbo = s.draw_fbo;
  s.clear_color = f.GetFloat4(GL_COLOR_CLEAR_VALUE);
  s.viewport = f.GetInteger4(GL_VIEWPORT);
  if (es3_or_desktop) {
    s.unpack_row_length = f.GetInteger(GL_UNPACK_ROW_LENGTH);
    s.pack_row_length = f.GetInteger(GL_PACK_ROW_LENGTH);
  }
  s.blend.enable = f.IsEnabled(GL_BLEND);
  s.blend.src_rgb = static_cast<gl::Enum>(f.GetInteger(GL_BLEND_SRC_RGB));
  s.blend.dst_rgb = static_cast<gl::Enum>(f.GetInteger(GL_BLEND_DST_RGB));
  s.blend.src_a = static_cast<gl::Enum>(f.GetInteger(GL_BLEND_SRC_ALPHA));
  s.blend.dst_a = static_cast<gl::Enum>(f.GetInteger(GL_BLEND_DST_ALPHA));
  s.tex_units.active = static_cast<gl::Enum>(f.GetInteger(GL_ACTIVE_TEXTURE));
  if (!gles_) s.srgb = f.IsEnabled(gl::FRAMEBUFFER_SRGB);
  if (es3_or_desktop) {
    s.vert_array = {f.GetBinding(GL_VERTEX_ARRAY_BINDING).v};
    s.read_fbo = {f.GetBinding(GL_READ_FRAMEBUFFER_BINDING).v};
    s.uni_buf = {f.GetBinding(GL_UNIFORM_BUFFER_BINDING).v};
    for (int i = 0; i < GlState::kUniformBindings; ++i) {
      s.uni_bufs[static_cast<size_t>(i)] = {f.GetBindingi(GL_UNIFORM_BUFFER_BINDING, i).v};
    }
  }
  // Version 3.0 gives false, 3.1 and 4.x give true; desktop 3.0 skips storage buffers as well.
  if (glver_.major > 3 || (glver_.major == 3 && glver_.minor > 0)) {
    s.store_buf = {f.GetBinding(GL_SHADER_STORAGE_BUFFER_BINDING).v};
    for (int i = 0; i < GlState::kStorageBindings; ++i) {
      s.store_bufs[static_cast<size_t>(i)] = {f.GetBindingi(GL_SHADER_STORAGE_BUFFER_BINDING, i).v};
    }
  }
  // Each unit's binding is read with the unit active; the active unit is put back afterwards.
  gl::Enum active = s.tex_units.active;
  for (int i = 0; i < GlState::kTexUnits; ++i) {
    s.ActiveTexture(f, GL_TEXTURE0 + static_cast<gl::Enum>(i));
    s.tex_units.binds[static_cast<size_t>(i)] = {f.GetBinding(GL_TEXTURE_BINDING_2D).v};
  }
  s.ActiveTexture(f, active);
  // Each attribute's switch, buffer, format, stride and offset are kept, so that RestoreState can
  // point it back exactly.
  for (int i = 0; i < GlState::kAttribs; ++i) {
    VertAttrib& a = s.vert_attribs[static_cast<size_t>(i)];
    a.enabled = f.GetVertexAttrib(i, GL_VERTEX_ATTRIB_ARRAY_ENABLED) != 0;
    a.obj = {f.GetVertexAttribBinding(i, GL_VERTEX_ATTRIB_ARRAY_BUFFER_BINDING).v};
    a.size = f.GetVertexAttrib(i, GL_VERTEX_ATTRIB_ARRAY_SIZE);
    a.typ = static_cast<gl::Enum>(f.GetVertexAttrib(i, GL_VERTEX_ATTRIB_ARRAY_TYPE));
    a.normalized = f.GetVertexAttrib(i, GL_VERTEX_ATTRIB_ARRAY_NORMALIZED) != 0;
    a.stride = f.GetVertexAttrib(i, GL_VERTEX_ATTRIB_ARRAY_STRIDE);
    a.offset = f.GetVertexAttribPointer(i, GL_VERTEX_ATTRIB_ARRAY_POINTER);
  }
  return s;
}

// Each setter is called on the record m with dst's values, so m ends equal to dst for every entry
// restored here.
void Backend::RestoreState(const GlState& dst) {
  gl::Functions& f = *funcs_;
  GlState& m = glstate_;
  for (int i = 0; i < GlState::kTexUnits; ++i)
    m.BindTexture(f, i, dst.tex_units.binds[static_cast<size_t>(i)]);
  // The active unit is set after all per-unit binds, so it ends as dst's whatever those binds
  // changed.
  m.ActiveTexture(f, dst.tex_units.active);
  m.BindFramebuffer(f, GL_FRAMEBUFFER, dst.draw_fbo);
  m.BindFramebuffer(f, GL_READ_FRAMEBUFFER, dst.read_fbo);
  m.Set(f, GL_BLEND, dst.blend.enable);
  m.SetBlendFuncSeparate(f, dst.blend.src_rgb, dst.blend.dst_rgb, dst.blend.src_a, dst.blend.dst_a);
  m.Set(f, gl::FRAMEBUFFER_SRGB, dst.srgb);
  // The element-array binding belongs to the bound vertex array object, so the array is restored
  // first and the element buffer then lands in dst's array.
  m.BindVertexArray(f, dst.vert_array);
  m.UseProgram(f, dst.prog);
  m.BindBuffer(f, GL_ELEMENT_ARRAY_BUFFER, dst.elem_buf);
  for (int i = 0; i < GlState::kUniformBindings; ++i) {
    // Indexed binding also moves the generic binding of the same target, so the generic uniform
    // binding is restored after the indexed ones.
    m.BindBufferBase(f, GL_UNIFORM_BUFFER, i, dst.uni_bufs[static_cast<size_t>(i)]);
  }
  m.BindBuffer(f, GL_UNIFORM_BUFFER, dst.uni_buf);
  for (int i = 0; i < GlState::kStorageBindings; ++i) {
    // Same order as for uniforms: indexed storage bindings first, then the generic one.
    m.BindBufferBase(f, GL_SHADER_STORAGE_BUFFER, i, dst.store_bufs[static_cast<size_t>(i)]);
  }
  m.BindBuffer(f, GL_SHADER_STORAGE_BUFFER, dst.store_buf);
  m.SetClearColor(f, dst.clear_color[0], dst.clear_color[1], dst.clear_color[2], dst.clear_color[3]);
  for (int i = 0; i < GlState::kAttribs; ++i) {
    const VertAttrib& a = dst.vert_attribs[static_cast<size_t>(i)];
    m.SetVertexAttribArray(f, i, a.enabled);
    m.VertexAttribPointer(f, a.obj, i, a.size, a.typ, a.normalized, a.stride, a.offset);
  }
  // The attribute pointers moved the array-buffer binding.
  m.BindBuffer(f, GL_ARRAY_BUFFER, dst.array_buf);
  m.SetViewport(f, dst.viewport[0], dst.viewport[1], dst.viewport[2], dst.viewport[3]);
  m.PixelStorei(f, GL_UNPACK_ROW_LENGTH, dst.unpack_row_length);
  m.PixelStorei(f, GL_PACK_ROW_LENGTH, dst.pack_row_length);
}

// Textures.

Result<std::unique_ptr<driver::Texture>> Backend::NewTexture(driver::TextureFormat format, int width,
                                                             int height, driver::TextureFilter min_filter,
                                                             driver::TextureFilter mag_filter,
                                                             BufferBinding binding) {
  gl::Functions& f = *funcs_;
  (void)GlErr(f);  // a pending error is not this texture's
  // On every failure path below the texture is released before returning, deleting its GL object
  // at once.
  std::unique_ptr<Texture> tex(new Texture(*this));
  tex->obj = f.CreateTexture();
  tex->width = width;
  tex->height = height;
  tex->bindings = binding;
  // The sRGB and float triples were chosen when the backend was made; RGBA8 is fixed.
  switch (format) {
    case driver::TextureFormat::kSRGBA:
      tex->triple = srgba_triple_;
      break;
    case driver::TextureFormat::kFloat:
      tex->triple = float_triple_;
      break;
    case driver::TextureFormat::kRGBA8:
      tex->triple = {GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE};
      break;
    default:
      tex->Release();
      return Fail("unsupported texture format");
  }
  // Binding on unit 0 makes the parameter and storage calls below apply to this texture.
  glstate_.BindTexture(f, 0, tex->obj);
  gl::Enum min = ToTexFilter(min_filter);
  gl::Enum mag = ToTexFilter(mag_filter);
  // OpenGL ES 2 has no immutable storage to hold a mip chain: such a texture has one level.
  tex->mipmap = min_filter == driver::TextureFilter::kLinearMipmapLinear && !(gles_ && glver_.major < 3);
  // A single-level texture with a mipmapped minifying filter is incomplete and samples black.
  if (min == GL_LINEAR_MIPMAP_LINEAR && !tex->mipmap) min = GL_LINEAR;
  f.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, static_cast<int>(mag));
  f.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, static_cast<int>(min));
  f.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  f.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  if (tex->mipmap) {
    // The full chain down to 1×1: a 48×20 texture has bit_width(48)=6 levels (48, 24, 12, 6, 3,
    // 1). The 0 keeps negative sizes from wrapping when cast to unsigned.
    int levels = std::bit_width(static_cast<unsigned>(std::max({width, height, 0})));
    // Immutable storage for every level, with contents undefined until Upload.
    f.TexStorage2D(GL_TEXTURE_2D, levels, tex->triple.internal_format, width, height);
  } else {
    // One level, allocated with no data.
    f.TexImage2D(GL_TEXTURE_2D, 0, tex->triple.internal_format, width, height, tex->triple.format,
                 tex->triple.typ);
  }
  // An empty Status means failure here; the texture is deleted and the GL error is returned.
  if (auto err = GlErr(f); !err) {
    tex->Release();
    return std::unexpected(std::move(err).error());
  }
  return tex;
}

// Wraps a framebuffer made elsewhere: no texture object of its own, and has_fbo makes EnsureFBO
// hand back this framebuffer.
std::unique_ptr<Texture> Backend::NewForeignTexture(gl::Framebuffer fbo, int width, int height) {
  std::unique_ptr<Texture> tex(new Texture(*this));
  tex->fbo = fbo;
  tex->has_fbo = true;
  tex->width = width;
  tex->height = height;
  tex->foreign = true;
  return tex;
}

// A foreign texture is never deleted here, so the wrapped framebuffer outlives it.
Texture::~Texture() {
  if (!foreign && !released_) Release();
}

// Deletes the framebuffer and then the texture; a second call does nothing.
void Texture::Release() {
  if (foreign) Fatal("texture not created by NewTexture");
  if (released_) return;
  released_ = true;
  gl::Functions& f = *backend_->funcs_;
  if (has_fbo) backend_->glstate_.DeleteFramebuffer(f, fbo);
  has_fbo = false;
  if (obj.Valid()) backend_->glstate_.DeleteTexture(f, obj);
  obj = {};
}

// Creates the framebuffer once, with the texture as colour attachment 0, and leaves the draw
// binding as it was. Every failure deletes the new framebuffer, puts the old binding back and
// stops the program.
gl::Framebuffer Texture::EnsureFBO() {
  if (has_fbo) return fbo;
  gl::Functions& f = *backend_->funcs_;
  GlState& m = backend_->glstate_;
  gl::Framebuffer prev = m.draw_fbo;
  (void)GlErr(f);
  gl::Framebuffer fb = f.CreateFramebuffer();
  m.BindFramebuffer(f, GL_FRAMEBUFFER, fb);
  if (auto err = GlErr(f); !err) {
    m.DeleteFramebuffer(f, fb);
    m.BindFramebuffer(f, GL_FRAMEBUFFER, prev);
    Fatal(err.error().Text());
  }
  f.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, obj, 0);
  gl::Enum status = f.CheckFramebufferStatus(GL_FRAMEBUFFER);
  if (status != GL_FRAMEBUFFER_COMPLETE) {
    m.DeleteFramebuffer(f, fb);
    gl::Enum err = f.GetError();
    m.BindFramebuffer(f, GL_FRAMEBUFFER, prev);
    Fatal(fmt::format("incomplete framebuffer, status = {:#x}, err = {}", status, err));
  }
  fbo = fb;
  has_fbo = true;
  m.BindFramebuffer(f, GL_FRAMEBUFFER, prev);
  return fbo;
}

// The stride is checked against the block first, so GL never reads past pixels.
void Texture::Upload(image::Point offset, image::Point size, std::span<const uint8_t> pixels, int stride) {
  int64_t need = BlockBytes(size.X, size.Y, stride);
  if (need < 0) Fatal(fmt::format("texture upload stride {} is not a multiple of 4", stride));
  if (static_cast<int64_t>(pixels.size()) < need) {
    Fatal(fmt::format("size {} larger than data {}", need, pixels.size()));
  }
  gl::Functions& f = *backend_->funcs_;
  GlState& m = backend_->glstate_;
  auto w = static_cast<int>(size.X), h = static_cast<int>(size.Y);
  m.BindTexture(f, 0, obj);
  // Example: a 10-pixel-wide block with stride 48 gives row length 12; stride 40 gives 0, packed.
  int row_length = RowLength(stride, w);
  auto x = static_cast<int>(offset.X), y = static_cast<int>(offset.Y);
  // For a major version of 2 or lower, a padded block is sent one row at a time.
  if (row_length != 0 && backend_->glver_.major <= 2) {
    // No unpack row length before OpenGL ES 3: one row at a time, each from its stride.
    for (int r = 0; r < h; ++r) {
      // Row r starts r × stride bytes in and is w × 4 bytes long.
      f.TexSubImage2D(
          GL_TEXTURE_2D, 0, x, y + r, w, 1, triple.format, triple.typ,
          pixels.subspan(static_cast<size_t>(r) * static_cast<size_t>(stride), static_cast<size_t>(w) * 4));
    }
  } else {
    // Set on every upload, 0 included, so that an earlier padded upload's row length cannot apply
    // to a packed one.
    m.PixelStorei(f, GL_UNPACK_ROW_LENGTH, row_length);
    f.TexSubImage2D(GL_TEXTURE_2D, 0, x, y, w, h, triple.format, triple.typ, pixels);
  }
  // The mip levels are rebuilt from level 0 after each upload.
  if (mipmap) f.GenerateMipmap(GL_TEXTURE_2D);
}

// The texture's framebuffer (or the wrapped one) stays bound on return. The size check comes after
// binding but before any read.
Status Texture::ReadPixels(image::Rectangle src, std::span<uint8_t> pixels, int stride) {
  gl::Functions& f = *backend_->funcs_;
  GlState& m = backend_->glstate_;
  (void)GlErr(f);
  m.BindFramebuffer(f, GL_FRAMEBUFFER, EnsureFBO());
  auto w = static_cast<int>(src.Dx()), h = static_cast<int>(src.Dy());
  int64_t need = BlockBytes(w, h, stride);
  if (need < 0 || static_cast<int64_t>(pixels.size()) < need) return Fail("unexpected RGBA size");
  int row_length = RowLength(stride, w);
  auto x = static_cast<int>(src.Min.X), y = static_cast<int>(src.Min.Y);
  if (row_length != 0 && backend_->glver_.major <= 2) {
    // No pack row length before OpenGL ES 3: read packed, then place each row at its stride.
    std::vector<uint8_t> packed(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
    f.ReadPixels(x, y, w, h, GL_RGBA, GL_UNSIGNED_BYTE, packed);
    auto row = static_cast<size_t>(w) * 4;
    for (size_t r = 0; r < static_cast<size_t>(h); ++r) {
      std::memcpy(pixels.data() + r * static_cast<size_t>(stride), packed.data() + r * row, row);
    }
  } else {
    m.PixelStorei(f, GL_PACK_ROW_LENGTH, row_length);
    f.ReadPixels(x, y, w, h, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
  }
  return GlErr(f);
}

// Binds the texture's GL object on the given unit through the state record.
void Backend::BindTexture(int unit, driver::Texture& tex) {
  glstate_.BindTexture(*funcs_, unit, driver::Own<Texture>(tex, "opengl: texture").obj);
}

// Copies src_rect of src's framebuffer into level 0 of dst at dst_origin. Unit 0's binding is put
// back afterwards; the framebuffer binding stays on src.
void Backend::CopyTexture(driver::Texture& dst, image::Point dst_origin, driver::Texture& src,
                          image::Rectangle src_rect) {
  gl::Functions& f = *funcs_;
  auto& d = driver::Own<Texture>(dst, "opengl: texture");
  auto& s = driver::Own<Texture>(src, "opengl: texture");
  gl::Texture prev = glstate_.tex_units.binds[0];
  glstate_.BindTexture(f, 0, d.obj);
  glstate_.BindFramebuffer(f, GL_FRAMEBUFFER, s.EnsureFBO());
  f.CopyTexSubImage2D(GL_TEXTURE_2D, 0, static_cast<int>(dst_origin.X), static_cast<int>(dst_origin.Y),
                      static_cast<int>(src_rect.Min.X), static_cast<int>(src_rect.Min.Y),
                      static_cast<int>(src_rect.Dx()), static_cast<int>(src_rect.Dy()));
  glstate_.BindTexture(f, 0, prev);
}

// Buffers.

Result<std::unique_ptr<driver::Buffer>> Backend::NewBuffer(BufferBinding typ, int size) {
  gl::Functions& f = *funcs_;
  (void)GlErr(f);
  std::unique_ptr<Buffer> buf(new Buffer(*this));
  buf->typ = typ;
  buf->size = size;
  // A uniform buffer is kept in main memory only; a negative size gives an empty copy.
  if (HasAny(typ, BufferBinding::kUniforms)) {
    // A uniform flag combined with any other flag fails.
    if (typ != BufferBinding::kUniforms) return Fail("uniforms buffers cannot be bound as anything else");
    // Uniforms are set one by one from main memory: no GL buffer at all.
    buf->data.assign(static_cast<size_t>(std::max(size, 0)), 0);
    return buf;
  }
  buf->obj = f.CreateBuffer();
  buf->has_buffer = true;
  if (auto err = GlErr(f); !err) {
    buf->Release();
    return std::unexpected(std::move(err).error());
  }
  gl::Enum target = FirstBufferType(typ);
  glstate_.BindBuffer(f, target, buf->obj);
  // Allocates size bytes with undefined contents and dynamic usage, bound at the buffer's first
  // target.
  f.BufferData(target, size, GL_DYNAMIC_DRAW, {});
  return buf;
}

// The data is stored once with static usage; a later Upload stops the program.
Result<std::unique_ptr<driver::Buffer>> Backend::NewImmutableBuffer(BufferBinding typ,
                                                                    std::span<const uint8_t> data) {
  gl::Functions& f = *funcs_;
  (void)GlErr(f);
  std::unique_ptr<Buffer> buf(new Buffer(*this));
  buf->obj = f.CreateBuffer();
  buf->typ = typ;
  buf->size = static_cast<int>(data.size());
  buf->has_buffer = true;
  gl::Enum target = FirstBufferType(typ);
  glstate_.BindBuffer(f, target, buf->obj);
  f.BufferData(target, buf->size, GL_STATIC_DRAW, data);
  buf->immutable = true;
  if (auto err = GlErr(f); !err) {
    buf->Release();
    return std::unexpected(std::move(err).error());
  }
  return buf;
}

// Releasing is idempotent, so an explicit Release before destruction is harmless.
Buffer::~Buffer() { Release(); }

// Memory-only buffers never had a GL buffer and return at once.
void Buffer::Release() {
  if (!has_buffer) return;
  backend_->glstate_.DeleteBuffer(*backend_->funcs_, obj);
  has_buffer = false;
}

// Example with size 256: 256 bytes replace the whole store; 100 bytes overwrite bytes 0 to 99 and
// keep the rest.
void Buffer::Upload(std::span<const uint8_t> src) {
  if (immutable) Fatal("immutable buffer");
  if (src.size() > static_cast<size_t>(size)) Fatal("buffer size overflow");
  // The main-memory copy, when there is one (memcpy takes no null pointer, even for no bytes).
  if (size_t n = std::min(src.size(), data.size()); n > 0) std::memcpy(data.data(), src.data(), n);
  if (!has_buffer) return;
  gl::Functions& f = *backend_->funcs_;
  gl::Enum target = FirstBufferType(typ);
  backend_->glstate_.BindBuffer(f, target, obj);
  if (src.size() == static_cast<size_t>(size)) {
    // The whole store anew: the driver may orphan the old one instead of waiting for it.
    f.BufferData(target, size, GL_DYNAMIC_DRAW, src);
  } else {
    f.BufferSubData(target, 0, src);
  }
}

// A memory-only buffer copies from its main-memory copy; a GL buffer is mapped for reading over
// the requested bytes.
Status Buffer::Download(std::span<uint8_t> out) {
  if (out.size() > static_cast<size_t>(size)) Fatal("buffer size overflow");
  if (!has_buffer) {
    if (size_t n = std::min(out.size(), data.size()); n > 0) std::memcpy(out.data(), data.data(), n);
    return {};
  }
  // A zero-length map range is a GL error, so nothing is mapped for an empty request.
  if (out.empty()) return {};
  gl::Functions& f = *backend_->funcs_;
  gl::Enum target = FirstBufferType(typ);
  backend_->glstate_.BindBuffer(f, target, obj);
  std::span<uint8_t> mapped = f.MapBufferRange(target, 0, static_cast<int>(out.size()), GL_MAP_READ_BIT);
  // An empty mapping means the map failed; the pending GL error code is reported.
  if (mapped.empty()) return Fail(fmt::format("MapBufferRange: error {:#x}", f.GetError()));
  std::memcpy(out.data(), mapped.data(), out.size());
  // UnmapBuffer returns false when the store's contents were lost while mapped.
  if (!f.UnmapBuffer(target)) return Fail(Error(kContentLost));
  return {};
}

// Timers.

std::unique_ptr<driver::Timer> Backend::NewTimer() {
  // One query object per timer, released with it.
  return std::unique_ptr<Timer>(new Timer(*funcs_, funcs_->CreateQuery()));
}

// A nonzero disjoint flag means timings since the last check cannot be trusted, so the answer is
// true only when it is zero.
bool Backend::IsTimeContinuous() { return funcs_->GetInteger(gl::GPU_DISJOINT_EXT) == 0; }

Timer::~Timer() { Release(); }

// Only one elapsed-time query can be active at once, so Begin and End bracket without nesting.
void Timer::Begin() { funcs_->BeginQuery(gl::TIME_ELAPSED_EXT, obj_); }

void Timer::End() { funcs_->EndQuery(gl::TIME_ELAPSED_EXT); }

// Does not wait: nullopt until the GPU has the result, then the elapsed nanoseconds.
std::optional<std::chrono::nanoseconds> Timer::Duration() {
  if (funcs_->GetQueryObjectuiv(obj_, GL_QUERY_RESULT_AVAILABLE) != GL_TRUE) return std::nullopt;
  return std::chrono::nanoseconds(funcs_->GetQueryObjectuiv(obj_, GL_QUERY_RESULT));
}

// Deletes the query once; later calls and the destructor do nothing.
void Timer::Release() {
  if (released_) return;
  released_ = true;
  funcs_->DeleteQuery(obj_);
}

}  // namespace teglo::gpu::opengl
