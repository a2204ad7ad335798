// The GPU device interface: the seam between Teglo's renderer and the graphics APIs.
//
// The renderer draws only through a Device; the OpenGL (ES) and Vulkan back-ends implement it. A
// window's GPU context describes itself with an API record, and NewDevice picks the back-end
// registered for that kind (RegisterBackends in teglo/gpu/backends fills the slots, once, before
// the first window opens). Everything else here is plain records and one-byte enums that travel
// through the interface, and the resource objects a device makes.
//
// Ownership: every creator returns a std::unique_ptr. A resource's Release() frees its GPU object
// exactly once; a back-end's destructor calls it when it has not run, so dropping the pointer is
// enough. The texture BeginFrame returns is borrowed: it belongs to the device (or is the caller's
// own target texture) and stays valid until EndFrame; releasing the device's output texture is
// misuse and stops the process with the back-end's fatal text.
//
// A device and its objects are used from one thread at a time, the window's rendering thread
// with its GPU context current. Nothing here locks, except the registry slots.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "teglo/base/error.h"
#include "teglo/base/fatal.h"
#include "teglo/f32/color.h"
#include "teglo/gpu/driver/sources.h"
#include "teglo/image/image.h"

namespace teglo::gpu::driver {

// The device is gone: the owner releases the renderer and opens a new one ("GPU device lost").
inline constexpr const ErrorKind& kDeviceLost = teglo::kDeviceLost;
// A mapped buffer's contents were lost while being read back ("buffer content lost").
inline constexpr const ErrorKind& kContentLost = teglo::kContentLost;

// API descriptions: which device a window's GPU context asks for.

// An OpenGL or OpenGL ES device on the context current on the calling thread. shared: the
// context is shared with other code, so the back-end saves and restores GL state around frames.
struct OpenGL {
  bool es = false;
  const void* context = nullptr;  // opaque; empty on this platform
  bool shared = false;
};

// A Vulkan device on an existing physical device, logical device and queue; format is the
// VkFormat of the surface's images.
struct Vulkan {
  void* phys_device = nullptr;
  void* device = nullptr;
  int queue_family = 0;
  int queue_index = 0;
  int format = 0;
};

// No back-end registers for these two on this platform.
struct Direct3D11 {
  void* device = nullptr;
};
struct Metal {
  uintptr_t device = 0;
  uintptr_t queue = 0;
  int pixel_format = 0;
};

using API = std::variant<OpenGL, Vulkan, Direct3D11, Metal>;

// A fixed name per alternative, for messages: "driver::OpenGL", "driver::Vulkan", ...
std::string_view TypeName(const API& api);

// Render targets.

// The GL framebuffer object to draw into; 0 is the default framebuffer.
struct OpenGLRenderTarget {
  uint32_t v = 0;
};

// A swapchain image with the synchronisation around it (all Vulkan handles).
struct VulkanRenderTarget {
  uint64_t wait_sem = 0;    // waited on before drawing
  uint64_t signal_sem = 0;  // signalled when the frame's commands finish
  uint64_t fence = 0;       // signalled with it
  uint64_t image = 0;
  uint64_t framebuffer = 0;
};

class Texture;

// No target (std::monostate), a GL framebuffer, a Vulkan swapchain image, or a texture of the
// device (every texture is a render target too).
using RenderTarget = std::variant<std::monostate, OpenGLRenderTarget, VulkanRenderTarget, Texture*>;

// "none", "driver::OpenGLRenderTarget", "driver::VulkanRenderTarget" or "driver::Texture".
std::string_view TypeName(const RenderTarget& target);

// Capabilities.

// A 64-bit set of feature bits.
struct Features {
  uint64_t bits = 0;

