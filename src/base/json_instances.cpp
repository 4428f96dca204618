// The one copy of nlohmann::json's machinery that base/json_instances.h
// declares.
#include "base/json_instances.h"

template class nlohmann::basic_json<>;
template class nlohmann::detail::serializer<nlohmann::json>;
template class nlohmann::detail::json_sax_dom_parser<nlohmann::json>;
template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>;
template class nlohmann::detail::lexer<nlohmann::json, base::json_instances::TextAdapter>;
template class nlohmann::detail::parser<nlohmann::json, base::json_instances::TextAdapter>;
template class nlohmann::detail::lexer<nlohmann::json, base::json_instances::PointerAdapter>;
template class nlohmann::detail::parser<nlohmann::json, base::json_instances::PointerAdapter>;
template class std::vector<nlohmann::json>;
template class std::map<std::string, nlohmann::json, std::less<>>;
