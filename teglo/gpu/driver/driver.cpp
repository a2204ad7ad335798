/*
 * Holds the device registry slots, gives messages their names for the interface's enums and
 * variant alternatives, builds devices by API kind and checks image uploads. Each setter stores a
 * constructor pointer in an atomic slot. NewDevice loads the slot that matches the API record's
 * alternative and calls it, or fails with the alternative's type name when the slot is empty. The
 * Name functions stop the process on a value outside their enum. UploadImage checks the view's
 * size and stride before one Texture::Upload.
 */
#include "teglo/gpu/driver/driver.h"

#include <fmt/format.h>

#include <atomic>
#include <type_traits>

namespace teglo::gpu::driver {
namespace {

// The slots are set once at start-up and read when windows open, possibly on their rendering
// threads; atomics keep a late registration (tests replace slots) well defined.
std::atomic<NewOpenGLDeviceFunc> open_gl_slot{nullptr};
std::atomic<NewVulkanDeviceFunc> vulkan_slot{nullptr};
// No setter for these two is called in RegisterBackends, so they stay empty unless other code
// fills them.
std::atomic<NewDirect3D11DeviceFunc> direct3d11_slot{nullptr};
std::atomic<NewMetalDeviceFunc> metal_slot{nullptr};

// Shared ending of the Name switches: every listed case returns, so control reaches it only for a
// value cast from outside the enumerators.
[[noreturn]] void FatalEnum(std::string_view type, int v) {
  Fatal(fmt::format("driver: {} value {} outside its set", type, v));
}

}  // namespace

// std::visit makes one lambda instance per alternative, and each instance compiles only the branch
// whose type matches the one held, so it returns one fixed literal.
std::string_view TypeName(const API& api) {
  return std::visit(
      [](const auto& a) -> std::string_view {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, OpenGL>) return "driver::OpenGL";
        if constexpr (std::is_same_v<T, Vulkan>) return "driver::Vulkan";
        if constexpr (std::is_same_v<T, Direct3D11>) return "driver::Direct3D11";
        if constexpr (std::is_same_v<T, Metal>) return "driver::Metal";
      },
      api);
}

std::string_view TypeName(const RenderTarget& target) {
  return std::visit(
      [](const auto& t) -> std::string_view {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, std::monostate>) return "none";
        if constexpr (std::is_same_v<T, OpenGLRenderTarget>) return "driver::OpenGLRenderTarget";
        if constexpr (std::is_same_v<T, VulkanRenderTarget>) return "driver::VulkanRenderTarget";
        if constexpr (std::is_same_v<T, Texture*>) return "driver::Texture";
      },
      target);
}

std::string_view Name(TextureFormat v) {
  switch (v) {
    case TextureFormat::kSRGBA:
      return "SRGBA";
    case TextureFormat::kFloat:
      return "Float";
    case TextureFormat::kRGBA8:
      return "RGBA8";
    case TextureFormat::kOutput:
      return "Output";
  }
  FatalEnum("TextureFormat", static_cast<int>(v));
}

std::string_view Name(TextureFilter v) {
  switch (v) {
    case TextureFilter::kNearest:
      return "Nearest";
    case TextureFilter::kLinear:
      return "Linear";
    case TextureFilter::kLinearMipmapLinear:
      return "LinearMipmapLinear";
  }
  FatalEnum("TextureFilter", static_cast<int>(v));
}

// Set bits are joined with '|' from the lowest bit up. For example, kVertices|kUniforms is 6,
// giving "Vertices|Uniforms", and 0 gives "None".
std::string Name(BufferBinding v) {
  static constexpr std::string_view kBits[] = {
      "Indices", "Vertices", "Uniforms", "Texture", "Framebuffer", "ShaderStorageRead", "ShaderStorageWrite"};
  auto bits = static_cast<unsigned>(v);
  // 128 or more carries a bit beyond the seven named ones, which kBits has no entry for.
  if (bits >= 128) FatalEnum("BufferBinding", static_cast<int>(bits));
  if (bits == 0) return "None";
  std::string out;
  for (unsigned i = 0; i < 7; ++i) {
    if ((bits & (1u << i)) == 0) continue;
    if (!out.empty()) out += '|';
    out += kBits[i];
  }
  return out;
}

