// The Vulkan layer: loading, errors, the device and swapchain choices, memory, pipelines,
// descriptors and synchronisation, on lavapipe under the validation layer.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "teglo/vk/vk.h"
#include "teglo/vk/vk_test_support.h"
#include "testing/gpu/lavapipe.h"

// Tests the Vulkan wrapper on lavapipe: error text and VkResult recovery through wrapping,
// entry-point loading through fake lookups, instance and device creation, the choice functions fed
// by hand-made tables, object creation with injected failures, fences, semaphores and submission,
// and the exact fields the record builders fill. Several tests read the shared seam: creation
// calls record what they were given there, and failures are injected by setting its result fields
// before the call. ResetSeam clears it and TheSeam reads it. The LavapipeDevice fixtures supply
// phys_, device_, queue_ and pool_, and ReleaseDevice ends the device so the validation log can be
// inspected. Death tests run in fresh processes, so the process-wide function table and the
// driver's threads start out unloaded.
TEGLO_REGISTER_VULKAN_VALIDATION();

namespace teglo::vktest {
namespace {

// ---- Errors ---------------------------------------------------------------------------------

TEST(VkError, TextAndCodeThroughWrapping) {
  // Each case pairs a VkResult with the text its leaf error must carry: the word "error" and the
  // code's signed numeric value, positive for the non-error codes too.
  struct Case {
    VkResult result;
    const char* text;
  } cases[] = {
      {VK_ERROR_DEVICE_LOST, "error -4"},
      {VK_SUBOPTIMAL_KHR, "error 1000001003"},
      {VK_ERROR_OUT_OF_DATE_KHR, "error -1000001004"},
      {VK_INCOMPLETE, "error 5"},
  };
  for (const Case& c : cases) {
    // A leaf built straight from a code; ResultOf must hand the same code back.
    teglo::Error leaf = vk::Error(c.result);
    EXPECT_EQ(leaf.Text(), c.text);
    EXPECT_EQ(vk::ResultOf(leaf), c.result);
    // Two layers of wrapping join their prefixes with ": " in outer-to-inner order, and ResultOf
    // must still reach the code at the bottom of the chain.
    teglo::Error wrapped = Wrap("frame", Wrap("vulkan: vkQueueSubmit", leaf));
    EXPECT_EQ(wrapped.Text(), std::string("frame: vulkan: vkQueueSubmit: ") + c.text);
    EXPECT_EQ(vk::ResultOf(wrapped), c.result);
  }
  EXPECT_EQ(vk::ResultOf(teglo::Error("vulkan: no suitable device found")), std::nullopt);
  EXPECT_EQ(vk::ResultOf(Wrap("x", teglo::Error("y"))), std::nullopt);
}

// ---- Loading --------------------------------------------------------------------------------

// A lookup that finds every name but the missing ones (with a dummy pointer) and notes the order
// it was asked in.
struct FakeLibrary {
  // Names this lookup reports as absent; every other name resolves.
  std::set<std::string> missing = {};
  // Every name asked, in call order, so the tests can check both the count and the sequence of
  // lookups.
  std::vector<std::string> asked = {};
  // The returned lambda captures this, so the FakeLibrary must outlive every use of the lookup.
  vk::Lookup Lookup() {
    return [this](const char* name, std::string* why) -> PFN_vkVoidFunction {
      asked.emplace_back(name);
      // A missing name fills *why the way a dynamic linker message would read, so the tests can
      // check that Load appends this reason after its own prefix.
      if (missing.contains(name)) {
        *why = std::string("libfake.so: undefined symbol: ") + name;
        return nullptr;
      }
      // The unary plus turns the captureless lambda into a plain function pointer so it can be
      // cast. The result is non-null, and these tests only compare it against nullptr.
      return reinterpret_cast<PFN_vkVoidFunction>(+[] {});
    };
  }
};

// The Wayland loader comes before the Xlib one, and this order fixes the last two names Load asks
// for: indices 88 and 89 below.
const vk::SurfaceLoader kBothLoaders[] = {&vk::LoadWaylandSurface, &vk::LoadXlibSurface};

// Both vkResetFences and vkCmdDrawIndexed are missing, yet vkCmdDrawIndexed is the one reported.
// It therefore comes first in the lookup order. Load also keeps asking after that first failure
// instead of stopping.
TEST(VkLoad, FirstMissingRequiredNameIsReportedAndTheWholeListIsLookedUp) {
  FakeLibrary lib{.missing = {"vkResetFences", "vkCmdDrawIndexed"}};
  auto fns = vk::Load(lib.Lookup(), kBothLoaders);
  ASSERT_FALSE(fns);
  EXPECT_EQ(fns.error().Text(),
            "vulkan: function \"vkCmdDrawIndexed\" not found: libfake.so: undefined symbol: vkCmdDrawIndexed");
  // 78 required, 10 window-system, then the Wayland and the Xlib creator, in that order.
  ASSERT_EQ(lib.asked.size(), 90u);
  // The counts work out as 78 required names at indices 0 to 77, then 10 window-system names at 78
  // to 87, then the two surface creators: 78 + 10 + 2 = 90.
  EXPECT_EQ(lib.asked.front(), "vkCreateInstance");
  // Index 77 is the last required name, and index 78 the first window-system name.
  EXPECT_EQ(lib.asked[77], "vkGetPhysicalDeviceProperties");
  EXPECT_EQ(lib.asked[78], "vkGetPhysicalDeviceSurfaceSupportKHR");
  EXPECT_EQ(lib.asked[87], "vkQueuePresentKHR");
  EXPECT_EQ(lib.asked[88], "vkCreateWaylandSurfaceKHR");
  EXPECT_EQ(lib.asked[89], "vkCreateXlibSurfaceKHR");
}

TEST(VkLoad, UncalledRequiredNamesStillFailTheLoad) {
  // These entry points fail the load when missing just like the others, whether or not the
  // wrapper's own code ever calls them.
  for (const char* name : {"vkQueueWaitIdle", "vkResetCommandBuffer", "vkFreeDescriptorSets",
                           "vkResetDescriptorPool", "vkGetPhysicalDeviceProperties"}) {
    FakeLibrary lib{.missing = {name}};
    // An empty loader list: only required and window-system names are asked.
    auto fns = vk::Load(lib.Lookup(), {});
    ASSERT_FALSE(fns) << name;
    // The error text names the missing function in double quotes.
    EXPECT_NE(fns.error().Text().find(std::string("\"") + name + "\""), std::string::npos);
  }
}

// Absent window-system entries and an absent platform creator leave their slots null while the
// load succeeds. Required entries such as vkCmdDrawIndexed and the window-system entries that are
// present are still filled.
TEST(VkLoad, MissingWindowSystemAndPlatformNamesAreTolerated) {
  FakeLibrary lib{.missing = {"vkQueuePresentKHR", "vkCreateXlibSurfaceKHR", "vkDestroySurfaceKHR"}};
  auto fns = vk::Load(lib.Lookup(), kBothLoaders);
  ASSERT_TRUE(fns) << fns.error().Text();
  EXPECT_EQ(fns->vkQueuePresentKHR, nullptr);
  EXPECT_EQ(fns->vkDestroySurfaceKHR, nullptr);
  EXPECT_EQ(fns->vkCreateXlibSurfaceKHR, nullptr);
  EXPECT_NE(fns->vkCreateWaylandSurfaceKHR, nullptr);
  EXPECT_NE(fns->vkAcquireNextImageKHR, nullptr);
  EXPECT_NE(fns->vkCmdDrawIndexed, nullptr);
}

// With only the Xlib loader registered, the Wayland slot stays null even though the lookup would
// have found its name.
TEST(VkLoad, PlatformSlotsAreFilledOnlyByRegisteredLoaders) {
  FakeLibrary lib;
  const vk::SurfaceLoader xlib_only[] = {&vk::LoadXlibSurface};
  auto fns = vk::Load(lib.Lookup(), xlib_only);
  ASSERT_TRUE(fns);
  EXPECT_EQ(fns->vkCreateWaylandSurfaceKHR, nullptr);
  EXPECT_NE(fns->vkCreateXlibSurfaceKHR, nullptr);
  // The Xlib creator is the final name asked, after all required and window-system names.
  EXPECT_EQ(lib.asked.back(), "vkCreateXlibSurfaceKHR");
}

// In a process of its own: the process table loads once.
TEST(VkLoadDeathTest, AnUnloadableLibraryFailsEveryCreateInstanceAlikeAndIsOpenedOnce) {
  // Under gtest's threadsafe style the child re-executes the test binary, so the process-wide
  // table is still unloaded when the first CreateInstance runs.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits 0 only if both calls fail with identical text carrying the library prefix and
  // the opener ran exactly once. Its stderr line lets the regex also check the loader's own
  // message.
  EXPECT_EXIT(
      {
        static int opened = 0;
        vk::SetOpenerForTesting([] {
          // The opener is a captureless lambda, so the count lives in a static that it can reach
          // without capturing.
          ++opened;
          // Opening this name fails, and that failure is what both CreateInstance calls must
          // report.
          return vk::OpenLibrary("libteglo-no-such-vulkan.so.1");
        });
        auto first = vk::CreateInstance({});
        auto second = vk::CreateInstance({"VK_KHR_surface"});
        bool ok = !first && !second && first.error().Text() == second.error().Text() &&
                  first.error().Text().starts_with("vulkan: libteglo-no-such-vulkan.so.1: ") && opened == 1;
        std::fprintf(stderr, "%s|%s|%d\n", first ? "" : first.error().Text().c_str(),
                     second ? "" : second.error().Text().c_str(), opened);
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "vulkan: libteglo-no-such-vulkan.so.1: .*cannot open shared object file");
}

// With four window-system and platform entry points withheld, each wrapper call returns an "is not
// offered by the Vulkan loader" error instead of calling through a null pointer.
TEST(VkLoadDeathTest, AMissingWindowSystemEntryPointIsReportedNotCalled) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        vk::RegisterSurfaceLoaders();
        vk::SetOpenerForTesting([]() -> std::expected<vk::Lookup, std::string> {
          // The real loader is opened first; withheld names are then filtered out in front of it.
          auto inner = vk::OpenLibrary("libvulkan.so.1");
          // An open failure is passed through unchanged, and CreateInstance then reports it.
          if (!inner) return inner;
          // inner is captured by value so the lookup stays usable after this opener returns.
          return vk::Lookup([inner = *inner](const char* name, std::string* why) -> PFN_vkVoidFunction {
            std::string n = name;
            // The four withheld names: one platform creator and three window-system entries, none
            // of them among the required names, so loading still succeeds.
            if (n == "vkCreateXlibSurfaceKHR" || n == "vkAcquireNextImageKHR" || n == "vkQueuePresentKHR" ||
                n == "vkCreateSwapchainKHR") {
              *why = "left out by the test";
              return nullptr;
            }
            // Every other name goes to the real library, including its reason on failure.
            return inner(name, why);
          });
        });
        gputest::VulkanValidation::Collect();
        auto instance = vk::CreateInstance({});
        gputest::VulkanValidation::InstanceCreated();
        if (!instance) {
          // Exiting 1 makes ExitedWithCode(0) fail, with the CreateInstance error visible in the
          // captured stderr.
          std::fprintf(stderr, "CreateInstance: %s\n", instance.error().Text().c_str());
          // Reached only when the instance itself could not be made.
          std::exit(1);
        }
        auto surface = vk::CreateXlibSurface(*instance, nullptr, 0);
        auto swapchain = vk::CreateSwapchain(VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE, 1, 1, VK_NULL_HANDLE);
        vk::Acquired acquired = vk::AcquireNextImage(VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE);
        auto presented = vk::PresentQueue(VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE, 0);
        vk::DestroyInstance(*instance);
        std::fprintf(stderr, "%s\n%s\n%s\n%s\n", surface ? "made" : surface.error().Text().c_str(),
                     swapchain ? "made" : swapchain.error().Text().c_str(),
                     acquired.status ? "acquired" : acquired.status.error().Text().c_str(),
                     presented ? "presented" : presented.error().Text().c_str());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "vulkan: vkCreateXlibSurfaceKHR is not offered by the Vulkan loader\n"
      "vulkan: vkCreateSwapchainKHR is not offered by the Vulkan loader\n"
      "vulkan: vkAcquireNextImageKHR is not offered by the Vulkan loader\n"
      "vulkan: vkQueuePresentKHR is not offered by the Vulkan loader\n");
}

// ---- Instance and device choice ---------------------------------------------------------------

TEST(VkInstance, NoLayersVulkan10AndTheNullSurfaceChoosesLavapipe) {
  // Clears what earlier tests recorded, so the fields read below come from this CreateInstance
  // call alone.
  ResetSeam();
  auto instance = NewInstance({"VK_KHR_surface"});
  ASSERT_TRUE(instance) << instance.error().Text();
  // The seam holds what vkCreateInstance was given, read back field by field below.
  ASSERT_TRUE(TheSeam().instance);
  // 4194304 is 1 << 22, the packed form of API version 1.0 that the test's name asks for.
  EXPECT_EQ(TheSeam().instance->api_version, 4194304u);
  EXPECT_EQ(TheSeam().instance->layers, 0u);
  EXPECT_FALSE(TheSeam().instance->has_app_name);
  EXPECT_EQ(TheSeam().instance->extensions, std::vector<std::string>{"VK_KHR_surface"});

  // VK_NULL_HANDLE means no surface. Without a surface a CPU device is admissible, so lavapipe can
  // be chosen.
  auto choice = vk::ChoosePhysicalDevice(*instance, VK_NULL_HANDLE);
  ASSERT_TRUE(choice) << choice.error().Text();
  VkPhysicalDeviceProperties props = vk::GetPhysicalDeviceProperties(choice->device);
  EXPECT_EQ(props.deviceType, VK_PHYSICAL_DEVICE_TYPE_CPU);
  // Lavapipe reports itself as an llvmpipe device.
  EXPECT_NE(std::string(props.deviceName).find("llvmpipe"), std::string::npos) << props.deviceName;
  auto families = vk::GetPhysicalDeviceQueueFamilyProperties(choice->device);
  // The chosen family must index into the device's real family list before it is used below.
  ASSERT_LT(choice->queue_family, static_cast<int>(families.size()));
  VkQueueFlags wanted = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;
  // The chosen family offers both GRAPHICS and COMPUTE, with other bits allowed alongside them.
  EXPECT_EQ(families[static_cast<size_t>(choice->queue_family)].queueFlags & wanted, wanted);

  // No device extensions asked for. The seam then shows one queue at priority 1.0, no layers and
  // no features.
  auto device = vk::CreateDeviceAndQueue(choice->device, choice->queue_family, {});
  ASSERT_TRUE(device) << device.error().Text();
  ASSERT_TRUE(TheSeam().device);
  EXPECT_EQ(TheSeam().device->queue_infos, 1u);
  EXPECT_EQ(TheSeam().device->queue_family, static_cast<uint32_t>(choice->queue_family));
  EXPECT_EQ(TheSeam().device->queue_count, 1u);
  EXPECT_EQ(TheSeam().device->priority, 1.0f);
  EXPECT_EQ(TheSeam().device->layers, 0u);
  EXPECT_FALSE(TheSeam().device->features);
  EXPECT_TRUE(TheSeam().device->extensions.empty());
  EXPECT_NE(vk::GetDeviceQueue(*device, choice->queue_family, 0), VK_NULL_HANDLE);
  EXPECT_TRUE(vk::DeviceWaitIdle(*device));
  // The device is destroyed before the instance it came from.
  vk::DestroyDevice(*device);
  vk::DestroyInstance(*instance);
  // Checks the validation log collected over the whole instance and device lifetime.
  ExpectCleanValidationLog("instance and device");
}

// The driver's failure code survives as both the text ("error -7") and the VkResult that ResultOf
// returns.
TEST(VkInstance, AnUnknownExtensionKeepsTheDriversCode) {
  auto instance = NewInstance({"VK_TEGLO_no_such_extension"});
  ASSERT_FALSE(instance);
  EXPECT_EQ(instance.error().Text(), "vulkan: vkCreateInstance: error -7");
  EXPECT_EQ(vk::ResultOf(instance.error()), VK_ERROR_EXTENSION_NOT_PRESENT);
}

// ---- The choices over listed values -------------------------------------------------------------

VkSurfaceFormatKHR Fmt(VkFormat f, VkColorSpaceKHR cs = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR) { return {f, cs}; }

// From the cases: the first offered entry that is B8G8R8A8_SRGB or R8G8B8A8_SRGB in the
// SRGB_NONLINEAR colour space wins, in offer order. UNORM formats are skipped even when listed
// first, an sRGB format in another colour space does not count, and an empty list gives nullopt.
TEST(VkChoice, SurfaceFormats) {
  struct Case {
    std::vector<VkSurfaceFormatKHR> offered;
    std::optional<VkFormat> chosen;
  } cases[] = {
      {{Fmt(VK_FORMAT_B8G8R8A8_SRGB), Fmt(VK_FORMAT_R8G8B8A8_SRGB)}, VK_FORMAT_B8G8R8A8_SRGB},
      {{Fmt(VK_FORMAT_R8G8B8A8_SRGB), Fmt(VK_FORMAT_B8G8R8A8_SRGB)}, VK_FORMAT_R8G8B8A8_SRGB},
      {{Fmt(VK_FORMAT_B8G8R8A8_UNORM), Fmt(VK_FORMAT_B8G8R8A8_SRGB)}, VK_FORMAT_B8G8R8A8_SRGB},
      {{Fmt(VK_FORMAT_B8G8R8A8_UNORM)}, std::nullopt},
      {{Fmt(VK_FORMAT_B8G8R8A8_SRGB, VK_COLOR_SPACE_DISPLAY_P3_NONLINEAR_EXT),
        Fmt(VK_FORMAT_R8G8B8A8_SRGB, VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT)},
       std::nullopt},
      {{}, std::nullopt},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto got = vk::ChooseSurfaceFormat(cases[i].offered);
    // Presence is compared first, so a wrong nullopt stops the case before a missing value is
    // dereferenced.
    ASSERT_EQ(got.has_value(), cases[i].chosen.has_value()) << "case " << i;
    if (got) {
      EXPECT_EQ(got->format, *cases[i].chosen) << "case " << i;
      EXPECT_EQ(got->colorSpace, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR);
    }
  }
}

// The first of MAILBOX or FIFO in offer order wins: FIFO listed before MAILBOX gives FIFO, and
// MAILBOX before FIFO gives MAILBOX. IMMEDIATE and FIFO_RELAXED are never chosen, so a list of
// only those, or an empty list, gives nullopt.
TEST(VkChoice, PresentModes) {
  using M = std::vector<VkPresentModeKHR>;
  struct Case {
    M offered;
    std::optional<VkPresentModeKHR> chosen;
  } cases[] = {
      {{VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_MAILBOX_KHR}, VK_PRESENT_MODE_FIFO_KHR},
      {{VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_MAILBOX_KHR, VK_PRESENT_MODE_FIFO_KHR},
       VK_PRESENT_MODE_MAILBOX_KHR},
      {{VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_FIFO_RELAXED_KHR}, std::nullopt},
      {{}, std::nullopt},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(vk::ChoosePresentMode(cases[i].offered), cases[i].chosen) << i;
}

TEST(VkChoice, CompositeAlphaIsTheLowestOfferedBit) {
  // 0x9 sets bits 0 and 3; the lowest, bit 0, is OPAQUE.
  EXPECT_EQ(vk::ChooseCompositeAlpha(0x9), VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR);
  // 0x6 sets bits 1 and 2; bit 1 is PRE_MULTIPLIED.
  EXPECT_EQ(vk::ChooseCompositeAlpha(0x6), VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR);
  // 0x8 has only bit 3 set, which is INHERIT.
  EXPECT_EQ(vk::ChooseCompositeAlpha(0x8), VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR);
  // None offered (the standard promises one): opaque, and no endless search.
  EXPECT_EQ(vk::ChooseCompositeAlpha(0), VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR);
}

// A family with the given flags and one queue; every other field is zeroed.
VkQueueFamilyProperties Family(VkQueueFlags flags) {
  VkQueueFamilyProperties f{};
  f.queueFlags = flags;
  f.queueCount = 1;
  return f;
}

// Families 0 and 1 each lack one wanted bit. Family 2 has both plus TRANSFER, and family 3 has
// exactly both. A family fits when it holds all wanted bits, with extra bits allowed.
TEST(VkChoice, QueueFamilies) {
  const VkQueueFlags gc = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;
  std::vector<VkQueueFamilyProperties> fams = {Family(VK_QUEUE_GRAPHICS_BIT), Family(VK_QUEUE_COMPUTE_BIT),
                                               Family(gc | VK_QUEUE_TRANSFER_BIT), Family(gc)};
  std::vector<int> asked;
  // Records which family indices the present-support callback was asked about.
  auto all_present = [&](int f) -> Result<bool> {
    asked.push_back(f);
    return true;
  };
  // A GRAPHICS-only family that can present is never chosen; GRAPHICS | COMPUTE | TRANSFER is.
  auto got = vk::ChooseQueueFamily(fams, gc, all_present);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 2);
  // Families 0 and 1 are rejected on their flags before support is asked, and the search stops at
  // 2 once it presents.
  EXPECT_EQ(asked, std::vector<int>{2});  // support is asked only of fitting families
  // Without a surface nothing is asked.
  EXPECT_EQ(*vk::ChooseQueueFamily(fams, gc, nullptr), 2);
  // The first fitting family that presents.
  auto only_last = [](int f) -> Result<bool> { return f == 3; };
  EXPECT_EQ(*vk::ChooseQueueFamily(fams, gc, only_last), 3);
  auto none = [](int) -> Result<bool> { return false; };
  // No family presents: the call succeeds with nullopt inside, not an error.
  EXPECT_EQ(*vk::ChooseQueueFamily(fams, gc, none), std::nullopt);
  // A failing support query ends the search, and its wrapped error comes back unchanged.
  auto failing = [](int) -> Result<bool> {
    return Fail(Wrap("vulkan: vkGetPhysicalDeviceSurfaceSupportKHR", vk::Error(VK_ERROR_SURFACE_LOST_KHR)));
  };
  auto err = vk::ChooseQueueFamily(fams, gc, failing);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(), "vulkan: vkGetPhysicalDeviceSurfaceSupportKHR: error -1000000000");
}

