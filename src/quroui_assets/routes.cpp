#include "quroui_assets/routes.h"

namespace quroui::assets {

base::Task<base::HttpResponse> get_logo_asset(AssetRouterState state, base::http::Request& req) {
  auto asset = state.service->get_logo(req.param("asset_path"));
  if (!asset) co_return asset.error().to_api_error().into_response();
  base::HttpResponse res;
  if (AssetService::etag_matches(req.headers.get("if-none-match"), asset->etag)) {
    res.status = 304;
    res.headers.emplace_back("cache-control", std::string(kLogoCacheControl));
    res.headers.emplace_back("etag", std::move(asset->etag));
    co_return res;
  }
  res.status = 200;
  res.headers.emplace_back("content-type", std::move(asset->content_type));
  res.headers.emplace_back("cache-control", std::string(kLogoCacheControl));
  res.headers.emplace_back("etag", std::move(asset->etag));
  res.body.assign(asset->bytes.begin(), asset->bytes.end());
  co_return res;
}

base::http::Router asset_routes(AssetRouterState state) {
  base::http::Router router;
  router.get(
      "/api/assets/logos/{*asset_path}",
      [state = std::move(state)](base::http::Request& req) { return get_logo_asset(state, req); });
  return router;
}

}  // namespace quroui::assets
