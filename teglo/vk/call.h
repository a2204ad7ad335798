// Shared by the layer's own files: the error convention and the counted queries.
#pragma once

#include <string>
#include <vector>

#include "teglo/vk/vk.h"

namespace teglo::vk::internal {

// "vulkan: <function>: error <code>", the code kept for ResultOf.
inline std::unexpected<teglo::Error> Failed(const char* function, VkResult result) {
  return Fail(Wrap(std::string("vulkan: ") + function, Error(result)));
}

// The window-system or platform entry point was not found when the table was loaded.
inline std::unexpected<teglo::Error> Missing(const char* function) {
  return Fail(std::string("vulkan: ") + function + " is not offered by the Vulkan loader");
}

template <class T>
uint32_t Count(std::span<const T> list) {
  return static_cast<uint32_t>(list.size());
}

// An empty list goes to Vulkan as count 0 without an array.
template <class T>
const T* Array(std::span<const T> list) {
  return list.empty() ? nullptr : list.data();
}

// The C strings of a name list, valid while the names live.
inline std::vector<const char*> CStrings(const std::vector<std::string>& names) {
  std::vector<const char*> out;
  out.reserve(names.size());
  for (const std::string& n : names) out.push_back(n.c_str());
  return out;
}

// A list Vulkan returns by count: the count first, then that many elements. Any result but
// VK_SUCCESS in either call fails (VK_INCOMPLETE too); a count of 0 is an empty list.
template <class T, class Call>
Result<std::vector<T>> Counted(const char* function, Call call) {
  uint32_t count = 0;
  if (VkResult r = call(&count, nullptr); r != VK_SUCCESS) return Failed(function, r);
  std::vector<T> out;
  if (count == 0) return out;
  out.resize(count);
  uint32_t filled = count;
  if (VkResult r = call(&filled, out.data()); r != VK_SUCCESS) return Failed(function, r);
  return out;
}

}  // namespace teglo::vk::internal
