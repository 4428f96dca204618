// How every /api/fs handler answers an operation's result: 200 with
// {"success":true,"data":…} ({"success":true} alone for an operation with
// no result), or the FileError's ApiError answer.
#pragma once

#include <utility>

#include "base/http_response.h"
#include "base/json.h"
#include "quroui_api_types/response.h"
#include "quroui_file/error.h"

namespace quroui::file {

inline base::HttpResponse error_answer(const FileError& error) {
  return error.to_api_error().into_response();
}

template <class T>
base::HttpResponse answer(FileResult<T> result) {
  if (!result) return error_answer(result.error());
  return base::json_response(200,
                             base::write_json(api_types::ApiResponse<T>::ok(std::move(*result))));
}

inline base::HttpResponse answer(const FileResult<void>& result) {
  if (!result) return error_answer(result.error());
  return base::json_response(200, base::write_json(api_types::EmptyResponse{}));
}

}  // namespace quroui::file
