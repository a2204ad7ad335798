// Reading the compositors' JSON leniently: a key that is missing or of another type reads as
// empty. Internal to the window back-ends' .cpp files (it brings in nlohmann/json).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zorvik::window::json {

// The document, or nullopt when the text is not JSON.
inline std::optional<nlohmann::json> Parse(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// The member `key` of an object when it has the wanted type; null otherwise.
inline const nlohmann::json* Member(const nlohmann::json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

inline std::string String(const nlohmann::json& j, std::string_view key) {
  const auto* m = Member(j, key);
  return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
}

inline bool Bool(const nlohmann::json& j, std::string_view key) {
  const auto* m = Member(j, key);
  return m != nullptr && m->is_boolean() && m->get<bool>();
}

inline long long Integer(const nlohmann::json& j, std::string_view key) {
  const auto* m = Member(j, key);
  return m != nullptr && m->is_number_integer() ? m->get<long long>() : 0;
}

}  // namespace zorvik::window::json
