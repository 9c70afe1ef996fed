// Header fields of a request or a reply: names compared without regard to ASCII case,
// several lines of one name kept in arrival order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace onyx::net {

class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  // First value of name, or none.
  std::optional<std::string_view> Get(std::string_view name) const;
  // First value of name, or "" when absent.
  std::string_view Value(std::string_view name) const { return Get(name).value_or(""); }
  // Every value of name, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }
  size_t Count(std::string_view name) const;

  // Replaces every line of name with one line.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<Field>& Fields() const { return fields_; }
  bool Empty() const { return fields_.empty(); }
  void Clear() { fields_.clear(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace onyx::net
