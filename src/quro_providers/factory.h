// The values the provider factory takes from the configuration and the
// environment, apart from building the provider.
#pragma once

#include <optional>
#include <string>

#include "quro_config/config.h"

namespace quro::providers {

// The Bedrock region: the [bedrock] table's, else AWS_REGION, else
// AWS_DEFAULT_REGION (a variable set to the empty text counts), else
// "us-east-1".
std::string bedrock_region(const config::Config& config);

// The Vertex values, defaults filled in: project id (empty), region
// ("us-central1"), key file (none: application default credentials).
struct VertexSettings {
  std::string project_id;
  std::string region;
  std::optional<std::string> credentials_file;
  friend bool operator==(const VertexSettings&, const VertexSettings&) = default;
};
VertexSettings vertex_settings(const config::Config& config);

}  // namespace quro::providers