// Devices described by tables for ChooseDevice.
struct FakeDevice {
  // Each default passes every rule: a discrete GPU with one GRAPHICS | COMPUTE family that
  // presents, an sRGB format and FIFO. Each case overrides only the field it tests.
  VkPhysicalDeviceType type = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
  std::vector<VkQueueFamilyProperties> families = {Family(VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT)};
  bool presents = true;
  std::vector<VkSurfaceFormatKHR> formats = {Fmt(VK_FORMAT_B8G8R8A8_SRGB)};
  std::vector<VkPresentModeKHR> modes = {VK_PRESENT_MODE_FIFO_KHR};
  // Any code other than VK_SUCCESS makes the formats query fail with that code, wrapped.
  VkResult formats_result = VK_SUCCESS;
};

struct FakeDevices {
  std::vector<FakeDevice> devices;
  std::vector<VkPhysicalDevice> handles;
  // Handles are 1 to n cast to VkPhysicalDevice, so none equals VK_NULL_HANDLE.
  explicit FakeDevices(std::vector<FakeDevice> d) : devices(std::move(d)) {
    for (size_t i = 0; i < devices.size(); ++i) handles.push_back(reinterpret_cast<VkPhysicalDevice>(i + 1));
  }
  // Reverses the handle encoding: handle 1 is devices[0].
  const FakeDevice& Of(VkPhysicalDevice h) const { return devices[reinterpret_cast<size_t>(h) - 1]; }
  // Every query captures this, so these FakeDevices must outlive the returned queries.
  vk::DeviceQueries Queries() const {
    return {
        .properties =
            [this](VkPhysicalDevice h) {
              VkPhysicalDeviceProperties p{};
              p.deviceType = Of(h).type;
              return p;
            },
        .families = [this](VkPhysicalDevice h) { return Of(h).families; },
        .presents = [this](VkPhysicalDevice h, int) -> Result<bool> { return Of(h).presents; },
        .formats = [this](VkPhysicalDevice h) -> Result<std::vector<VkSurfaceFormatKHR>> {
          if (Of(h).formats_result != VK_SUCCESS) {
            return Fail(Wrap("vulkan: vkGetPhysicalDeviceSurfaceFormatsKHR", vk::Error(Of(h).formats_result)));
          }
          return Of(h).formats;
        },
        .present_modes = [this](VkPhysicalDevice h) -> Result<std::vector<VkPresentModeKHR>> {
          return Of(h).modes;
        },
    };
  }
};

