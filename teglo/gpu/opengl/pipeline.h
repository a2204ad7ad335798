// The OpenGL back-end's shaders, programs and pipelines. OpenGL ES 2 has no uniform buffer objects
// and the back-end uses none on any version: each stage's uniforms are resolved to GL locations
// once when the program links, and a bound uniform buffer (bytes in main memory) is replayed into
// the current program with one glUniform call per live uniform.
#pragma once

#include <span>
#include <vector>

#include "teglo/gl/gl.h"
#include "teglo/gpu/driver/driver.h"
#include "teglo/gpu/opengl/backend.h"

namespace teglo::gpu::opengl {

// A vertex or fragment shader object with the whole source record it was made from.
template <class Base>
class Shader final : public Base {
 public:
  Shader(Backend& b, gl::Shader obj, const driver::ShaderSources& src) : backend_(&b), obj_(obj), src_(src) {}
  ~Shader() override { Release(); }
  void Release() override {
    if (!obj_.Valid()) return;
    backend_->Funcs().DeleteShader(obj_);
    obj_ = {};
  }
  gl::Shader Obj() const { return obj_; }
  const driver::ShaderSources& Src() const { return src_; }

 private:
  Backend* backend_;
  gl::Shader obj_;
  driver::ShaderSources src_;
};

using VertexShader = Shader<driver::VertexShader>;
using FragmentShader = Shader<driver::FragmentShader>;

// One uniform of a stage: its GL location (-1 when the linker dropped it) and where its value lies
// in the uniform block.
struct UniformLocation {
  gl::Uniform uniform{};
  int offset = 0;
  driver::DataType typ = driver::DataType::kFloat;
  int size = 0;
};

struct Uniforms {
  std::vector<UniformLocation> locs;
  int size = 0;  // the block's byte size the stage expects

  // Resolves every uniform of the list in the program.
  void Setup(gl::Functions& f, gl::Program p, const driver::UniformsReflection& r);
  // Sends every live uniform from data. Stops with "uniform buffer too small, got <n> need <m>" when
  // data is shorter than the block or than a live uniform's last byte, and with "unsupported
  // uniform data type or size" for anything but 1 to 4 floats.
  void Update(gl::Functions& f, std::span<const uint8_t> data) const;
};

class Program final : public driver::Program {
 public:
  Program(Backend& b, gl::Program obj) : backend_(&b), obj_(obj) {}
  ~Program() override { Release(); }
  // Deletes the GL program through the mirror; once.
  void Release() override;
  gl::Program Obj() const { return obj_; }

  Uniforms vert_uniforms;
  Uniforms frag_uniforms;

 private:
  Backend* backend_;
  gl::Program obj_;
};

class Pipeline final : public driver::Pipeline {
 public:
  Pipeline(Backend& b, gl::Program obj) : prog(b, obj) {}
  ~Pipeline() override { Release(); }
  void Release() override { prog.Release(); }

  Program prog;
  std::span<const driver::InputLocation> inputs;  // the vertex shader's, static records
  driver::VertexLayout layout;
  driver::BlendDesc blend;
  driver::Topology topology = driver::Topology::kTriangleStrip;
};

}  // namespace teglo::gpu::opengl
