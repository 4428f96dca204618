#include "quro_tools/tool_search.h"

#include <fmt/format.h>

#include "base/utf8.h"
#include "quro_tools/input.h"

namespace quro::tools {
namespace {

constexpr std::string_view kToolSearchDescription =
    "Search for deferred tools and load their full schema. Use this before calling any deferred "
    "tool.";

}  // namespace

std::string ToolSearchTool::description() const { return std::string(kToolSearchDescription); }

base::Json ToolSearchTool::input_schema() const {
  return tool_schema({{"query", "string", "Tool name or keyword to search for"}}, {"query"});
}

types::ToolResult ToolSearchTool::search(const base::Json& input) const {
  const std::string* query = input_text(input, "query");
  if (query == nullptr || query->empty()) {
    return types::ToolResult::error("Error: query is required");
  }
  // Full Unicode lower-casing on both sides ("ẞ" and "ß" meet, "İ" becomes
  // "i̇").
  const std::string needle = base::utf8_to_lower(*query);
  base::Json found = base::Json::array();
  for (const auto& tool : tools_) {
    if (!tool.deferred) continue;
    if (base::utf8_to_lower(tool.name).find(needle) == std::string::npos &&
        base::utf8_to_lower(tool.description).find(needle) == std::string::npos) {
      continue;
    }
    found.push_back({{"description", tool.description},
                     {"name", tool.name},
                     {"parameters", tool.input_schema}});
  }
  if (found.empty()) {
    return types::ToolResult::ok(fmt::format("No deferred tools matching \"{}\" found.", *query));
  }
  return types::ToolResult::ok(found.dump(2, ' ', false, base::Json::error_handler_t::replace));
}

base::Task<types::ToolResult> ToolSearchTool::execute(base::Json input) const {
  co_return search(input);
}

}  // namespace quro::tools
