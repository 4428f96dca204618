#include "base/http_response.h"

#include <algorithm>

namespace base {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

}  // namespace

std::string_view HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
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

HttpResponse query_rejection(const ReadError& error) {
  HttpResponse r;
  r.status = 400;
  r.headers.emplace_back("content-type", std::string(kPlainTextContentType));
  r.body = "Failed to deserialize query string: " + error.message;
  return r;
}

}  // namespace base
