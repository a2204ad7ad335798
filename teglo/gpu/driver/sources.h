// Shader source records: one stage of a precompiled shader program as every back-end may need
// it. The shader module (teglo/gpu/shaders) holds one record per stage, generated at build time;
// a back-end takes whichever form its API needs (SPIR-V for Vulkan, the GLSL ES 1.00 text for
// OpenGL ES) together with the reflection: where each uniform sits in the uniform block, which
// vertex inputs the stage has, and which sampler sits at which binding.
//
// Records are plain views of static data; copying one copies no bytes.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace teglo::gpu::driver {

// The scalar type of a vertex input or uniform.
enum class DataType : uint8_t { kFloat = 0, kInt = 1, kShort = 2 };

// One uniform: its name as the GL text names it ("_vert.transform"), its scalar type and
// component count, and its byte offset inside the program's uniform record.
struct UniformLocation {
  std::string_view name{};
  DataType type = DataType::kFloat;
  int size = 0;
  int offset = 0;
};

// The uniforms a stage reads, and the size of its block: the span of the stage's own members
// from its lowest offset, so that (lowest offset, size) is the stage's push-constant range.
struct UniformsReflection {
  std::span<const UniformLocation> locations{};
  int size = 0;
};

// One vertex input.
struct InputLocation {
  std::string_view name{};
  int location = 0;
  std::string_view semantic{};  // "TEXCOORD" for every input of this module
  int semantic_index = 0;       // the location
  DataType type = DataType::kFloat;
  int size = 0;  // components
};

// A sampler, storage buffer or storage image and its binding number.
struct ResourceBinding {
  std::string_view name{};
  int binding = 0;
};

struct ShaderSources {
  std::string_view name{};              // "blit.vert", "cover.frag", ...
  std::span<const uint32_t> spirv{};    // SPIR-V words, for Vulkan
  std::string_view glsl100es{};         // GLSL ES 1.00 text, for OpenGL ES
  std::string_view glsl150{};           // GLSL 1.50 text for desktop GL: empty in this module
  std::span<const uint8_t> dxbc{};      // Direct3D 11 bytecode: no such back-end on this platform
  std::span<const uint8_t> metallib{};  // a Metal library: no such back-end on this platform
  UniformsReflection uniforms{};
  std::span<const InputLocation> inputs{};
  std::span<const ResourceBinding> textures{};
  std::span<const ResourceBinding> storage_buffers{};  // none in the renderer's programs
  std::span<const ResourceBinding> images{};           // none in the renderer's programs
  std::array<int, 3> workgroup_size{};                 // compute only; zero here
};

}  // namespace teglo::gpu::driver
