// The OpenGL device's shaders, pipelines, uniforms, draws and compute operations.
#include "teglo/gpu/opengl/pipeline.h"

#include <fmt/format.h>

#include <array>
#include <cstring>

#include "teglo/base/fatal.h"

namespace teglo::gpu::opengl {
namespace {

using driver::BufferBinding;
using driver::HasAny;

// A value outside the four mapped factors falls through the switch and stops the process.
gl::Enum ToGLBlendFactor(driver::BlendFactor f) {
  switch (f) {
    case driver::BlendFactor::kOne:
      return GL_ONE;
    case driver::BlendFactor::kOneMinusSrcAlpha:
      return GL_ONE_MINUS_SRC_ALPHA;
    case driver::BlendFactor::kZero:
      return GL_ZERO;
    case driver::BlendFactor::kDstColor:
      return GL_DST_COLOR;
  }
  Fatal("unsupported blend factor");
}

gl::Enum ToGLDrawMode(driver::Topology t) {
  switch (t) {
    case driver::Topology::kTriangleStrip:
      return GL_TRIANGLE_STRIP;
    case driver::Topology::kTriangles:
      return GL_TRIANGLES;
  }
  Fatal("unsupported draw mode");
}

// The shader text for the context: GLSL ES 1.00 on OpenGL ES, GLSL 1.50 on desktop GL, which this
// module does not carry.
Result<std::string_view> GlslFor(bool gles, const driver::ShaderSources& src) {
  // On ES the 1.00 text is returned without a check; only desktop contexts can fail, naming the
  // shader.
  if (gles) return src.glsl100es;
  if (src.glsl150.empty()) return Fail(fmt::format("opengl: shader {:?} has no GLSL 1.50 text", src.name));
  return src.glsl150;
}

// Compute entry points exist from OpenGL ES 3.1 on; calling a missing one would jump to null.
template <class P>
void NeedCompute(P slot) {
  // The raw function slot is tested, so the check happens before any call through it.
  if (slot == nullptr) Fatal("opengl: compute needs OpenGL ES 3.1");
}

}  // namespace

// Uniforms.

void Uniforms::Setup(gl::Functions& f, gl::Program p, const driver::UniformsReflection& r) {
  // Clearing first makes Setup repeatable on the same object; each entry pairs the linker's
  // location, invalid when the uniform was dropped, with the uniform's offset, type and size.
  locs.clear();
  locs.reserve(r.locations.size());
  for (const driver::UniformLocation& u : r.locations) {
    locs.push_back({f.GetUniformLocation(p, u.name), u.offset, u.type, u.size});
  }
  size = r.size;
}

void Uniforms::Update(gl::Functions& f, std::span<const uint8_t> data) const {
  // The whole-block check runs first, so a short buffer stops even when the linker dropped every
  // uniform.
  if (data.size() < static_cast<size_t>(size)) {
    Fatal(fmt::format("uniform buffer too small, got {} need {}", data.size(), size));
  }
  for (const UniformLocation& u : locs) {
    // Dropped uniforms are skipped before the type check, so an unsupported type stops only when
    // the uniform is live.
    if (!u.uniform.Valid()) continue;
    if (u.typ != driver::DataType::kFloat || u.size < 1 || u.size > 4) {
      Fatal("unsupported uniform data type or size");
    }
    // The block size is the span of the stage's own members, not where they end: a buffer that
    // passes it may still end before a member.
    size_t end = static_cast<size_t>(u.offset) + 4 * static_cast<size_t>(u.size);
    // For a vec3 at offset 8 the last byte is 8 + 4*3 = 20, so a 16-byte buffer stops here.
    if (u.offset < 0 || data.size() < end) {
      Fatal(fmt::format("uniform buffer too small, got {} need {}", data.size(), end));
    }
    // memcpy into a zeroed float array avoids unaligned float reads from the byte span; lanes past
    // size stay zero.
    std::array<float, 4> v{};
    std::memcpy(v.data(), data.data() + u.offset, 4 * static_cast<size_t>(u.size));
    switch (u.size) {
      case 1:
        f.Uniform1f(u.uniform, v[0]);
        break;
      case 2:
        f.Uniform2f(u.uniform, v[0], v[1]);
        break;
      case 3:
        f.Uniform3f(u.uniform, v[0], v[1], v[2]);
        break;
      // Only size 4 can reach the default, since every other size outside 1 to 3 stopped above.
      default:
        f.Uniform4f(u.uniform, v[0], v[1], v[2], v[3]);
        break;
    }
  }
}

void Program::Release() {
  // The validity test makes a second Release, such as the destructor's after an explicit one, do
  // nothing.
  if (!obj_.Valid()) return;
  backend_->State().DeleteProgram(backend_->Funcs(), obj_);
  obj_ = {};
}

// Shaders and pipelines.

Result<std::unique_ptr<driver::VertexShader>> Backend::NewVertexShader(const driver::ShaderSources& src) {
  // The text is chosen by language version and compiled, and either failure is returned; the
  // shader object keeps its own copy of the source record.
  std::string_view text = TEGLO_TRY(GlslFor(gles_, src));
  gl::Shader sh = TEGLO_TRY(gl::CreateShader(*funcs_, GL_VERTEX_SHADER, text));
  return std::make_unique<VertexShader>(*this, sh, src);
}

Result<std::unique_ptr<driver::FragmentShader>> Backend::NewFragmentShader(const driver::ShaderSources& src) {
  std::string_view text = TEGLO_TRY(GlslFor(gles_, src));
  gl::Shader sh = TEGLO_TRY(gl::CreateShader(*funcs_, GL_FRAGMENT_SHADER, text));
  return std::make_unique<FragmentShader>(*this, sh, src);
}

Result<std::unique_ptr<driver::Pipeline>> Backend::NewPipeline(const driver::PipelineDesc& desc) {
  gl::Functions& f = *funcs_;
  // Missing shaders stop instead of returning a failure.
  if (desc.vertex_shader == nullptr || desc.fragment_shader == nullptr)
    Fatal("opengl: pipeline without shaders");
  auto& vs = driver::Own<VertexShader>(*desc.vertex_shader, "opengl: vertex shader");
  auto& fs = driver::Own<FragmentShader>(*desc.fragment_shader, "opengl: fragment shader");
  gl::Program p = f.CreateProgram();
  if (!p.Valid()) return Fail("opengl: glCreateProgram failed");
  f.AttachShader(p, vs.Obj());
  f.AttachShader(p, fs.Obj());
  // Attribute locations are bound before LinkProgram, so each vertex input lands at the location
  // its source record names.
  for (const driver::InputLocation& in : vs.Src().inputs) {
    f.BindAttribLocation(p, static_cast<gl::Attrib>(in.location), in.name);
  }
  f.LinkProgram(p);
  // The log is read before the program is deleted; no pipeline is made on link failure.
  if (f.GetProgrami(p, GL_LINK_STATUS) == 0) {
    std::string log = f.GetProgramInfoLog(p);
    f.DeleteProgram(p);
    return Fail(fmt::format("opengl: program link failed: {}", gl::Trim(log)));
  }
  // From here the pipeline owns the program: every way out deletes it through the mirror.
  auto pipe = std::make_unique<Pipeline>(*this, p);
  // The program must be current for the Uniform1i calls below.
  glstate_.UseProgram(f, p);
  for (const driver::ShaderSources* st : {&vs.Src(), &fs.Src()}) {
    // Each sampler of either stage is pointed at its texture unit once, at link time; samplers the
    // linker dropped have no valid location and are skipped.
    for (const driver::ResourceBinding& t : st->textures) {
      gl::Uniform u = f.GetUniformLocation(p, t.name);
      if (u.Valid()) f.Uniform1i(u, t.binding);
    }
  }
  pipe->prog.vert_uniforms.Setup(f, p, vs.Src().uniforms);
  pipe->prog.frag_uniforms.Setup(f, p, fs.Src().uniforms);

  std::span<const driver::InputLocation> inputs = vs.Src().inputs;
  const driver::VertexLayout& layout = desc.vertex_layout;
  // The pipeline already owns the program here, so a layout mismatch returns and the unique_ptr
  // deletes it.
  if (layout.inputs.size() != inputs.size()) {
    return Fail(fmt::format("opengl: got {} inputs, expected {}", layout.inputs.size(), inputs.size()));
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    // Only component counts are compared; data types are checked at draw time in
    // SetupVertexArrays.
    if (layout.inputs[i].size != inputs[i].size) {
      return Fail(fmt::format("opengl: data size mismatch for {:?}: got {} expected {}", inputs[i].name,
                              layout.inputs[i].size, inputs[i].size));
    }
  }
  pipe->inputs = inputs;
  pipe->layout = layout;
  pipe->blend = desc.blend;
  pipe->topology = desc.topology;
  return pipe;
}

void Backend::BindPipeline(driver::Pipeline& pipeline) {
  auto& p = driver::Own<Pipeline>(pipeline, "opengl: pipeline");
  // The factors are checked before anything reaches GL.
  (void)ToGLBlendFactor(p.blend.src_factor);
  (void)ToGLBlendFactor(p.blend.dst_factor);
  // Later draws and BindUniforms find the pipeline through BoundPipeline, which reads this
  // pointer.
  state_.pipeline = &p;
  glstate_.UseProgram(*funcs_, p.prog.Obj());
  SetBlend(p.blend.enable);
  BlendFunc(p.blend.src_factor, p.blend.dst_factor);
}

void Backend::BlendFunc(driver::BlendFactor src, driver::BlendFactor dst) {
  gl::Enum s = ToGLBlendFactor(src), d = ToGLBlendFactor(dst);
  // The same factors serve colour and alpha.
  glstate_.SetBlendFuncSeparate(*funcs_, s, d, s, d);
}

void Backend::SetBlend(bool enable) { glstate_.Set(*funcs_, GL_BLEND, enable); }

Pipeline& Backend::BoundPipeline(const char* op) {
  if (state_.pipeline == nullptr) Fatal(fmt::format("opengl: {} without a bound pipeline", op));
  return *state_.pipeline;
}

void Backend::BindUniforms(driver::Buffer& buf) {
  auto& b = driver::Own<Buffer>(buf, "opengl: buffer");
  // Both stages replay from the same main-memory bytes, each at its own offsets.
  if (!HasAny(b.typ, BufferBinding::kUniforms)) Fatal("not a uniform buffer");
  // Values go into the bound pipeline's program, so binding a different pipeline afterwards needs
  // another BindUniforms.
  Pipeline& p = BoundPipeline("BindUniforms");
  p.prog.vert_uniforms.Update(*funcs_, b.data);
  p.prog.frag_uniforms.Update(*funcs_, b.data);
}

void Backend::BindVertexBuffer(driver::Buffer& buf, int offset) {
  auto& b = driver::Own<Buffer>(buf, "opengl: buffer");
  if (!HasAny(b.typ, BufferBinding::kVertices)) Fatal("not a vertex buffer");
  // The buffer is only recorded; attribute pointers are set at draw time, when the pipeline's
  // layout is known.
  state_.buffer = &b;
  state_.offset = offset;
}

void Backend::BindIndexBuffer(driver::Buffer& buf) {
  auto& b = driver::Own<Buffer>(buf, "opengl: buffer");
  if (!HasAny(b.typ, BufferBinding::kIndices)) Fatal("not an index buffer");
  glstate_.BindBuffer(*funcs_, GL_ELEMENT_ARRAY_BUFFER, b.obj);
}

void Backend::SetupVertexArrays() {
  gl::Functions& f = *funcs_;
  // Both draw calls check the pipeline through BoundPipeline before calling here, so the pointer
  // is not null.
  Pipeline& p = *state_.pipeline;
  // A pipeline without inputs draws with whatever attribute state is set.
  if (p.inputs.empty()) return;
  std::array<bool, GlState::kAttribs> used{};
  // With no vertex buffer bound, the null buffer object is used.
  gl::Buffer buf = state_.buffer != nullptr ? state_.buffer->obj : gl::Buffer{};
  for (size_t i = 0; i < p.inputs.size(); ++i) {
    const driver::InputLocation& in = p.inputs[i];
    const driver::InputDesc& l = p.layout.inputs[i];
    gl::Enum typ = 0;
    switch (l.type) {
      case driver::DataType::kFloat:
        typ = GL_FLOAT;
        break;
      case driver::DataType::kShort:
        typ = GL_SHORT;
        break;
      default:
        Fatal("unsupported data type");
    }
    // The bound also guards the index into used below.
    if (in.location < 0 || in.location >= GlState::kAttribs) {
      Fatal(fmt::format("opengl: attribute location {} beyond 4", in.location));
    }
    used[static_cast<size_t>(in.location)] = true;
    // The pointer offset is the bound offset plus the input's offset in a vertex: a buffer bound
    // at 64 with an input at 8 reads from byte 72.
    glstate_.VertexAttribPointer(f, buf, in.location, l.size, typ, false, p.layout.stride,
                                 static_cast<uintptr_t>(state_.offset + l.offset));
  }
  // Every slot is set on each draw, unused ones disabled, so arrays left on by an earlier pipeline
  // do not feed this one.
  for (int i = 0; i < GlState::kAttribs; ++i)
    glstate_.SetVertexAttribArray(f, i, used[static_cast<size_t>(i)]);
}

void Backend::DrawArrays(int first, int count) {
  Pipeline& p = BoundPipeline("draw");
  SetupVertexArrays();
  funcs_->DrawArrays(ToGLDrawMode(p.topology), first, count);
}

// first counts indices and becomes a byte offset of first * 2: first 3 starts at byte 6 of the
// bound index buffer.
void Backend::DrawElements(int first, int count) {
  Pipeline& p = BoundPipeline("draw");
  SetupVertexArrays();
  // Indices are always 16-bit.
  funcs_->DrawElements(ToGLDrawMode(p.topology), count, GL_UNSIGNED_SHORT, first * 2);
}

// Compute.

Result<std::unique_ptr<driver::Program>> Backend::NewComputeProgram(const driver::ShaderSources& src) {
  // The source records carry no compute text for OpenGL.
  auto p = gl::CreateComputeProgram(*funcs_, "");
  if (!p) return Fail(fmt::format("{}: {}", src.name, p.error().Text()));
  return std::make_unique<Program>(*this, *p);
}

void Backend::BindProgram(driver::Program& program) {
  // Only the GL program changes; the recorded draw pipeline is left as it was.
  glstate_.UseProgram(*funcs_, driver::Own<Program>(program, "opengl: program").Obj());
}

void Backend::BindStorageBuffer(int binding, driver::Buffer& buf) {
  auto& b = driver::Own<Buffer>(buf, "opengl: buffer");
  // Either storage bit is enough.
  if (!HasAny(b.typ, BufferBinding::kShaderStorageRead | BufferBinding::kShaderStorageWrite)) {
    Fatal("not a shader storage buffer");
  }
  // The buffer is only recorded here; it reaches GL at the next DispatchCompute.
  if (binding < 0 || binding >= static_cast<int>(storage_.size())) {
    Fatal(fmt::format("opengl: storage binding {} beyond 31", binding));
  }
  storage_[static_cast<size_t>(binding)] = &b;
}

void Backend::BindImageTexture(int unit, driver::Texture& texture) {
  auto& t = driver::Own<Texture>(texture, "opengl: texture");
  // Both storage bits give read-write, a single bit gives that access alone, and neither stops.
  bool read = HasAny(t.bindings, BufferBinding::kShaderStorageRead);
  bool write = HasAny(t.bindings, BufferBinding::kShaderStorageWrite);
  gl::Enum access = 0;
  if (read && write) {
    access = GL_READ_WRITE;
  } else if (read) {
    access = GL_READ_ONLY;
  } else if (write) {
    access = GL_WRITE_ONLY;
  } else {
    Fatal("unsupported access bits");
  }
  NeedCompute(funcs_->e.glBindImageTexture);
  // Binds level 0, not layered, with the texture's own internal format.
  funcs_->BindImageTexture(unit, t.obj, 0, false, 0, access, t.triple.internal_format);
}

void Backend::DispatchCompute(int x, int y, int z) {
  gl::Functions& f = *funcs_;
  NeedCompute(f.e.glDispatchCompute);
  // Every recorded storage buffer is bound to its indexed point before each dispatch; empty slots
  // are left as they are.
  for (size_t i = 0; i < storage_.size(); ++i) {
    if (storage_[i] != nullptr) {
      glstate_.BindBufferBase(f, GL_SHADER_STORAGE_BUFFER, static_cast<int>(i), storage_[i]->obj);
    }
  }
  f.DispatchCompute(x, y, z);
  // A full barrier after each dispatch makes its writes visible to whatever runs next.
  f.MemoryBarrier(GL_ALL_BARRIER_BITS);
}

void Backend::BeginCompute() {
  // A full barrier before compute work makes earlier writes visible to it.
  NeedCompute(funcs_->e.glMemoryBarrier);
  funcs_->MemoryBarrier(GL_ALL_BARRIER_BITS);
}

}  // namespace teglo::gpu::opengl
