#include "quro_tools/input.h"

#include <fmt/format.h>

namespace quro::tools {
namespace {

const base::Json* input_member(const base::Json& input, std::string_view key) {
  if (!input.is_object()) return nullptr;
  auto it = input.find(key);
  return it == input.end() ? nullptr : &*it;
}

}  // namespace

const std::string* input_text(const base::Json& input, std::string_view key) {
  const base::Json* member = input_member(input, key);
  return member && member->is_string() ? member->get_ptr<const std::string*>() : nullptr;
}

std::optional<std::int64_t> input_integer(const base::Json& input, std::string_view key) {
  const base::Json* member = input_member(input, key);
  if (member == nullptr) return std::nullopt;
  if (member->is_number_unsigned()) {
    const auto value = member->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (member->is_number_integer()) return member->get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::uint64_t> input_unsigned(const base::Json& input, std::string_view key) {
  const base::Json* member = input_member(input, key);
  if (member == nullptr) return std::nullopt;
  if (member->is_number_unsigned()) return member->get<std::uint64_t>();
  if (member->is_number_integer() && member->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(member->get<std::int64_t>());
  }
  return std::nullopt;
}

std::optional<bool> input_bool(const base::Json& input, std::string_view key) {
  const base::Json* member = input_member(input, key);
  if (member == nullptr || !member->is_boolean()) return std::nullopt;
  return member->get<bool>();
}

std::string missing_parameter(std::string_view key) {
  return fmt::format("Missing required parameter: {}", key);
}

base::Json tool_schema(std::initializer_list<SchemaProperty> properties,
                       std::initializer_list<std::string_view> required) {
  base::Json props = base::Json::object();
  for (const auto& p : properties) {
    props[std::string(p.key)] = {{"description", p.description}, {"type", p.type}};
  }
  base::Json names = base::Json::array();
  for (auto key : required) names.push_back(key);
  return {{"properties", std::move(props)}, {"required", std::move(names)}, {"type", "object"}};
}

std::string truncate_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

}  // namespace quro::tools
