// The records of model discovery: the bodies of POST /api/providers/fetch-models
// (settings not stored yet) and POST /api/providers/{id}/models (a stored
// provider), and the answer both give.
//
// Keys are snake_case only; unknown keys are ignored. `try_fix` may be
// absent (false) but a null there is refused, like a wrong type.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/record.h"
#include "quroui_api_types/provider.h"

namespace quroui::api_types {

// One model of a provider: written as the bare id, or as {"id","name"} when
// it carries a display name. Discovery produces bare ids only; an answer
// may mix both forms. Written only.
struct ModelInfo {
  std::string id;
  std::optional<std::string> name;

  static ModelInfo bare(std::string id) { return ModelInfo{std::move(id), std::nullopt}; }
  friend bool operator==(const ModelInfo&, const ModelInfo&) = default;
};

}  // namespace quroui::api_types

// Declared before any record that holds a ModelInfo, so that no use of the
// codec comes first.
namespace base {

template <>
struct Codec<quroui::api_types::ModelInfo> {
  template <class W>
  static void write(const quroui::api_types::ModelInfo& v, W& w) {
    if (!v.name) {
      w.string(v.id);
      return;
    }
    w.begin_object();
    w.key("id");
    w.string(v.id);
    w.key("name");
    w.string(*v.name);
    w.end_object();
  }
  static std::string expecting() { return "a model id or {id, name}"; }
};

}  // namespace base

namespace quroui::api_types {

// POST /api/providers/{id}/models. `try_fix` asks for the base-URL repair
// when the first attempt fails.
struct FetchModelsRequest {
  bool try_fix = false;

  friend bool operator==(const FetchModelsRequest&, const FetchModelsRequest&) = default;
};
constexpr auto json_record(base::Tag<FetchModelsRequest>) {
  using R = FetchModelsRequest;
  return base::record<R>("FetchModelsRequest", base::with_default("try_fix", &R::try_fix));
}

// POST /api/providers/fetch-models: the settings of an endpoint that is not
// stored. The three texts must be present (validation later refuses blank
// ones, except the key of a Bedrock request).
struct FetchModelsAnonymousRequest {
  std::string platform;
  std::string base_url;
  std::string api_key;
  std::optional<BedrockConfig> bedrock_config;
  bool try_fix = false;

  friend bool operator==(const FetchModelsAnonymousRequest&,
                         const FetchModelsAnonymousRequest&) = default;
};
constexpr auto json_record(base::Tag<FetchModelsAnonymousRequest>) {
  using R = FetchModelsAnonymousRequest;
  return base::record<R>("FetchModelsAnonymousRequest", base::field("platform", &R::platform),
                         base::field("base_url", &R::base_url), base::field("api_key", &R::api_key),
                         base::optional("bedrock_config", &R::bedrock_config),
                         base::with_default("try_fix", &R::try_fix));
}

// The answer of both routes: the models in the order the provider listed
// them, and the repaired base URL only when a repair found one.
struct FetchModelsResponse {
  std::vector<ModelInfo> models;
  std::optional<std::string> fixed_base_url;

  friend bool operator==(const FetchModelsResponse&, const FetchModelsResponse&) = default;
};
constexpr auto json_record(base::Tag<FetchModelsResponse>) {
  using R = FetchModelsResponse;
  return base::record<R>("FetchModelsResponse", base::field("models", &R::models),
                         base::optional("fixed_base_url", &R::fixed_base_url));
}

}  // namespace quroui::api_types