// ChooseDevice takes the first device in list order that passes all rules, with no ranking by
// type. A CPU device is rejected only when a surface is wanted and admit_cpu is off. Formats,
// present modes and present support are checked only with a surface.
TEST(VkChoice, Devices) {
  const FakeDevice cpu{.type = VK_PHYSICAL_DEVICE_TYPE_CPU};
  const FakeDevice gpu{};
  const FakeDevice unorm_only{.formats = {Fmt(VK_FORMAT_B8G8R8A8_UNORM)}};
  const FakeDevice p3_only{.formats = {Fmt(VK_FORMAT_B8G8R8A8_SRGB, VK_COLOR_SPACE_DISPLAY_P3_NONLINEAR_EXT)}};
  const FakeDevice immediate_only{.modes = {VK_PRESENT_MODE_IMMEDIATE_KHR}};
  const FakeDevice graphics_only{.families = {Family(VK_QUEUE_GRAPHICS_BIT)}};
  const FakeDevice no_present{.presents = false};
  struct Case {
    const char* name;
    std::vector<FakeDevice> devices;
    bool surface;
    // Index into the case's device list of the expected pick.
    int chosen;  // index, or -1 for "no suitable device"
    // The optional fourth argument of ChooseDevice; it lets a CPU device through with a surface
    // but waives no other rule.
    bool admit_cpu = false;
  } cases[] = {
      {"a CPU device before a GPU is skipped with a surface", {cpu, gpu}, true, 1},
      {"and may be chosen without one", {cpu, gpu}, false, 0},
      {"a lone CPU device with a surface", {cpu}, true, -1},
      {"no ranking: an integrated GPU first wins",
       {FakeDevice{.type = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU}, gpu},
       true,
       0},
      {"only UNORM formats", {unorm_only, unorm_only}, true, -1},
      {"sRGB formats in another colour space", {p3_only}, true, -1},
      {"formats do not matter without a surface", {unorm_only}, false, 0},
      {"no MAILBOX or FIFO", {immediate_only, gpu}, true, 1},
      {"no GRAPHICS | COMPUTE family", {graphics_only, gpu}, false, 1},
      {"no family presents", {no_present, gpu}, true, 1},
      {"no devices", {}, false, -1},
      {"the tests' choice admits a lone CPU device with a surface", {cpu}, true, 0, true},
      {"and the first one before a GPU", {cpu, gpu}, true, 0, true},
      {"yet keeps every other rule",
       {FakeDevice{.type = VK_PHYSICAL_DEVICE_TYPE_CPU, .presents = false}},
       true,
       -1,
       true},
  };
  for (const Case& c : cases) {
    FakeDevices fake(c.devices);
    // Fresh handles are built per case, so handle 1 is always the case's first device.
    auto got = vk::ChooseDevice(fake.handles, c.surface, fake.Queries(), c.admit_cpu);
    if (c.chosen < 0) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Text(), "vulkan: no suitable device found") << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      EXPECT_EQ(got->device, fake.handles[static_cast<size_t>(c.chosen)]) << c.name;
      // Every fake device has a single family, so the chosen family is always 0.
      EXPECT_EQ(got->queue_family, 0) << c.name;
    }
  }
  // A failing query ends the whole choice with its error, even with a good device after it.
  FakeDevices failing({FakeDevice{.formats_result = VK_ERROR_SURFACE_LOST_KHR}, gpu});
  // The first device's formats query fails. The choice ends there with that error and never
  // reaches the good GPU second in the list.
  auto got = vk::ChooseDevice(failing.handles, true, failing.Queries());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "vulkan: vkGetPhysicalDeviceSurfaceFormatsKHR: error -1000000000");
  // The code inside the wrapped query error is still reachable.
  EXPECT_EQ(vk::ResultOf(got.error()), VK_ERROR_SURFACE_LOST_KHR);
}

