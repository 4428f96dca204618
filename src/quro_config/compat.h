// Provider quirk switches and the JSON-schema sanitiser.
//
// Model providers that speak the same wire protocol still differ in small
// ways (the token-limit field, the request path, how strictly messages must
// alternate, which schema keywords they accept). The engine keeps those
// differences as data: a `ProviderCompat` per provider kind, overlaid by the
// `compat` tables of the configuration file, read by the providers when they
// build requests.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/record.h"
#include "quroui_api_types/provider_config.h"

namespace quro::config {

// The thirteen optional switches (unset, off, on), with the openai base
// values and the overlay of two records.
using ProviderCompat = quroui::api_types::ProviderCompat;

// A copy of a tool's input schema rewritten for services that validate tool
// schemas strictly: a schema whose "type" is not the string "object" becomes
// the required property "value" of a new object schema, every
// "additionalProperties" member is removed at every depth, and a "type" array
// that holds exactly one type besides "null" becomes that type. Never fails;
// `schema` is not changed.
base::Json sanitize_json_schema(const base::Json& schema);

// The two passes of `sanitize_json_schema`, applied in place at every depth.
void strip_additional_properties(base::Json& value);
void normalize_array_types(base::Json& value);

}  // namespace quro::config
