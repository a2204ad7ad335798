// The precompiled shader module: the renderer's four program families, each stage written once in
// GLSL 450 beside this file and compiled at build time into SPIR-V for Vulkan and GLSL ES 1.00
// text for OpenGL ES, with the reflection a back-end needs (driver::ShaderSources).
//
//   blit       blit.vert + blit.frag[material]    a rectangle filled with a material
//   cover      cover.vert + cover.frag[material]  the same, masked by a coverage texture
//   stencil    stencil.vert[part] + stencil.frag[part]
//                                                 accumulates the signed coverage of path segments,
//                                                 in two parts: the rows a segment's curve passes
//                                                 through, and the rows below them
//   intersect  intersect.vert + intersect.frag    multiplies coverage masks
//
// Every stage reads its uniforms from one push-constant block at the offsets of the program's
// uniform record (uniforms.h); a stage's block size is the span of its own members from its lowest
// offset, so (lowest offset, size) is its push-constant range on Vulkan. On OpenGL the block is a
// uniform struct whose instance name differs per stage ("_vert", "_frag"), since GL links uniforms
// by name; its members are set one by one as "_vert.transform" and so on. Samplers sit at fixed
// bindings: "tex" at 0, "cover" at 1 in the cover program and at 0 in the intersect program.
//
// Orientation: blit.vert and cover.vert draw into the frame's output with y negated when fbo is 0
// in their GL build only (GL's default framebuffer counts rows from the bottom); the SPIR-V of the
// same stages never negates, since Vulkan's framebuffer origin is the top already.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "teglo/gpu/driver/driver.h"

namespace teglo::gpu::shaders {

namespace driver = teglo::gpu::driver;

// The material kinds a blit or cover fills with; they index the fragment stages.
enum class Material : uint8_t { kColor = 0, kLinearGradient = 1, kTexture = 2 };
inline constexpr int kMaterials = 3;

extern const driver::ShaderSources kBlitVert;
extern const driver::ShaderSources kBlitFrag[kMaterials];
extern const driver::ShaderSources kCoverVert;
extern const driver::ShaderSources kCoverFrag[kMaterials];
// The two parts of a path segment's coverage (see stencil.vert); they index the stencil stages.
enum class StencilPart : uint8_t { kCurve = 0, kBelow = 1 };
inline constexpr int kStencilParts = 2;
extern const driver::ShaderSources kStencilVert[kStencilParts];
extern const driver::ShaderSources kStencilFrag[kStencilParts];
extern const driver::ShaderSources kIntersectVert;
extern const driver::ShaderSources kIntersectFrag;

// The shared quad: four vertices of position x, y and texture coordinate u, v, drawn as a triangle
// strip: (-1,-1 | 0,0), (1,-1 | 1,0), (-1,1 | 0,1), (1,1 | 1,1). 64 bytes.
inline constexpr std::array<float, 16> kQuadVertices = {-1, -1, 0, 0, 1, -1, 1, 0, -1, 1, 0, 1, 1, 1, 1, 1};

// Quad vertices (blit, cover, intersect): pos float × 2 at 0, uv float × 2 at 8, stride 16.
driver::VertexLayout QuadLayout();

// Path vertices (stencil), 32 bytes each: corner at 0, maxy at 4, from at 8, ctrl at 16, to at 24.
inline constexpr int kPathVertexStride = 32;
driver::VertexLayout PathLayout();

// One program family of the module.
struct Program {
  std::string_view name;
  const driver::ShaderSources* vertex = nullptr;
  std::span<const driver::ShaderSources> fragments;  // by material, or the one stage
  int record_size = 0;                               // bytes of the largest uniform record
  bool path_layout = false;                          // path vertices, else the quad
};

// blit, cover, stencil, stencil_below, intersect.
std::span<const Program> Programs();

}  // namespace teglo::gpu::shaders
