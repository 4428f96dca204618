#include "base/record.h"

#include <fmt/format.h>

namespace base {
bool ReadContext::fail(std::string message) {
  if (!error_) error_ = ReadError{std::move(message), pointer()};
  return false;
}

std::string ReadContext::pointer() const {
  std::string out;
  for (const auto& s : path_) {
    if (s.is_index) {
      append_json_pointer_segment(out, std::to_string(s.index));
    } else {
      append_json_pointer_segment(out, s.key);
    }
  }
  return out;
}

std::string invalid_type(const Json& got, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_unexpected(got), expected);
}

std::string invalid_value(const Json& got, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_unexpected(got), expected);
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string duplicate_field(std::string_view key) {
  return fmt::format("duplicate field `{}`", key);
}

std::string unknown_variant(std::string_view got, const std::string_view* names,
                            std::size_t count) {
  std::string out = fmt::format("unknown variant `{}`, expected ", got);
  if (count == 0) {
    out += "there are no variants";
  } else if (count == 1) {
    out += fmt::format("`{}`", names[0]);
  } else if (count == 2) {
    out += fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    out += "one of ";
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) out += ", ";
      out += fmt::format("`{}`", names[i]);
    }
  }
  return out;
}

std::string invalid_length(std::size_t got, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", got, expected);
}

namespace detail {

std::string struct_expecting(std::string_view name) { return fmt::format("struct {}", name); }

std::string struct_with_elements(std::string_view name, std::size_t count) {
  return fmt::format("struct {} with {} element{}", name, count, count == 1 ? "" : "s");
}

std::string struct_variant_with_elements(std::string_view union_name, std::string_view variant_name,
                                         std::size_t count) {
  return fmt::format("struct variant {}::{} with {} element{}", union_name, variant_name, count,
                     count == 1 ? "" : "s");
}

}  // namespace detail
}  // namespace base
