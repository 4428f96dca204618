#include "base/http_response.h"

#include "base/http.h"

namespace base {
std::string_view HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (http::iequals(k, name)) return v;
  }
  return {};
}

HttpResponse json_response(unsigned status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("content-type", std::string(kJsonContentType));
  r.body = std::move(body);
  return r;
}

HttpResponse text_response(unsigned status, std::string_view body) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("content-type", std::string(kPlainTextContentType));
  r.body = std::string(body);
  return r;
}

HttpResponse query_rejection(const ReadError& error) {
  return text_response(400, "Failed to deserialize query string: " + error.message);
}

}  // namespace base
