#include "quro_providers/aws_request.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "quro_providers/sigv4.h"

namespace quro::providers::bedrock {
namespace {

// Header names are tokens; values may not carry control bytes but the tab.
bool aws_header_name_ok(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F &&
           std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == std::string_view::npos;
  });
}

bool aws_header_value_ok(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u <= 0x08) || (u >= 0x0A && u <= 0x1F) || u == 0x7F;
  });
}

bool aws_same_name(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

bool aws_region_ok(std::string_view region) {
  return std::all_of(region.begin(), region.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

base::Task<std::expected<SignedAwsRequest, ProviderError>> sign_aws_request(AwsRequest request,
                                                                            AwsCredentials source,
                                                                            std::string region,
                                                                            std::string service) {
  if (!aws_region_ok(region)) {
    co_return std::unexpected(ProviderError::connection(
        fmt::format("SigV4 params error: invalid region \"{}\"", region)));
  }
  auto credentials = co_await credentials_for_request(std::move(source));
  if (!credentials) co_return std::unexpected(credentials.error());

  const std::string_view payload = request.body ? std::string_view(*request.body) : "";
  sigv4::SignableRequest signable{request.method, request.url, request.headers, payload};
  sigv4::SigningCredentials signing{credentials->access_key_id, credentials->secret_access_key,
                                    credentials->session_token};
  auto added = sigv4::sign(signable, signing, {region, service, std::chrono::system_clock::now()});
  if (!added) co_return std::unexpected(ProviderError::connection(added.error().display()));

  SignedAwsRequest out;
  out.secrets = {credentials->access_key_id, credentials->secret_access_key};
  if (credentials->session_token) out.secrets.push_back(*credentials->session_token);
  out.request.method = std::move(request.method);
  out.request.url = std::move(request.url);
  out.request.headers = std::move(request.headers);
  for (auto& [name, value] : *added) {
    if (!aws_header_name_ok(name)) {
      co_return std::unexpected(
          ProviderError::connection(fmt::format("Header name error: invalid name \"{}\"", name)));
    }
    // The value may hold a key or token: only the header's name is told.
    if (!aws_header_value_ok(value)) {
      co_return std::unexpected(ProviderError::connection(
          fmt::format("Header value error: invalid byte in the value of \"{}\"", name)));
    }
    if (name == "authorization") {
      const auto at = value.find("Signature=");
      if (at != std::string::npos) out.secrets.push_back(value.substr(at + 10));
    }
    std::erase_if(out.request.headers,
                  [&name](const auto& header) { return aws_same_name(header.first, name); });
    out.request.headers.emplace_back(std::move(name), std::move(value));
  }
  out.request.body = std::move(request.body);
  co_return out;
}

}  // namespace quro::providers::bedrock
