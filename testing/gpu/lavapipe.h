// Lavapipe: a Vulkan instance, physical device, logical device and queue on Mesa's CPU Vulkan
// driver, under the Khronos validation layer, for tests that run Vulkan code without a GPU.
//
// CTest runs every GPU test binary with VK_ICD_FILENAMES naming lavapipe's driver file (found at
// configure time) and VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation. The validation layer writes
// its errors and warnings to a log file; VulkanValidation, a GoogleTest environment that each
// Vulkan test binary registers in one of its own files with
//   TEGLO_REGISTER_VULKAN_VALIDATION();
// (a registration inside this static library would be dropped by the linker), prepares that log
// in a temp dir of its own before any thread starts (synchronisation validation on, a private
// XDG_RUNTIME_DIR) and fails the run when an error shows in it. A test that makes an error on
// purpose takes it with VulkanValidation::TakeLog, so that it no longer fails the run.
//
// The layer empties its log whenever an instance is created, so instances are made through
// Lavapipe::New, which first collects what the log holds.
//
// Tests may link the Vulkan loader; product code never does (it opens it at run time).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "teglo/base/error.h"
#include "teglo/gpu/driver/driver.h"

// The dispatchable Vulkan handles, declared exactly as the Vulkan headers declare them, so that
// this header does not pull those in.
typedef struct VkInstance_T* VkInstance;
typedef struct VkPhysicalDevice_T* VkPhysicalDevice;
typedef struct VkDevice_T* VkDevice;
typedef struct VkQueue_T* VkQueue;

namespace teglo::gputest {

namespace driver = teglo::gpu::driver;

class Lavapipe {
 public:
  // A Vulkan 1.0 instance, lavapipe's physical device and a device with one queue of a graphics
  // family. Fails with a hint when the loader finds no lavapipe (outside CTest, say).
  static Result<std::unique_ptr<Lavapipe>> New();
  ~Lavapipe();
  Lavapipe(const Lavapipe&) = delete;
  Lavapipe& operator=(const Lavapipe&) = delete;

  VkInstance Instance() const { return instance_; }
  VkPhysicalDevice PhysicalDevice() const { return phys_; }
  VkDevice Device() const { return device_; }
  uint32_t QueueFamily() const { return queue_family_; }
  VkQueue Queue() const { return queue_; }

  // The Vulkan record a window's Vulkan context hands the renderer, with the given VkFormat of
  // the surface images (VK_FORMAT_B8G8R8A8_SRGB is 50).
  driver::API API(int format) const;

 private:
  Lavapipe() = default;

  VkInstance instance_ = nullptr;
  VkPhysicalDevice phys_ = nullptr;
  VkDevice device_ = nullptr;
  uint32_t queue_family_ = 0;
  VkQueue queue_ = nullptr;
};

// The window's Vulkan context as tests and benchmarks stand it in (the platform windows build the
// real one): an instance made through the toolkit's own Vulkan layer (teglo/vk, which loads its
// entry-point table with it), lavapipe chosen with no surface, and a device with one queue of a
// GRAPHICS | COMPUTE family. Its API record has Format R8G8B8A8_SRGB, so the output pipelines fit
// an SRGBA texture target.
class LavapipeContext {
 public:
  static Result<std::unique_ptr<LavapipeContext>> New();
  // Waits until the device is idle, then destroys the device and the instance.
  ~LavapipeContext();
  LavapipeContext(const LavapipeContext&) = delete;
  LavapipeContext& operator=(const LavapipeContext&) = delete;

  // The Vulkan record with VK_FORMAT_R8G8B8A8_SRGB (43).
  driver::API API() const;
  VkInstance Instance() const { return instance_; }
  VkPhysicalDevice PhysicalDevice() const { return phys_; }
  VkDevice Device() const { return device_; }
  int QueueFamily() const { return queue_family_; }

 private:
  LavapipeContext() = default;
  VkInstance instance_ = nullptr;
  VkPhysicalDevice phys_ = nullptr;
  VkDevice device_ = nullptr;
  int queue_family_ = 0;
};

class VulkanValidation : public ::testing::Environment {
 public:
  // Writes vk_layer_settings.txt into a fresh temp dir and points VK_LAYER_SETTINGS_PATH and
  // XDG_RUNTIME_DIR at it. Made at static initialisation, before any thread; the dir goes with the
  // process, or with its test run when it is a death test's child (testing/teglo_process_temp_dir.h).
  VulkanValidation();
  ~VulkanValidation() override;

  // Fails the run on every "Validation Error" in the log that nobody took.
  void TearDown() override;

  // The log text since the last call (errors and warnings), which is then forgotten. Empty when
  // no VulkanValidation is registered.
  static std::string TakeLog();
  // Reads what the layer wrote since the last look into the pending text.
  static void Collect();
  // The layer empties its log when an instance is created: reading starts again from the top.
  // Also keeps the driver and the layer the instance loaded (keep_loaded.h).
  static void InstanceCreated();
  // The log file's path ("" when none is registered).
  static std::string LogPath();

 private:
  std::string dir_;
  std::string log_;
  uint64_t offset_ = 0;
  std::string pending_;
};

}  // namespace teglo::gputest

// Registers the validation environment; use once, at namespace scope, in one file of each
// Vulkan test binary.
#define TEGLO_REGISTER_VULKAN_VALIDATION()                                             \
  [[maybe_unused]] static ::testing::Environment* const teglo_vulkan_validation_env_ = \
      ::testing::AddGlobalTestEnvironment(new ::teglo::gputest::VulkanValidation)
