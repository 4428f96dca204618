#include "quroui_api_types/team.h"

#include "base/utf8.h"

namespace quroui::api_types {
namespace {

// The string under `key` when it is not blank (Unicode white space), as
// stored.
const std::string* non_blank_string(const base::Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  const std::string& text = it->get_ref<const std::string&>();
  if (base::trim_unicode(text).empty()) return nullptr;
  return &text;
}

const std::string* team_id_marker(const base::Json& extra) {
  if (!extra.is_object()) return nullptr;
  return non_blank_string(extra, "teamId");
}

std::optional<std::string> optional_text(const base::Json& extra, std::string_view key) {
  if (const std::string* text = non_blank_string(extra, key)) return *text;
  return std::nullopt;
}

}  // namespace

std::expected<std::optional<TeamSessionBinding>, base::ReadError>
TeamSessionBinding::from_extra_value(const base::Json& extra) {
  const std::string* team_id = team_id_marker(extra);
  if (team_id == nullptr) return std::optional<TeamSessionBinding>();

  TeamSessionBinding binding;
  binding.team_id = *team_id;
  if (auto it = extra.find("team_mcp_stdio_config"); it != extra.end() && !it->is_null()) {
    auto config = base::read_value<TeamMcpStdioConfig>(*it);
    if (!config) {
      base::ReadError error = std::move(config.error());
      error.path = "/team_mcp_stdio_config" + error.path;
      return std::unexpected(std::move(error));
    }
    binding.team_mcp_stdio_config = std::move(*config);
  }
  binding.slot_id = optional_text(extra, "slot_id");
  binding.role = optional_text(extra, "role");
  binding.backend = optional_text(extra, "backend");
  binding.session_mode = optional_text(extra, "session_mode");
  binding.current_model_id = optional_text(extra, "current_model_id");
  return binding;
}

std::optional<std::string> TeamSessionBinding::team_id_marker_from_extra_str(
    std::string_view extra_text) {
  auto parsed = base::parse_json(extra_text);
  if (!parsed) return std::nullopt;
  if (const std::string* team_id = team_id_marker(parsed->value)) return *team_id;
  return std::nullopt;
}

}  // namespace quroui::api_types
