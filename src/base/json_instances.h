// nlohmann::json's own machinery (the value type's members, its parsers for
// the two kinds of text input, its writer, the array type) is compiled once,
// into base (json_instances.cpp), instead of once in every translation unit
// that parses or writes JSON. Nothing here changes what the library does: a
// translation unit that sees these declarations calls base's copy of the
// same code. The shared precompiled header includes this header, and so does
// base/json.h; whatever links a file that sees it links base.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>
#include <vector>

namespace base::json_instances {

using Json = nlohmann::json;
using TextAdapter = nlohmann::detail::iterator_input_adapter<std::string::const_iterator>;
using PointerAdapter = nlohmann::detail::iterator_input_adapter<const char*>;
using Array = std::vector<nlohmann::json>;
using Object = std::map<std::string, nlohmann::json, std::less<>>;
static_assert(std::is_same_v<Json::array_t, Array> && std::is_same_v<Json::object_t, Object>);

}  // namespace base::json_instances

extern template class nlohmann::basic_json<>;
extern template class nlohmann::detail::serializer<nlohmann::json>;
extern template class nlohmann::detail::json_sax_dom_parser<nlohmann::json>;
extern template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>;
extern template class nlohmann::detail::lexer<nlohmann::json, base::json_instances::TextAdapter>;
extern template class nlohmann::detail::parser<nlohmann::json, base::json_instances::TextAdapter>;
extern template class nlohmann::detail::lexer<nlohmann::json, base::json_instances::PointerAdapter>;
extern template class nlohmann::detail::parser<nlohmann::json,
                                               base::json_instances::PointerAdapter>;
extern template class std::vector<nlohmann::json>;
extern template class std::map<std::string, nlohmann::json, std::less<>>;
