// The two JSON envelopes every HTTP answer uses: `ApiResponse<T>` for a
// success ({"success":true[,"data":…][,"message":…]}) and `ErrorResponse` for
// an error a layer builds directly (same four keys as an ApiError body).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/http_response.h"
#include "base/record.h"
#include "quroui_common/error.h"

namespace quroui::api_types {

template <class T>
struct ApiResponse {
  bool success = true;
  std::optional<T> data;
  std::optional<std::string> message;

  // A success carrying `data`.
  static ApiResponse ok(T value) { return ApiResponse{true, std::move(value), std::nullopt}; }
};
template <class T>
constexpr auto json_record(base::Tag<ApiResponse<T>>) {
  using R = ApiResponse<T>;
  return base::record<R>("ApiResponse", base::field("success", &R::success),
                         base::optional("data", &R::data), base::optional("message", &R::message));
}

// The empty data: `data` written as null when carried, left out otherwise.
using EmptyResponse = ApiResponse<base::Empty>;

// {"success":true,"message":<text>}.
inline EmptyResponse api_message(std::string_view text) {
  return EmptyResponse{true, std::nullopt, std::string(text)};
}
// {"success":true,"data":null}.
inline EmptyResponse empty_data() { return EmptyResponse{true, base::Empty{}, std::nullopt}; }

struct ErrorResponse {
  bool success = false;
  std::string error;
  std::string code;
  std::optional<base::Json> details;

  static ErrorResponse make(std::string_view error, std::string_view code) {
    return ErrorResponse{false, std::string(error), std::string(code), std::nullopt};
  }
  static ErrorResponse make_with_details(std::string error, std::string_view code,
                                         base::Json details) {
    return ErrorResponse{false, std::move(error), std::string(code), std::move(details)};
  }
};
constexpr auto json_record(base::Tag<ErrorResponse>) {
  using R = ErrorResponse;
  return base::record<R>("ErrorResponse", base::field("success", &R::success),
                         base::field("error", &R::error), base::field("code", &R::code),
                         base::optional("details", &R::details));
}

// A handler's result as an answer: a success is 200 with the envelope, an
// error is the error's own answer.
template <class T>
base::HttpResponse into_response(const std::expected<ApiResponse<T>, common::ApiError>& result) {
  if (!result) return result.error().into_response();
  return base::json_response(200, base::write_json(*result));
}

}  // namespace quroui::api_types
