// The team runtime's provider-models port over the provider settings: the
// model ids the team's model listing offers for catalogue rows without a
// backend of their own.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "quroui_db/repository/provider_repository.h"
#include "quroui_team/ports.h"

namespace quroui::app::router {

class TeamProviderModels final : public team::TeamProviderModelsPort {
 public:
  explicit TeamProviderModels(std::shared_ptr<db::IProviderRepository> providers)
      : providers_(std::move(providers)) {}

  // Every provider in the repository's order (by created_at); of the
  // enabled ones, the `models` column read as a JSON list of texts, one
  // after another. A column that is not such a list (another JSON value, a
  // list holding anything but texts, no JSON at all) gives nothing for its
  // provider; the others still count. A failed read is its display text.
  base::Task<std::expected<std::vector<std::string>, std::string>> provider_model_ids() override;

 private:
  std::shared_ptr<db::IProviderRepository> providers_;
};

}  // namespace quroui::app::router