// Fixed extents of 1x2 to 4096x8192 and an identity current transform; the counts, alpha and
// transforms come from the caller.
VkSurfaceCapabilitiesKHR Caps(uint32_t min_images, uint32_t max_images, VkCompositeAlphaFlagsKHR alpha,
                              VkSurfaceTransformFlagsKHR transforms) {
  VkSurfaceCapabilitiesKHR c{};
  c.minImageCount = min_images;
  c.maxImageCount = max_images;
  c.minImageExtent = {1, 2};
  c.maxImageExtent = {4096, 8192};
  c.supportedCompositeAlpha = alpha;
  c.supportedTransforms = transforms;
  c.currentTransform = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
  return c;
}

TEST(VkChoice, SwapchainSettings) {
  std::vector<VkSurfaceFormatKHR> formats = {Fmt(VK_FORMAT_B8G8R8A8_UNORM), Fmt(VK_FORMAT_R8G8B8A8_SRGB)};
  std::vector<VkPresentModeKHR> modes = {VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_FIFO_KHR};
  // Worked choice: min count 2 of a range 2 to 8 gives 2. The UNORM first format is skipped for
  // R8G8B8A8_SRGB, IMMEDIATE is skipped for FIFO, and alpha 0x6 gives PRE_MULTIPLIED as its lowest
  // bit.
  auto s = vk::ChooseSwapchainSettings(Caps(2, 8, 0x6, 0x1), formats, modes);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->min_image_count, 2u);  // exactly the minimum
  EXPECT_EQ(s->format.format, VK_FORMAT_R8G8B8A8_SRGB);
  EXPECT_EQ(s->present_mode, VK_PRESENT_MODE_FIFO_KHR);
  EXPECT_EQ(s->composite_alpha, VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR);

  // Without identity among the supported transforms, whatever the current one.
  VkSurfaceCapabilitiesKHR rotated = Caps(2, 8, 0x1, VK_SURFACE_TRANSFORM_ROTATE_90_BIT_KHR);
  // The current transform is also rotated; the settings fail anyway because identity is missing
  // from the supported mask.
  rotated.currentTransform = VK_SURFACE_TRANSFORM_ROTATE_90_BIT_KHR;
  auto e = vk::ChooseSwapchainSettings(rotated, formats, modes);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "vulkan: VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR not supported");

  std::vector<VkSurfaceFormatKHR> unorm = {Fmt(VK_FORMAT_B8G8R8A8_UNORM)};
  std::vector<VkPresentModeKHR> immediate = {VK_PRESENT_MODE_IMMEDIATE_KHR};
  // A bad format list and a bad mode list each produce the same combined error.
  for (auto [f, m] : {std::pair{unorm, modes}, std::pair{formats, immediate}}) {
    auto n = vk::ChooseSwapchainSettings(Caps(2, 8, 0x1, 0x1), f, m);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().Text(), "vulkan: no valid format and present mode found");
  }

  EXPECT_EQ(vk::SurfaceCapabilitiesMinExtent(Caps(2, 8, 1, 1)), (vk::Extent{1, 2}));
  EXPECT_EQ(vk::SurfaceCapabilitiesMaxExtent(Caps(2, 8, 1, 1)), (vk::Extent{4096, 8192}));
  VkSurfaceCapabilitiesKHR huge = Caps(2, 8, 1, 1);
  huge.maxImageExtent = {0xFFFFFFFF, 0xFFFFFFFF};
  // The literal is a long long, so Extent is expected to carry the full unsigned maximum instead
  // of wrapping it to a negative value.
  EXPECT_EQ(vk::SurfaceCapabilitiesMaxExtent(huge), (vk::Extent{4294967295LL, 4294967295LL}));
}

