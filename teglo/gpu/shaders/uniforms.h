// The uniform records of the shader programs: the bytes the renderer fills and a back-end hands to
// the stages (as push constants on Vulkan, one glUniform call per member on OpenGL). Every value is
// a little-endian float; each group of four is a vec4 of the programs. The layouts are pinned
// below, and the module's tests compare them with the offsets the compiled stages reflect.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

namespace teglo::gpu::shaders {

static_assert(std::endian::native == std::endian::little, "uniform records are little-endian floats");

using Vec4 = std::array<float, 4>;

// What blit.vert reads. transform: scale x, scale y, offset x, offset y of the quad in clip space;
// uv_transform_r1/r2: the material's texture-coordinate transform as (sx, hx, ox, 0) and
// (hy, sy, oy, 0); fbo: 1 when drawing into a framebuffer texture, 0 into the frame's output.
struct BlitUniforms {
  Vec4 transform{};
  Vec4 uv_transform_r1{};
  Vec4 uv_transform_r2{};
  float opacity = 0;
  float fbo = 0;
  float padding[2]{};
};

struct ColorUniforms {
  Vec4 color{};  // linear, premultiplied
};

struct GradientUniforms {
  Vec4 color1{};
  Vec4 color2{};
};

struct BlitColUniforms {
  BlitUniforms blit{};
  uint8_t padding[48]{};
  ColorUniforms color{};
};

struct BlitTexUniforms {
  BlitUniforms blit{};
};

struct BlitLinearGradientUniforms {
  BlitUniforms blit{};
  uint8_t padding[32]{};
  GradientUniforms gradient{};
};

// What cover.vert reads; uv_cover_transform: scale x, scale y, offset x, offset y into the mask.
struct CoverUniforms {
  Vec4 transform{};
  Vec4 uv_cover_transform{};
  Vec4 uv_transform_r1{};
  Vec4 uv_transform_r2{};
  float fbo = 0;
};

struct CoverColUniforms {
  CoverUniforms cover{};
  uint8_t padding[44]{};
  ColorUniforms color{};
};

struct CoverTexUniforms {
  CoverUniforms cover{};
  uint8_t padding[12]{};
};

struct CoverLinearGradientUniforms {
  CoverUniforms cover{};
  uint8_t padding[28]{};
  GradientUniforms gradient{};
};

// What stencil.vert reads: transform from path pixels to clip space, the path's integer offset.
struct StencilUniforms {
  Vec4 transform{};
  float path_offset[2]{};
  float padding[2]{};
};

// What intersect.vert reads: coordinate = (uv × sub.xy + sub.zw) × uv_transform.xy + uv_transform.zw.
struct IntersectUniforms {
  Vec4 uv_transform{};
  Vec4 sub_uv_transform{};
};

// The record's bytes, as a uniform buffer's Upload takes them.
template <class T>
requires std::is_trivially_copyable_v<T> std::span<const uint8_t> Bytes(const T& record) {
  return {reinterpret_cast<const uint8_t*>(&record), sizeof(T)};
}

static_assert(sizeof(BlitUniforms) == 64 && offsetof(BlitUniforms, uv_transform_r1) == 16 &&
              offsetof(BlitUniforms, uv_transform_r2) == 32 && offsetof(BlitUniforms, opacity) == 48 &&
              offsetof(BlitUniforms, fbo) == 52);
static_assert(sizeof(BlitColUniforms) == 128 && offsetof(BlitColUniforms, color) == 112);
static_assert(sizeof(BlitTexUniforms) == 64);
static_assert(sizeof(BlitLinearGradientUniforms) == 128 &&
              offsetof(BlitLinearGradientUniforms, gradient) == 96 &&
              offsetof(GradientUniforms, color2) == 16);
static_assert(sizeof(CoverUniforms) == 68 && offsetof(CoverUniforms, uv_cover_transform) == 16 &&
              offsetof(CoverUniforms, uv_transform_r1) == 32 &&
              offsetof(CoverUniforms, uv_transform_r2) == 48 && offsetof(CoverUniforms, fbo) == 64);
static_assert(sizeof(CoverColUniforms) == 128 && offsetof(CoverColUniforms, color) == 112);
static_assert(sizeof(CoverTexUniforms) == 80);
static_assert(sizeof(CoverLinearGradientUniforms) == 128 &&
              offsetof(CoverLinearGradientUniforms, gradient) == 96);
static_assert(sizeof(StencilUniforms) == 32 && offsetof(StencilUniforms, path_offset) == 16);
static_assert(sizeof(IntersectUniforms) == 32 && offsetof(IntersectUniforms, sub_uv_transform) == 16);

}  // namespace teglo::gpu::shaders
