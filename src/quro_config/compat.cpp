#include "quro_config/compat.h"

#include <utility>

namespace quro::config {

base::Json sanitize_json_schema(const base::Json& schema) {
  base::Json out;
  const auto type = schema.is_object() ? schema.find("type") : schema.end();
  if (schema.is_object() && type != schema.end() && type->is_string() &&
      type->get_ref<const std::string&>() == "object") {
    out = schema;
  } else {
    out = base::Json::object();
    out["type"] = "object";
    out["properties"] = base::Json::object({{"value", schema}});
    out["required"] = base::Json::array({"value"});
  }
  strip_additional_properties(out);
  normalize_array_types(out);
  return out;
}

void strip_additional_properties(base::Json& value) {
  if (value.is_object()) {
    value.erase("additionalProperties");
    for (auto& member : value) strip_additional_properties(member);
  } else if (value.is_array()) {
    for (auto& item : value) strip_additional_properties(item);
  }
}

void normalize_array_types(base::Json& value) {
  if (value.is_object()) {
    auto type = value.find("type");
    if (type != value.end() && type->is_array()) {
      const base::Json* only = nullptr;
      std::size_t kept = 0;
      for (const auto& item : *type) {
        if (item.is_string() && item.get_ref<const std::string&>() == "null") continue;
        only = &item;
        ++kept;
      }
      if (kept == 1) {
        base::Json single = *only;
        *type = std::move(single);
      }
    }
    for (auto& member : value) normalize_array_types(member);
  } else if (value.is_array()) {
    for (auto& item : value) normalize_array_types(item);
  }
}

}  // namespace quro::config