TEST(VkChoice, MemoryTypes) {
  VkPhysicalDeviceMemoryProperties props{};
  props.memoryTypeCount = 3;
  props.memoryTypes[0].propertyFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
  props.memoryTypes[1].propertyFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  props.memoryTypes[2].propertyFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
  // Index 5 holds every flag but lies past memoryTypeCount 3, so the case with only bit 5 allowed
  // finds nothing.
  props.memoryTypes[5].propertyFlags = 0xFF;  // beyond the count: never chosen
  struct Case {
    uint32_t allowed;
    VkMemoryPropertyFlags wanted;
    std::optional<uint32_t> index;
  } cases[] = {
      {0b110, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 2},
      {0b110, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, 1},
      {0b111, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0},
      {0b110, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, 1},
      {0b001, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, std::nullopt},
      {0, 0, std::nullopt},
      {0xFFFFFFFF, 0, 0},
      {0b100000, 0, std::nullopt},
      {0b110, VK_MEMORY_PROPERTY_HOST_CACHED_BIT, std::nullopt},
  };
  // The lowest allowed index whose flags contain all wanted bits wins. An empty allowed mask gives
  // nullopt, and wanted 0 with all allowed gives type 0.
  for (const Case& c : cases) {
    EXPECT_EQ(vk::FindMemoryTypeIndex(props, c.allowed, c.wanted), c.index) << c.allowed << " " << c.wanted;
  }
}

// ---- Memory, images, buffers, samplers -------------------------------------------------------------

using VkMemory = LavapipeDevice;

