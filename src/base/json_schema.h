// JSON Schema (draft 2020-12) of a record declared with base/record.h, for
// the tool catalogues that publish the records an MCP tool call is read
// into. The record declaration gives the field names, their order and which
// are required; the descriptions, which are instructions to a language
// model rather than part of the wire format, are given beside it, one per
// field in declared order.
//
//   auto schema = base::record_schema<RenameAgentParams>(
//       {"Agent slot_id to rename.", "New display name."});
//
// Supported fields: required and optional (std::optional) texts and lists of
// texts, the only kinds a tool's arguments use. A required field is
// {"type": "string"}; an optional one {"type": ["string", "null"],
// "default": null}; a list puts "array" in place of "string" and adds
// "items": {"type": "string"}. "required" lists the required fields in
// declared order and is left out when there is none.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/record.h"

namespace base {

inline constexpr std::string_view kJsonSchemaDraft202012 =
    "https://json-schema.org/draft/2020-12/schema";

namespace json_schema_detail {

template <class M>
Json value_type_schema(bool nullable) {
  Json schema = Json::object();
  if constexpr (std::is_same_v<M, std::string>) {
    schema["type"] = nullable ? Json::array({"string", "null"}) : Json("string");
  } else {
    static_assert(std::is_same_v<M, std::vector<std::string>>,
                  "tool argument records hold texts and lists of texts only");
    schema["type"] = nullable ? Json::array({"array", "null"}) : Json("array");
    schema["items"] = Json{{"type", "string"}};
  }
  return schema;
}

template <class R, class M>
Json field_schema(const RequiredField<R, M>& f, Json& required) {
  required.push_back(std::string(f.key));
  return value_type_schema<M>(false);
}

template <class R, class M>
Json field_schema(const OptionalField<R, M>&, Json&) {
  Json schema = value_type_schema<M>(true);
  schema["default"] = nullptr;
  return schema;
}

}  // namespace json_schema_detail

// The schema of record R; `descriptions` holds one text per field, in the
// record's declared order (a shorter list leaves the later fields without
// a description).
template <class R>
Json record_schema(const std::vector<std::string_view>& descriptions) {
  constexpr auto desc = json_record(Tag<R>{});
  Json properties = Json::object();
  Json required = Json::array();
  std::size_t index = 0;
  base::apply_fields(
      [&](const auto&... fields) {
        (
            [&] {
              Json schema = json_schema_detail::field_schema(fields, required);
              if (index < descriptions.size()) {
                schema["description"] = std::string(descriptions[index]);
              }
              properties[std::string(fields.key)] = std::move(schema);
              ++index;
            }(),
            ...);
      },
      desc.fields);
  Json out = Json::object();
  out["$schema"] = std::string(kJsonSchemaDraft202012);
  out["title"] = std::string(desc.name);
  out["type"] = "object";
  out["properties"] = std::move(properties);
  if (!required.empty()) out["required"] = std::move(required);
  return out;
}

}  // namespace base
