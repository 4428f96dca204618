#include "quroui_app/router/normalize.h"

#include <string_view>

#include "base/record.h"
#include "quroui_api_types/response.h"

namespace quroui::app::router {
namespace {

struct Row {
  unsigned status;
  std::string_view code;
  std::string_view message;
};

constexpr Row kRows[] = {
    {400, "BAD_REQUEST", "Bad request."},
    {401, "UNAUTHORIZED", "Unauthorized."},
    {403, "FORBIDDEN", "Forbidden."},
    {404, "NOT_FOUND", "Route not found."},
    {405, "METHOD_NOT_ALLOWED", "Method not allowed."},
    {409, "CONFLICT", "Conflict."},
    {410, "GONE", "Gone."},
    {413, "PAYLOAD_TOO_LARGE", "Request body is too large."},
    {415, "UNSUPPORTED_MEDIA_TYPE", "Unsupported media type."},
    {422, "UNPROCESSABLE_ENTITY", "Unprocessable entity."},
    {429, "RATE_LIMITED", "Rate limited"},
    {500, "INTERNAL_ERROR", "Internal server error."},
    {502, "BAD_GATEWAY", "Upstream service unavailable."},
    {504, "GATEWAY_TIMEOUT", "Request timed out."},
};

bool is_json(const base::HttpResponse& r) {
  for (const auto& [name, value] : r.headers) {
    if (!base::http::iequals(name, "content-type")) continue;
    for (char c : value) {
      auto b = static_cast<unsigned char>(c);
      if (b != 0x09 && (b < 0x20 || b > 0x7E)) return false;
    }
    return value.size() >= 16 && std::string_view(value).substr(0, 16) == "application/json";
  }
  return false;
}

}  // namespace

base::HttpResponse normalize_response(base::HttpResponse response) {
  if (response.status >= 200 && response.status <= 299) return response;
  if (response.upgrade) return response;
  if (is_json(response)) return response;
  const Row* row = nullptr;
  for (const auto& r : kRows) {
    if (r.status == response.status) row = &r;
  }
  if (row == nullptr) return response;
  base::HttpResponse out = base::json_response(
      response.status, base::write_json(api_types::ErrorResponse::make(row->message, row->code)));
  for (auto& [name, value] : response.headers) {
    if (base::http::iequals(name, "content-type") || base::http::iequals(name, "content-length")) {
      continue;
    }
    out.headers.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

base::Task<base::HttpResponse> normalize_boundary_error_response(base::http::Request& req,
                                                                 const base::http::Next& next) {
  co_return normalize_response(co_await next(req));
}

}  // namespace quroui::app::router