  // True when every bit of f is set (so Has of the empty set is true).
  constexpr bool Has(Features f) const { return (bits & f.bits) == f.bits; }
  friend constexpr Features operator|(Features a, Features b) { return {a.bits | b.bits}; }
  friend constexpr bool operator==(Features, Features) = default;
};

inline constexpr Features kFeatureTimers{1};
inline constexpr Features kFeatureFloatRenderTargets{2};
inline constexpr Features kFeatureCompute{4};
inline constexpr Features kFeatureSRGB{8};

struct Caps {
  bool bottom_left_origin = false;
  Features features{};
  int max_texture_size = 0;  // largest texture side in pixels
  friend constexpr bool operator==(const Caps&, const Caps&) = default;
};

// Enumerations, one byte each.

enum class TextureFormat : uint8_t {
  kSRGBA = 0,   // 8-bit RGBA stored as sRGB, read back linear
  kFloat = 1,   // floating-point render target; the renderer uses only its red channel
  kRGBA8 = 2,   // 8-bit linear RGBA
  kOutput = 3,  // the format of the frame's output target
};

enum class TextureFilter : uint8_t { kNearest = 0, kLinear = 1, kLinearMipmapLinear = 2 };

// A bit set of buffer (and texture) uses.
enum class BufferBinding : uint8_t {
  kNone = 0,
  kIndices = 1,
  kVertices = 2,
  kUniforms = 4,
  kTexture = 8,
  kFramebuffer = 16,
  kShaderStorageRead = 32,
  kShaderStorageWrite = 64,
};

constexpr BufferBinding operator|(BufferBinding a, BufferBinding b) {
  return static_cast<BufferBinding>(static_cast<uint8_t>(a) | static_cast<uint8_t>(b));
}
constexpr BufferBinding operator&(BufferBinding a, BufferBinding b) {
  return static_cast<BufferBinding>(static_cast<uint8_t>(a) & static_cast<uint8_t>(b));
}
// True when any bit of bits is in set.
constexpr bool HasAny(BufferBinding set, BufferBinding bits) {
  return (static_cast<uint8_t>(set) & static_cast<uint8_t>(bits)) != 0;
}

enum class Topology : uint8_t { kTriangleStrip = 0, kTriangles = 1 };

enum class BlendFactor : uint8_t { kOne = 0, kOneMinusSrcAlpha = 1, kZero = 2, kDstColor = 3 };

enum class LoadAction : uint8_t { kKeep = 0, kClear = 1, kInvalidate = 2 };

// The names of the enum values ("SRGBA", "LinearMipmapLinear", "Vertices|Uniforms", ...), for
// messages and recorded calls. A value outside its set stops.
std::string_view Name(TextureFormat v);
std::string_view Name(TextureFilter v);
std::string Name(BufferBinding v);
std::string_view Name(Topology v);
std::string_view Name(BlendFactor v);
std::string_view Name(LoadAction v);

// Descriptors.

struct LoadDesc {
  LoadAction action = LoadAction::kKeep;
  f32::RGBA clear_color{};  // linear, premultiplied
};

// One vertex attribute.
struct InputDesc {
  DataType type = DataType::kFloat;
  int size = 0;    // components
  int offset = 0;  // bytes from the start of the vertex
  friend constexpr bool operator==(const InputDesc&, const InputDesc&) = default;
};

struct VertexLayout {
  std::vector<InputDesc> inputs{};  // in the order of the vertex shader's locations 0, 1, 2, ...
  int stride = 0;                   // bytes per vertex
  friend bool operator==(const VertexLayout&, const VertexLayout&) = default;
};

// The blend equation is addition, for colour and alpha alike:
// result = source × src_factor + destination × dst_factor.
struct BlendDesc {
  bool enable = false;
  BlendFactor src_factor = BlendFactor::kOne;
  BlendFactor dst_factor = BlendFactor::kOne;
};

class VertexShader;
class FragmentShader;

struct PipelineDesc {
  VertexShader* vertex_shader = nullptr;
  FragmentShader* fragment_shader = nullptr;
  VertexLayout vertex_layout{};
  BlendDesc blend{};
  TextureFormat pixel_format = TextureFormat::kSRGBA;  // of the targets the pipeline renders to
  Topology topology = Topology::kTriangleStrip;
};

// Resource objects. Release() frees the GPU object; it runs once, and the back-ends' destructors
// call it when the owner has not.

class Buffer {
 public:
  virtual ~Buffer() = default;
  // Copies the buffer's contents out; may fail with kContentLost.
  virtual Status Download(std::span<uint8_t> data) = 0;
  virtual void Release() = 0;
  // Replaces the contents from the first byte.
  virtual void Upload(std::span<const uint8_t> data) = 0;
};

class Texture {
 public:
  virtual ~Texture() = default;
  // Reads the src rectangle of level 0 into pixels, rows stride bytes apart.
  virtual Status ReadPixels(image::Rectangle src, std::span<uint8_t> pixels, int stride) = 0;
  virtual void Release() = 0;
  // Writes a size.X × size.Y block of 4-byte pixels at offset; rows lie stride bytes apart in
  // pixels.
  virtual void Upload(image::Point offset, image::Point size, std::span<const uint8_t> pixels,
                      int stride) = 0;
};

class VertexShader {
 public:
  virtual ~VertexShader() = default;
  virtual void Release() = 0;
};

class FragmentShader {
 public:
  virtual ~FragmentShader() = default;
  virtual void Release() = 0;
};

class Pipeline {
 public:
  virtual ~Pipeline() = default;
  virtual void Release() = 0;
};

class Program {
 public:
  virtual ~Program() = default;
  virtual void Release() = 0;
};

class Timer {
 public:
  virtual ~Timer() = default;
  virtual void Begin() = 0;
  // The measured time once the GPU has it; nothing while it is not ready.
  virtual std::optional<std::chrono::nanoseconds> Duration() = 0;
  virtual void End() = 0;
  virtual void Release() = 0;
};

// The device. Operations the renderer never calls (compute, timers, CopyTexture) are still
// provided by every back-end.
class Device {
 public:
  virtual ~Device() = default;