TEST_F(VkMemory, FailedCreationsLeaveNothingBehind) {
  struct Case {
    const char* name;
    // Sets the failure to inject into the seam before the creations run.
    void (*arrange)(Seam&);
    const char* image_error;
    // nullptr means the buffer creation is not attempted for that case.
    const char* buffer_error;
    // nullopt where the error comes from the wrapper itself, not from a driver call.
    std::optional<VkResult> code;
  } cases[] = {
      {"no memory type", [](Seam& s) { s.no_image_memory_types = true; },
       "vulkan: no memory type suitable for images found", nullptr, std::nullopt},
      {"allocation", [](Seam& s) { s.allocate_memory = VK_ERROR_OUT_OF_DEVICE_MEMORY; },
       "vulkan: vkAllocateMemory: error -2", "vulkan: vkAllocateMemory: error -2", VK_ERROR_OUT_OF_DEVICE_MEMORY},
      {"bind", [](Seam& s) {
         s.bind_image_memory = VK_ERROR_OUT_OF_HOST_MEMORY;
         s.bind_buffer_memory = VK_ERROR_OUT_OF_HOST_MEMORY;
       },
       "vulkan: vkBindImageMemory: error -1", "vulkan: vkBindBufferMemory: error -1", VK_ERROR_OUT_OF_HOST_MEMORY},
  };
  for (const Case& c : cases) {
    // Each case starts from a reset seam so one case's injected failure cannot leak into the next.
    ResetSeam();
    c.arrange(TheSeam());
    // The image needs memory, an allocation and a bind, so it reaches each injected failure point
    // in turn.
    auto image = vk::CreateImage(phys_, device_, VK_FORMAT_R8G8B8A8_UNORM, 16, 8, 1,
                                 VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
    ASSERT_FALSE(image) << c.name;
    EXPECT_EQ(image.error().Text(), c.image_error) << c.name;
    EXPECT_EQ(vk::ResultOf(image.error()), c.code) << c.name;
    if (c.buffer_error != nullptr) {
      auto buffer = vk::CreateBuffer(phys_, device_, 256, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                     VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT);
      ASSERT_FALSE(buffer) << c.name;
      EXPECT_EQ(buffer.error().Text(), c.buffer_error) << c.name;
    }
  }
  // Clears the last injection so only the impossible property mask below causes the failure.
  ResetSeam();
  // A buffer asking for memory properties no type has.
  auto buffer = vk::CreateBuffer(phys_, device_, 256, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, 0x80000000u);
  ASSERT_FALSE(buffer);
  EXPECT_EQ(buffer.error().Text(), "vulkan: no memory suitable for buffers found");
  // The object tracker reports what outlives the device.
  ReleaseDevice();
  ExpectCleanValidationLog("after failed creations");
}

// The check above has teeth: an object left alive is reported when the device is destroyed.
TEST_F(VkMemory, TheObjectTrackerReportsWhatOutlivesTheDevice) {
  // Deliberately never destroyed, so ReleaseDevice has something to report.
  auto fence = vk::CreateFence(device_, 0);
  ASSERT_TRUE(fence);
  ReleaseDevice();
  // Takes the log collected so far, so the leak report does not stay behind for later checks.
  std::string log = gputest::VulkanValidation::TakeLog();
  EXPECT_NE(log.find("VkFence"), std::string::npos) << log;
  EXPECT_NE(log.find("has not been destroyed"), std::string::npos) << log;
}

TEST_F(VkMemory, ImagesBuffersViewsAndMappings) {
  // A 64x32 image with 7 mip levels, sampled and used as a transfer destination.
  auto image = vk::CreateImage(phys_, device_, VK_FORMAT_R8G8B8A8_SRGB, 64, 32, 7,
                               VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
  ASSERT_TRUE(image) << image.error().Text();
  EXPECT_NE(image->memory, VK_NULL_HANDLE);
  auto view = vk::CreateImageView(device_, image->image, VK_FORMAT_R8G8B8A8_SRGB);
  ASSERT_TRUE(view) << view.error().Text();

  auto buffer = vk::CreateBuffer(phys_, device_, 1000, VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                 VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
  ASSERT_TRUE(buffer) << buffer.error().Text();
  // Maps 900 bytes starting at byte 100, so span index 0 is buffer byte 100 and index 899 is
  // buffer byte 999.
  auto bytes = vk::MapMemory(device_, buffer->memory, 100, 900);
  ASSERT_TRUE(bytes) << bytes.error().Text();
  EXPECT_EQ(bytes->size(), 900u);
  (*bytes)[0] = std::byte{7};
  (*bytes)[899] = std::byte{9};
  // Unmapped before mapping the same memory again.
  vk::UnmapMemory(device_, buffer->memory);
  // The whole buffer, where the two writes show up at 100 and 999.
  auto again = vk::MapMemory(device_, buffer->memory, 0, 1000);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[100], std::byte{7});
  EXPECT_EQ((*again)[999], std::byte{9});
  vk::UnmapMemory(device_, buffer->memory);

  // Lavapipe's features for this format include sampling and colour attachment.
  VkFormatFeatureFlags features = vk::GetPhysicalDeviceFormatProperties(phys_, VK_FORMAT_R8G8B8A8_UNORM);
  EXPECT_NE(features & VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT, 0u);
  EXPECT_NE(features & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT, 0u);

  // The view goes before its image, and each memory block is freed only after its image or buffer
  // is destroyed.
  vk::DestroyImageView(device_, *view);
  vk::DestroyImage(device_, image->image);
  vk::FreeMemory(device_, image->memory);
  vk::DestroyBuffer(device_, buffer->buffer);
  vk::FreeMemory(device_, buffer->memory);
}

TEST_F(VkMemory, SamplerFieldsLandWhereTheyBelong) {
  auto sampler = vk::CreateSampler(device_, VK_FILTER_LINEAR, VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_LINEAR);
  ASSERT_TRUE(sampler) << sampler.error().Text();
  ASSERT_TRUE(TheSeam().sampler);
  const VkSamplerCreateInfo& s = *TheSeam().sampler;
  // The first filter argument goes to minFilter and the second to magFilter. The raw values 1 and
  // 0 compared here are LINEAR and NEAREST.
  EXPECT_EQ(s.minFilter, 1);
  EXPECT_EQ(s.magFilter, 0);
  EXPECT_EQ(s.mipmapMode, 1);
  EXPECT_EQ(s.addressModeU, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE);
  EXPECT_EQ(s.addressModeV, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE);
  // U and V clamp while W repeats.
  EXPECT_EQ(s.addressModeW, VK_SAMPLER_ADDRESS_MODE_REPEAT);
  EXPECT_EQ(s.anisotropyEnable, VK_FALSE);
  EXPECT_EQ(s.compareEnable, VK_FALSE);
  EXPECT_EQ(s.minLod, 0.0f);
  // A maxLod of 1000 with minLod 0 leaves every mip level reachable.
  EXPECT_EQ(s.maxLod, 1000.0f);
  EXPECT_EQ(s.borderColor, VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK);
  EXPECT_EQ(s.unnormalizedCoordinates, VK_FALSE);
  EXPECT_EQ(s.pNext, nullptr);
  vk::DestroySampler(device_, *sampler);
}

// ---- Synchronisation ----------------------------------------------------------------------------

using VkSync = LavapipeDevice;

TEST_F(VkSync, FencesAndSemaphores) {
  auto signalled = vk::CreateFence(device_, VK_FENCE_CREATE_SIGNALED_BIT);
  auto plain = vk::CreateFence(device_, 0);
  ASSERT_TRUE(signalled && plain);
  VkFence both[] = {*signalled, *plain};
  VkFence one[] = {*signalled};
  // The created-signalled fence is waited on without any submission.
  ASSERT_TRUE(vk::WaitForFences(device_, one));
  // Both fences end up unsignalled before the submissions below.
  ASSERT_TRUE(vk::ResetFences(device_, both));

  // Empty lists call nothing.
  const int waits = TheSeam().wait_for_fences_calls, resets = TheSeam().reset_fences_calls;
  EXPECT_TRUE(vk::WaitForFences(device_, {}));
  EXPECT_TRUE(vk::ResetFences(device_, {}));
  EXPECT_EQ(TheSeam().wait_for_fences_calls, waits);
  EXPECT_EQ(TheSeam().reset_fences_calls, resets);

  // A submission signals a semaphore that the next one waits on; both fences end signalled.
  auto sem = vk::CreateSemaphore(device_);
  ASSERT_TRUE(sem) << sem.error().Text();
  // Both buffers come from the fixture's pool_.
  auto a = vk::AllocateCommandBuffer(device_, pool_);
  auto b = vk::AllocateCommandBuffer(device_, pool_);
  ASSERT_TRUE(a && b);
  // Each buffer is recorded empty; the submission order is what this test exercises.
  for (VkCommandBuffer cb : {*a, *b}) {
    ASSERT_TRUE(vk::BeginCommandBuffer(cb));
    ASSERT_TRUE(vk::EndCommandBuffer(cb));
  }
  VkSemaphore sems[] = {*sem};
  VkPipelineStageFlags stages[] = {VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT};
  // a signals the semaphore and plain, so the seam shows one signal.
  ASSERT_TRUE(vk::QueueSubmit(queue_, *a, {}, {}, sems, *plain));
  EXPECT_EQ(TheSeam().submit->signals, 1u);
  // b waits on that semaphore at one stage. This submission has one wait with its stage array and
  // no signals.
  ASSERT_TRUE(vk::QueueSubmit(queue_, *b, sems, stages, {}, *signalled));
  EXPECT_EQ(TheSeam().submit->submits, 1u);
  EXPECT_EQ(TheSeam().submit->command_buffers, 1u);
  EXPECT_EQ(TheSeam().submit->waits, 1u);
  EXPECT_TRUE(TheSeam().submit->wait_stage_array);
  EXPECT_EQ(TheSeam().submit->signals, 0u);
  // Both fences are now signalled: plain by a's submission and signalled by b's.
  ASSERT_TRUE(vk::WaitForFences(device_, both));

  // Stage masks without wait semaphores: submitted without waiting.
  ASSERT_TRUE(vk::ResetFences(device_, one));
  ASSERT_TRUE(vk::BeginCommandBuffer(*a));  // implicitly reset: the pool allows it
  ASSERT_TRUE(vk::EndCommandBuffer(*a));
  // Stage masks given without wait semaphores are dropped: no waits and no stage array reach the
  // driver.
  ASSERT_TRUE(vk::QueueSubmit(queue_, *a, {}, stages, {}, *signalled));
  EXPECT_EQ(TheSeam().submit->waits, 0u);
  EXPECT_FALSE(TheSeam().submit->wait_stage_array);
  ASSERT_TRUE(vk::WaitForFences(device_, one));

  VkCommandBuffer bufs[] = {*a, *b};
  vk::FreeCommandBuffers(device_, pool_, bufs);
  // An empty list is accepted by FreeCommandBuffers.
  vk::FreeCommandBuffers(device_, pool_, {});
  vk::DestroySemaphore(device_, *sem);
  vk::DestroyFence(device_, *signalled);
  vk::DestroyFence(device_, *plain);
}

TEST_F(VkSync, ALostDeviceKeepsItsCode) {
  // Injected through the seam, so the driver never sees the call fail.
  TheSeam().create_fence = VK_ERROR_DEVICE_LOST;
  auto fence = vk::CreateFence(device_, 0);
  ASSERT_FALSE(fence);
  // The text carries the numeric code and ResultOf recovers DEVICE_LOST.
  EXPECT_EQ(fence.error().Text(), "vulkan: vkCreateFence: error -4");
  EXPECT_EQ(vk::ResultOf(fence.error()), VK_ERROR_DEVICE_LOST);
}

TEST(VkSyncDeathTest, UnequalWaitListsStop) {
  // A fresh process: the driver's threads of earlier tests must not be forked mid-lock.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Handles that are never used, because the length check stops the call first.
  VkSemaphore sems[2] = {reinterpret_cast<VkSemaphore>(1), reinterpret_cast<VkSemaphore>(2)};
  VkPipelineStageFlags stages[1] = {VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT};
  // Two semaphores against one stage stops the process with this exact message at the start of
  // stderr.
  EXPECT_DEATH((void)vk::QueueSubmit(VK_NULL_HANDLE, VK_NULL_HANDLE, sems, stages, {}, VK_NULL_HANDLE),
               "^len\\(waitSems\\) != len\\(waitStages\\)\n");
}

TEST(VkDescriptorDeathTest, EmptyPoolSizesAndZeroSetCountsStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A pool with no sizes stops before any use of the null device handle.
  EXPECT_DEATH((void)vk::CreateDescriptorPool(VK_NULL_HANDLE, 1, {}),
               "^vulkan: a descriptor pool needs at least one pool size\n");
  // A count of zero sets stops in the same way.
  EXPECT_DEATH((void)vk::AllocateDescriptorSets(VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE, 0),
               "^vulkan: descriptor sets are allocated at least one at a time\n");
}

// ---- Record builders ------------------------------------------------------------------------------

TEST(VkBuilders, ExactFields) {
  // A made-up handle that the builders only store; it is compared but never used.
  VkImage image = reinterpret_cast<VkImage>(0x1234);
  VkImageMemoryBarrier ib =
      vk::BuildImageMemoryBarrier(image, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT,
                                  VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 2,
                                  VK_REMAINING_MIP_LEVELS);
  // The raw structure-type value is compared, so a builder filling the wrong type would fail here.
  EXPECT_EQ(ib.sType, 45);
  EXPECT_EQ(ib.pNext, nullptr);
  EXPECT_EQ(ib.srcAccessMask, VK_ACCESS_TRANSFER_WRITE_BIT);
  EXPECT_EQ(ib.dstAccessMask, VK_ACCESS_SHADER_READ_BIT);
  EXPECT_EQ(ib.oldLayout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  EXPECT_EQ(ib.newLayout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  EXPECT_EQ(ib.srcQueueFamilyIndex, 0u);
  EXPECT_EQ(ib.dstQueueFamilyIndex, 0u);
  EXPECT_EQ(ib.image, image);
  EXPECT_EQ(ib.subresourceRange.aspectMask, VK_IMAGE_ASPECT_COLOR_BIT);
  EXPECT_EQ(ib.subresourceRange.baseMipLevel, 2u);
  // VK_REMAINING_MIP_LEVELS passes through as all ones. layerCount is all ones too though no layer
  // count is passed, so the barrier spans every remaining layer.
  EXPECT_EQ(ib.subresourceRange.levelCount, 0xFFFFFFFFu);
  EXPECT_EQ(ib.subresourceRange.baseArrayLayer, 0u);
  EXPECT_EQ(ib.subresourceRange.layerCount, 0xFFFFFFFFu);

  VkBuffer buffer = reinterpret_cast<VkBuffer>(0x99);
  // Offset 0 and VK_WHOLE_SIZE: the barrier covers the whole buffer.
  VkBufferMemoryBarrier bb = vk::BuildBufferMemoryBarrier(buffer, VK_ACCESS_HOST_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT);
  EXPECT_EQ(bb.sType, 44);
  EXPECT_EQ(bb.srcAccessMask, VK_ACCESS_HOST_WRITE_BIT);
  EXPECT_EQ(bb.dstAccessMask, VK_ACCESS_SHADER_READ_BIT);
  EXPECT_EQ(bb.srcQueueFamilyIndex, 0u);
  EXPECT_EQ(bb.dstQueueFamilyIndex, 0u);
  EXPECT_EQ(bb.buffer, buffer);
  EXPECT_EQ(bb.offset, 0u);
  EXPECT_EQ(bb.size, VK_WHOLE_SIZE);

  // Integer arguments become floats; the depth range is always 0 to 1.
  VkViewport vp = vk::BuildViewport(1.5f, 2, 300, 200);
  EXPECT_EQ(vp.x, 1.5f);
  EXPECT_EQ(vp.y, 2.0f);
  EXPECT_EQ(vp.width, 300.0f);
  EXPECT_EQ(vp.height, 200.0f);
  EXPECT_EQ(vp.minDepth, 0.0f);
  EXPECT_EQ(vp.maxDepth, 1.0f);

  // Argument order: buffer offset, row length, x, y, width, height. Image height 0, z 0 and depth
  // 1 are fixed.
  VkBufferImageCopy bic = vk::BuildBufferImageCopy(256, 64, 10, 20, 30, 40);
  EXPECT_EQ(bic.bufferOffset, 256u);
  EXPECT_EQ(bic.bufferRowLength, 64u);
  EXPECT_EQ(bic.bufferImageHeight, 0u);
  EXPECT_EQ(bic.imageSubresource.aspectMask, VK_IMAGE_ASPECT_COLOR_BIT);
  EXPECT_EQ(bic.imageSubresource.mipLevel, 0u);
  EXPECT_EQ(bic.imageSubresource.baseArrayLayer, 0u);
  EXPECT_EQ(bic.imageSubresource.layerCount, 1u);
  EXPECT_EQ(bic.imageOffset.x, 10);
  EXPECT_EQ(bic.imageOffset.y, 20);
  EXPECT_EQ(bic.imageOffset.z, 0);
  EXPECT_EQ(bic.imageExtent.width, 30u);
  EXPECT_EQ(bic.imageExtent.height, 40u);
  EXPECT_EQ(bic.imageExtent.depth, 1u);

  // Argument order: source x and y, destination x and y, width, height. Both sides use layer 0 and
  // mip 0.
  VkImageCopy ic = vk::BuildImageCopy(1, 2, 3, 4, 5, 6);
  for (const VkImageSubresourceLayers& l : {ic.srcSubresource, ic.dstSubresource}) {
    EXPECT_EQ(l.aspectMask, VK_IMAGE_ASPECT_COLOR_BIT);
    EXPECT_EQ(l.mipLevel, 0u);
    EXPECT_EQ(l.baseArrayLayer, 0u);
    EXPECT_EQ(l.layerCount, 1u);
  }
  EXPECT_EQ(ic.srcOffset.x, 1);
  EXPECT_EQ(ic.srcOffset.y, 2);
  EXPECT_EQ(ic.srcOffset.z, 0);
  EXPECT_EQ(ic.dstOffset.x, 3);
  EXPECT_EQ(ic.dstOffset.y, 4);
  EXPECT_EQ(ic.dstOffset.z, 0);
  EXPECT_EQ(ic.extent.width, 5u);
  EXPECT_EQ(ic.extent.height, 6u);
  EXPECT_EQ(ic.extent.depth, 1u);

  // Corners, sizes and mip levels go in, and the four expected corner offsets come out.
  struct BlitCase {
    int sx, sy, dx, dy, sw, sh, dw, dh, smip, dmip;
    VkOffset3D s0, s1, d0, d1;
  } blits[] = {
      {0, 0, 0, 0, 64, 32, 32, 16, 0, 1, {0, 0, 0}, {64, 32, 1}, {0, 0, 0}, {32, 16, 1}},
      // The far corner is the corner plus the size.
      {8, 4, 2, 1, 16, 16, 8, 8, 2, 3, {8, 4, 0}, {24, 20, 1}, {2, 1, 0}, {10, 9, 1}},
  };
  for (const BlitCase& c : blits) {
    // Worked second case: the source runs from 8,4,0 to 8+16, 4+16, 1 = 24,20,1, and the
    // destination from 2,1,0 to 10,9,1.
    VkImageBlit b = vk::BuildImageBlit(c.sx, c.sy, c.dx, c.dy, c.sw, c.sh, c.dw, c.dh, c.smip, c.dmip);
    // VkOffset3D has no equality operator, so the fields are compared one by one.
    auto eq = [](VkOffset3D a, VkOffset3D e) { return a.x == e.x && a.y == e.y && a.z == e.z; };
    EXPECT_TRUE(eq(b.srcOffsets[0], c.s0));
    EXPECT_TRUE(eq(b.srcOffsets[1], c.s1));
    EXPECT_TRUE(eq(b.dstOffsets[0], c.d0));
    EXPECT_TRUE(eq(b.dstOffsets[1], c.d1));
    EXPECT_EQ(b.srcSubresource.mipLevel, static_cast<uint32_t>(c.smip));
    EXPECT_EQ(b.dstSubresource.mipLevel, static_cast<uint32_t>(c.dmip));
    EXPECT_EQ(b.srcSubresource.aspectMask, VK_IMAGE_ASPECT_COLOR_BIT);
    EXPECT_EQ(b.dstSubresource.layerCount, 1u);
  }

  // Made-up handles that are only stored into the write records.
  VkDescriptorSet set = reinterpret_cast<VkDescriptorSet>(0x77);
  VkSampler sampler = reinterpret_cast<VkSampler>(0x78);
  VkImageView view = reinterpret_cast<VkImageView>(0x79);
  // The write and its image info travel together in DescriptorWrite, so the info the write points
  // at lives as long as the write.
  vk::DescriptorWrite wi = vk::BuildWriteDescriptorSetImage(set, 1, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
                                                            sampler, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  EXPECT_EQ(wi.write.sType, 35);
  EXPECT_EQ(wi.write.dstSet, set);
  EXPECT_EQ(wi.write.dstBinding, 1u);
  EXPECT_EQ(wi.write.dstArrayElement, 0u);
  EXPECT_EQ(wi.write.descriptorCount, 1u);
  EXPECT_EQ(wi.write.descriptorType, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER);
  EXPECT_EQ(wi.image.sampler, sampler);
  EXPECT_EQ(wi.image.imageView, view);
  EXPECT_EQ(wi.image.imageLayout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  // A buffer write covers offset 0 with VK_WHOLE_SIZE, and like the image write it targets array
  // element 0 with one descriptor.
  vk::DescriptorWrite wb = vk::BuildWriteDescriptorSetBuffer(set, 2, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, buffer);
  EXPECT_EQ(wb.write.dstBinding, 2u);
  EXPECT_EQ(wb.write.descriptorType, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER);
  EXPECT_EQ(wb.buffer.buffer, buffer);
  EXPECT_EQ(wb.buffer.offset, 0u);
  EXPECT_EQ(wb.buffer.range, VK_WHOLE_SIZE);
}

}  // namespace
}  // namespace teglo::vktest
