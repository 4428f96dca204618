// GET /api/assets/logos/{*asset_path}: the embedded logos, with a strong
// ETag, one year of immutable caching and 304 answers to a matching
// If-None-Match. Needs no authentication and keeps no state.
#pragma once

#include <memory>

#include "base/http.h"
#include "quroui_assets/service.h"

namespace quroui::assets {

inline constexpr std::string_view kLogoCacheControl = "public, max-age=31536000, immutable";

struct AssetRouterState {
  std::shared_ptr<AssetService> service = std::make_shared<AssetService>();
};

base::http::Router asset_routes(AssetRouterState state = {});

// The handler: the logo, 304, 404 "Logo asset not found" or 403.
base::Task<base::HttpResponse> get_logo_asset(AssetRouterState state, base::http::Request& req);

}  // namespace quroui::assets