std::string_view Name(Topology v) {
  switch (v) {
    case Topology::kTriangleStrip:
      return "TriangleStrip";
    case Topology::kTriangles:
      return "Triangles";
  }
  FatalEnum("Topology", static_cast<int>(v));
}

std::string_view Name(BlendFactor v) {
  switch (v) {
    case BlendFactor::kOne:
      return "One";
    case BlendFactor::kOneMinusSrcAlpha:
      return "OneMinusSrcAlpha";
    case BlendFactor::kZero:
      return "Zero";
    case BlendFactor::kDstColor:
      return "DstColor";
  }
  FatalEnum("BlendFactor", static_cast<int>(v));
}

std::string_view Name(LoadAction v) {
  switch (v) {
    case LoadAction::kKeep:
      return "Keep";
    case LoadAction::kClear:
      return "Clear";
    case LoadAction::kInvalidate:
      return "Invalidate";
  }
  FatalEnum("LoadAction", static_cast<int>(v));
}

void SetNewOpenGLDevice(NewOpenGLDeviceFunc f) { open_gl_slot.store(f); }
void SetNewVulkanDevice(NewVulkanDeviceFunc f) { vulkan_slot.store(f); }
void SetNewDirect3D11Device(NewDirect3D11DeviceFunc f) { direct3d11_slot.store(f); }
void SetNewMetalDevice(NewMetalDeviceFunc f) { metal_slot.store(f); }

Result<std::unique_ptr<Device>> NewDevice(const API& api) {
  // The slot is taken by value, so the null check and the call use the same loaded pointer even if
  // another thread replaces the slot in between.
  auto call = [&](auto slot, const auto& record) -> Result<std::unique_ptr<Device>> {
    if (slot == nullptr) {
      return Fail(fmt::format("driver: no driver available for the API {}", TypeName(api)));
    }
    return slot(record);
  };
  return std::visit(
      [&](const auto& a) -> Result<std::unique_ptr<Device>> {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, OpenGL>) return call(open_gl_slot.load(), a);
        if constexpr (std::is_same_v<T, Vulkan>) return call(vulkan_slot.load(), a);
        if constexpr (std::is_same_v<T, Direct3D11>) return call(direct3d11_slot.load(), a);
        if constexpr (std::is_same_v<T, Metal>) return call(metal_slot.load(), a);
      },
      api);
}

// The last row needs only its pixels, not a full stride. For width 10, height 3 and stride 48 that
// gives 2 × 48 + 40 = 136 bytes.
void UploadImage(Texture& texture, image::Point offset, ImageView img) {
  // This check must come first: with a height of 0, height − 1 below would wrap around as size_t.
  if (img.rect.Empty()) Fatal("driver: UploadImage of an empty image");
  auto width = static_cast<size_t>(img.rect.Dx());
  auto height = static_cast<size_t>(img.rect.Dy());
  // The upper limit exists because Texture::Upload takes the stride as an int.
  if (img.stride < width * 4 || img.stride > static_cast<size_t>(INT32_MAX)) {
    Fatal(fmt::format("driver: UploadImage stride {} for {} pixels a row", img.stride, width));
  }
  size_t bytes = (height - 1) * img.stride + width * 4;
  if (img.pix.size() < bytes) {
    Fatal(fmt::format("driver: UploadImage needs {} bytes, the image has {}", bytes, img.pix.size()));
  }
  // first(bytes) hands over exactly the span the block covers, not any trailing bytes of pix.
  texture.Upload(offset, img.rect.Size(), img.pix.first(bytes), static_cast<int>(img.stride));
}

// Wraps the image's bounds, pixels and stride in a view, so it goes through the same checks.
void UploadImage(Texture& texture, image::Point offset, const image::RGBAImage& img) {
  UploadImage(texture, offset, ImageView{img.Bounds(), img.Pix(), img.Stride()});
}

// Own calls this when its dynamic_cast finds that the object belongs to a different back-end type.
void FatalOtherBackend(std::string_view what) { Fatal(fmt::format("{} of another back-end", what)); }

}  // namespace teglo::gpu::driver
