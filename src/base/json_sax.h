// What a handler of nlohmann's SAX parser must name; the library's own
// handlers (the value builder, the size counter) derive from it.
#pragma once

#include "base/json.h"

namespace base {

struct JsonSaxTypes {
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;
};

}  // namespace base
