#include "net/header.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace onyx::net {

std::optional<std::string_view> Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (core::EqualFoldASCII(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> Header::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_) {
    if (core::EqualFoldASCII(k, name)) out.emplace_back(v);
  }
  return out;
}

size_t Header::Count(std::string_view name) const {
  return static_cast<size_t>(std::count_if(fields_.begin(), fields_.end(), [&](const Field& f) {
    return core::EqualFoldASCII(f.first, name);
  }));
}

void Header::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Header::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return core::EqualFoldASCII(f.first, name); });
}

}  // namespace onyx::net
