/*
 * Describes the quad and path vertex layouts and lists the five programs, each pairing a vertex
 * stage with its fragment stages, uniform record size and layout choice.
 */
#include "teglo/gpu/shaders/shaders.h"
#include "teglo/gpu/shaders/uniforms.h"

namespace teglo::gpu::shaders {

driver::VertexLayout QuadLayout() {
  // Position at byte 0 and coordinate at 8, two floats each, so 16 bytes per vertex as in
  // kQuadVertices.
  return {.inputs = {{driver::DataType::kFloat, 2, 0}, {driver::DataType::kFloat, 2, 8}}, .stride = 16};
}

driver::VertexLayout PathLayout() {
  // Two single floats fill bytes 0–7, then three float pairs at 8, 16 and 24 end at 32, the
  // stride.
  return {.inputs = {{driver::DataType::kFloat, 1, 0},
                     {driver::DataType::kFloat, 1, 4},
                     {driver::DataType::kFloat, 2, 8},
                     {driver::DataType::kFloat, 2, 16},
                     {driver::DataType::kFloat, 2, 24}},
          .stride = kPathVertexStride};
}

std::span<const Program> Programs() {
  // A function-local static, so the returned span outlives each call; each stencil part takes one
  // element of the stencil fragment array.
  static const Program kPrograms[] = {
      {"blit", &kBlitVert, kBlitFrag, sizeof(BlitColUniforms), false},
      {"cover", &kCoverVert, kCoverFrag, sizeof(CoverColUniforms), false},
      {"stencil", &kStencilVert[0], std::span(&kStencilFrag[0], 1), sizeof(StencilUniforms), true},
      {"stencil_below", &kStencilVert[1], std::span(&kStencilFrag[1], 1), sizeof(StencilUniforms), true},
      {"intersect", &kIntersectVert, std::span(&kIntersectFrag, 1), sizeof(IntersectUniforms), false},
  };
  return kPrograms;
}

}  // namespace teglo::gpu::shaders
