#include "quroui_app/router/team_provider_models.h"

#include <iterator>
#include <optional>
#include <utility>

#include "base/json.h"

namespace quroui::app::router {
namespace {

// The column's texts, or none when it is not a list of texts only.
std::optional<std::vector<std::string>> provider_model_list(const std::string& column) {
  const base::Json parsed = base::Json::parse(column, nullptr, false);
  if (!parsed.is_array()) return std::nullopt;
  std::vector<std::string> ids;
  ids.reserve(parsed.size());
  for (const auto& entry : parsed) {
    if (!entry.is_string()) return std::nullopt;
    ids.push_back(entry.get<std::string>());
  }
  return ids;
}

}  // namespace

base::Task<std::expected<std::vector<std::string>, std::string>>
TeamProviderModels::provider_model_ids() {
  auto listing = providers_->list();
  auto providers = co_await std::move(listing);
  if (!providers) co_return std::unexpected(providers.error().message());
  std::vector<std::string> ids;
  for (const auto& provider : *providers) {
    if (!provider.enabled) continue;
    if (auto models = provider_model_list(provider.models)) {
      ids.insert(ids.end(), std::make_move_iterator(models->begin()),
                 std::make_move_iterator(models->end()));
    }
  }
  co_return ids;
}

}  // namespace quroui::app::router
