/*
 * Sets up Vulkan on the CPU driver for tests in two ways, and keeps the validation layer's log in
 * step with both. Lavapipe::New calls the loader directly, while LavapipeContext::New goes through
 * teglo::vk. Each calls VulkanValidation::Collect before it creates an instance and
 * InstanceCreated right after, and each destructor collects again once the instance is gone. The
 * static VulkanValidation members work on the most recently constructed VulkanValidation, reached
 * through a file-local pointer. Its constructor writes the layer settings and environment, Collect
 * appends new log bytes to the pending text by a byte offset, and TakeLog or TearDown drain that
 * text.
 */
#include "testing/gpu/lavapipe.h"

#include <fmt/format.h>
#include <unistd.h>
#include <vulkan/vulkan.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "teglo/vk/vk.h"
#include "testing/gpu/keep_loaded.h"
#include "testing/teglo_process_temp_dir.h"

namespace teglo::gputest {
namespace {

// The environment the static members act on, or null when none was made; Collect, TakeLog and
// LogPath then do nothing or return "", and InstanceCreated only keeps the modules loaded.
VulkanValidation* current = nullptr;

}  // namespace

Result<std::unique_ptr<Lavapipe>> Lavapipe::New() {
  std::unique_ptr<Lavapipe> lvp(new Lavapipe);
  // Read the log now: creating the instance below empties it, so unread text from an earlier
  // instance would otherwise be lost.
  VulkanValidation::Collect();
  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.pApplicationName = "teglo-test";
  app.apiVersion = VK_API_VERSION_1_0;
  VkInstanceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  info.pApplicationInfo = &app;
  VkResult r = vkCreateInstance(&info, nullptr, &lvp->instance_);
  // Called before the result is checked, so the read offset goes back to 0 even when creation
  // failed.
  VulkanValidation::InstanceCreated();
  if (r != VK_SUCCESS) {
    // Cleared so that the destructor, which runs as lvp goes out of scope on this Fail, does not
    // destroy an instance that was never made.
    lvp->instance_ = nullptr;
    return Fail(
        fmt::format("vkCreateInstance: VkResult {} (lavapipe is found through "
                    "VK_ICD_FILENAMES, which CTest sets)",
                    static_cast<int>(r)));
  }
  // Two-call enumeration: first the count, then the handles. With a count of 0 the loop finds
  // nothing and the error below reports "0 Vulkan devices".
  uint32_t count = 0;
  vkEnumeratePhysicalDevices(lvp->instance_, &count, nullptr);
  std::vector<VkPhysicalDevice> devices(count);
  vkEnumeratePhysicalDevices(lvp->instance_, &count, devices.data());
  for (VkPhysicalDevice d : devices) {
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(d, &props);
    // The first device of CPU type is taken as lavapipe; any GPU the loader also finds is skipped.
    if (props.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU) {
      lvp->phys_ = d;
      break;
    }
  }
  if (lvp->phys_ == nullptr) {
    return Fail(fmt::format("no lavapipe among {} Vulkan devices (VK_ICD_FILENAMES={})", count,
                            std::getenv("VK_ICD_FILENAMES") ? std::getenv("VK_ICD_FILENAMES") : "unset"));
  }
  uint32_t families = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(lvp->phys_, &families, nullptr);
  std::vector<VkQueueFamilyProperties> family_props(families);
  vkGetPhysicalDeviceQueueFamilyProperties(lvp->phys_, &families, family_props.data());
  bool found = false;
  // The first family with the graphics bit wins; e.g. if family 0 is transfer-only and family 1
  // has graphics, queue_family_ becomes 1.
  for (uint32_t i = 0; i < families; ++i) {
    if ((family_props[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) != 0) {
      lvp->queue_family_ = i;
      found = true;
      break;
    }
  }
  if (!found) return Fail("lavapipe has no graphics queue family");
  // One queue at priority 1.0, with no device extensions or features enabled.
  float priority = 1;
  VkDeviceQueueCreateInfo queue_info{};
  queue_info.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
  queue_info.queueFamilyIndex = lvp->queue_family_;
  queue_info.queueCount = 1;
  queue_info.pQueuePriorities = &priority;
  VkDeviceCreateInfo device_info{};
  device_info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
  device_info.queueCreateInfoCount = 1;
  device_info.pQueueCreateInfos = &queue_info;
  r = vkCreateDevice(lvp->phys_, &device_info, nullptr, &lvp->device_);
  if (r != VK_SUCCESS) {
    // Cleared for the same reason as instance_ above, so the destructor destroys only the
    // instance.
    lvp->device_ = nullptr;
    return Fail(fmt::format("vkCreateDevice: VkResult {}", static_cast<int>(r)));
  }
  // Index 0 is the single queue requested in queue_info.
  vkGetDeviceQueue(lvp->device_, lvp->queue_family_, 0, &lvp->queue_);
  return lvp;
}

// The device is drained and destroyed before the instance it was made from; the final Collect
// picks up whatever the layer wrote up to the instance's destruction.
Lavapipe::~Lavapipe() {
  if (device_ != nullptr) {
    vkDeviceWaitIdle(device_);
    vkDestroyDevice(device_, nullptr);
  }
  if (instance_ != nullptr) vkDestroyInstance(instance_, nullptr);
  VulkanValidation::Collect();
}

// queue_index 0 matches the one queue fetched in New; queue_family_ is narrowed to int for the
// record.
driver::API Lavapipe::API(int format) const {
  return driver::Vulkan{.phys_device = phys_,
                        .device = device_,
                        .queue_family = static_cast<int>(queue_family_),
                        .queue_index = 0,
                        .format = format};
}

// The same steps through teglo::vk: an instance with default options, a physical device chosen
// with no surface, then a device and queue for the chosen family. Each failure is wrapped with
// "lavapipe context", and the partly filled ctx is destroyed on return, so whatever was already
// made is destroyed with it.
Result<std::unique_ptr<LavapipeContext>> LavapipeContext::New() {
  std::unique_ptr<LavapipeContext> ctx(new LavapipeContext);
  VulkanValidation::Collect();
  auto instance = teglo::vk::CreateInstance({});
  // As in Lavapipe::New, this runs before the result is checked, so the offset is reset even on
  // failure.
  VulkanValidation::InstanceCreated();
  if (!instance) return Fail(Wrap("lavapipe context", instance.error()));
  ctx->instance_ = *instance;
  auto choice = teglo::vk::ChoosePhysicalDevice(ctx->instance_, VK_NULL_HANDLE);
  if (!choice) return Fail(Wrap("lavapipe context", choice.error()));
  ctx->phys_ = choice->device;
  ctx->queue_family_ = choice->queue_family;
  auto device = teglo::vk::CreateDeviceAndQueue(ctx->phys_, ctx->queue_family_, {});
  if (!device) return Fail(Wrap("lavapipe context", device.error()));
  ctx->device_ = *device;
  return ctx;
}

// The status of DeviceWaitIdle is discarded, and destruction goes on whatever it returns.
LavapipeContext::~LavapipeContext() {
  if (device_ != nullptr) {
    (void)teglo::vk::DeviceWaitIdle(device_);
    teglo::vk::DestroyDevice(device_);
  }
  if (instance_ != nullptr) teglo::vk::DestroyInstance(instance_);
  VulkanValidation::Collect();
}

driver::API LavapipeContext::API() const {
  return driver::Vulkan{.phys_device = phys_,
                        .device = device_,
                        .queue_family = queue_family_,
                        .queue_index = 0,
                        .format = VK_FORMAT_R8G8B8A8_SRGB};
}

VulkanValidation::VulkanValidation() {
  // A threadsafe death test's child makes one too and then dies: its dir goes with the run.
  dir_ = teglo::testing::MakeProcessTempDir("teglo-vulkan-").string();
  // An empty path means no temp dir was made; with nowhere for the settings, the process aborts
  // during static initialisation, before any test runs.
  if (dir_.empty()) {
    std::perror("vulkan validation: mkdtemp");
    std::abort();
  }
  // The same path goes into the settings file for the layer and is read back by Collect.
  log_ = dir_ + "/validation.log";
  std::ofstream settings(dir_ + "/vk_layer_settings.txt");
  // Errors and warnings into a log of this process's own (parallel tests never share one), with
  // synchronisation validation on.
  settings << "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
           << "khronos_validation.log_filename = " << log_ << "\n"
           << "khronos_validation.report_flags = error,warn\n"
           << "khronos_validation.enables = VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT\n";
  // Closed, and so flushed, before any instance can load the layer and read the file.
  settings.close();
  // Static initialisation: no thread runs yet, so setenv races no getenv.
  setenv("VK_LAYER_SETTINGS_PATH", dir_.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  // From here on the static members work on this object; a later construction would replace it.
  current = this;
}

VulkanValidation::~VulkanValidation() {
  // Cleared only if it still points here, so destroying an older object leaves a newer one in
  // place.
  if (current == this) current = nullptr;
  teglo::testing::RemoveProcessTempDir(dir_);
}

// Appends the bytes from offset_ to the end of the log to pending_ and moves offset_ to the end.
// E.g. a 120-byte log read up to 80 adds 40 bytes and sets offset_ to 120. A missing log changes
// nothing.
void VulkanValidation::Collect() {
  if (current == nullptr) return;
  std::ifstream in(current->log_, std::ios::binary);
  if (!in) return;
  in.seekg(0, std::ios::end);
  auto size = static_cast<uint64_t>(in.tellg());
  // A log shorter than what was read was emptied by a new instance.
  if (size < current->offset_) current->offset_ = 0;
  in.seekg(static_cast<std::streamoff>(current->offset_));
  std::ostringstream text;
  text << in.rdbuf();
  current->pending_ += text.str();
  current->offset_ = size;
}

void VulkanValidation::InstanceCreated() {
  // The offset is reset only when an environment exists, but the modules are kept loaded either
  // way.
  if (current != nullptr) current->offset_ = 0;
  // Destroying the instance would unload lavapipe and the layer it just loaded; they stay.
  KeepLoadedModules();
}

// Collects first, so the result holds everything written so far; the swap leaves pending_ empty,
// so TearDown never counts what a test took.
std::string VulkanValidation::TakeLog() {
  if (current == nullptr) return "";
  Collect();
  std::string out;
  out.swap(current->pending_);
  return out;
}

std::string VulkanValidation::LogPath() { return current != nullptr ? current->log_ : ""; }

// Counts lines that contain "Validation Error". E.g. two such lines plus a warning add one failure
// that reports 2 errors and shows the whole text, warning included. Warnings alone are only
// printed to stderr.
void VulkanValidation::TearDown() {
  Collect();
  std::istringstream lines(pending_);
  std::string line;
  int errors = 0;
  while (std::getline(lines, line)) {
    if (line.find("Validation Error") != std::string::npos) ++errors;
  }
  if (errors > 0)
    ADD_FAILURE() << "the Vulkan validation layer reported " << errors << " error(s):\n" << pending_;
  else if (!pending_.empty())
    std::fprintf(stderr, "Vulkan validation log:\n%s\n", pending_.c_str());
  // Emptied so that a later TearDown in the same process starts with no text.
  pending_.clear();
}

}  // namespace teglo::gputest