  virtual void BeginCompute() = 0;
  // Starts a frame and returns the texture that stands for the output target (nullptr when the
  // back-end has none for an absent target), borrowed until EndFrame. The renderer writes linear
  // colours into it and the back-end stores them sRGB-encoded. Called with no target, false and
  // (0, 0) only to make the device ready for creating resources.
  virtual Texture* BeginFrame(RenderTarget target, bool clear, image::Point viewport) = 0;
  virtual void BeginRenderPass(Texture& texture, LoadDesc desc) = 0;
  virtual void BindImageTexture(int unit, Texture& texture) = 0;
  // 16-bit unsigned indices for DrawElements.
  virtual void BindIndexBuffer(Buffer& buffer) = 0;
  virtual void BindPipeline(Pipeline& pipeline) = 0;
  virtual void BindProgram(Program& program) = 0;
  virtual void BindStorageBuffer(int binding, Buffer& buffer) = 0;
  // Binds for sampling at unit 0 or 1, the binding numbers of the shaders' samplers.
  virtual void BindTexture(int unit, Texture& texture) = 0;
  // The uniform block of the bound pipeline comes from this buffer.
  virtual void BindUniforms(Buffer& buffer) = 0;
  // Vertices start offset bytes into the buffer.
  virtual void BindVertexBuffer(Buffer& buffer, int offset) = 0;
  // Constant for the device's life.
  virtual driver::Caps Caps() const = 0;
  virtual void CopyTexture(Texture& dst, image::Point dst_origin, Texture& src,
                           image::Rectangle src_rect) = 0;
  virtual void DispatchCompute(int x, int y, int z) = 0;
  virtual void DrawArrays(int first, int count) = 0;
  virtual void DrawElements(int first, int count) = 0;
  virtual void EndCompute() = 0;
  virtual void EndFrame() = 0;
  virtual void EndRenderPass() = 0;
  virtual bool IsTimeContinuous() = 0;
  virtual Result<std::unique_ptr<Buffer>> NewBuffer(BufferBinding binding, int size) = 0;
  virtual Result<std::unique_ptr<Program>> NewComputeProgram(const ShaderSources& src) = 0;
  virtual Result<std::unique_ptr<FragmentShader>> NewFragmentShader(const ShaderSources& src) = 0;
  virtual Result<std::unique_ptr<Buffer>> NewImmutableBuffer(BufferBinding binding,
                                                             std::span<const uint8_t> data) = 0;
  // The pipeline stays valid after its two shaders are released.
  virtual Result<std::unique_ptr<Pipeline>> NewPipeline(const PipelineDesc& desc) = 0;
  // kTexture in binding makes it sampleable, kFramebuffer a render target; a minification
  // filter of kLinearMipmapLinear asks for mip levels derived from each upload.
  virtual Result<std::unique_ptr<Texture>> NewTexture(TextureFormat format, int width, int height,
                                                      TextureFilter min_filter, TextureFilter mag_filter,
                                                      BufferBinding binding) = 0;
  virtual std::unique_ptr<Timer> NewTimer() = 0;
  virtual Result<std::unique_ptr<VertexShader>> NewVertexShader(const ShaderSources& src) = 0;
  // Called outside render passes for every texture the next passes sample, after it was last
  // rendered to or uploaded.
  virtual void PrepareTexture(Texture& texture) = 0;
  // Releases the device; the last call on it. Destructors of back-ends call it when it has not run.
  virtual void Release() = 0;
  // The rectangle of the current pass's texture that clip space −1..+1 maps onto.
  virtual void Viewport(int x, int y, int width, int height) = 0;
};

// Registry: one constructor slot per API kind, empty until a back-end fills it (OpenGL and
// Vulkan on this platform, through RegisterBackends). Filling a slot again replaces it.
using NewOpenGLDeviceFunc = Result<std::unique_ptr<Device>> (*)(const OpenGL&);
using NewVulkanDeviceFunc = Result<std::unique_ptr<Device>> (*)(const Vulkan&);
using NewDirect3D11DeviceFunc = Result<std::unique_ptr<Device>> (*)(const Direct3D11&);
using NewMetalDeviceFunc = Result<std::unique_ptr<Device>> (*)(const Metal&);

void SetNewOpenGLDevice(NewOpenGLDeviceFunc f);
void SetNewVulkanDevice(NewVulkanDeviceFunc f);
void SetNewDirect3D11Device(NewDirect3D11DeviceFunc f);
void SetNewMetalDevice(NewMetalDeviceFunc f);

// The device of the slot for api's kind, with the slot's result unchanged; an empty slot fails
// with "driver: no driver available for the API <type name>".
Result<std::unique_ptr<Device>> NewDevice(const API& api);

// Four bytes a pixel (R, G, B, A, premultiplied, sRGB) over rect, rows stride bytes apart from
// the first byte of pix: a view of an image's pixels.
struct ImageView {
  image::Rectangle rect{};
  std::span<const uint8_t> pix{};
  size_t stride = 0;
};

// The whole image into the texture at offset with one Upload of the image's size and stride and
// (height − 1) × stride + width × 4 bytes from its first byte. An empty image, or pixels shorter
// than that, stops.
void UploadImage(Texture& texture, image::Point offset, ImageView img);
void UploadImage(Texture& texture, image::Point offset, const image::RGBAImage& img);

// Stops with "<what> of another back-end".
[[noreturn]] void FatalOtherBackend(std::string_view what);

// obj as the back-end's own type T, or a fatal stop with "<what> of another back-end" when it
// was made by a different device: objects never cross back-ends.
template <class T, class From>
T& Own(From& obj, std::string_view what) {
  T* p = dynamic_cast<T*>(&obj);
  if (p == nullptr) FatalOtherBackend(what);
  return *p;
}

}  // namespace teglo::gpu::driver
