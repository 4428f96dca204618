#include "quroui_assistant/routes.h"

#include "base/logging.h"
#include "quroui_api_types/response.h"
#include "quroui_common/error.h"
#include "quroui_common/served_file.h"

namespace quroui::assistant {

namespace {

using base::HttpResponse;
using base::http::Request;

struct GetAssistantDetailQuery {
  std::optional<std::string> locale;
};
constexpr auto json_record(base::Tag<GetAssistantDetailQuery>) {
  using R = GetAssistantDetailQuery;
  return base::record<R>("GetAssistantDetailQuery", base::optional("locale", &R::locale));
}

// The client of a 5xx sees only the fixed text, so the log keeps the cause.
HttpResponse assistant_error_answer(const AssistantError& error) {
  if (error.kind() == AssistantError::Kind::Internal) {
    base::log::warn(kServiceLogTarget, "assistant request failed", {{"error", error.display()}});
  }
  return error.to_api_error().into_response();
}

template <class T>
HttpResponse assistant_answer(Outcome<T> result, unsigned status = 200) {
  if (!result) return assistant_error_answer(result.error());
  return base::json_response(status,
                             base::write_json(api_types::ApiResponse<T>::ok(std::move(*result))));
}

base::Task<HttpResponse> list_assistants(AssistantRouterState state, Request&) {
  auto listing = state.service->list();
  co_return assistant_answer(co_await std::move(listing));
}

base::Task<HttpResponse> create_assistant(AssistantRouterState state, Request& req) {
  auto body = common::read_json_body<CreateAssistantRequest>(req);
  if (!body) co_return body.error().into_response();
  auto creating = state.service->create(std::move(*body));
  co_return assistant_answer(co_await std::move(creating), 201);
}

base::Task<HttpResponse> get_assistant(AssistantRouterState state, Request& req) {
  auto query = base::http::query<GetAssistantDetailQuery>(req);
  if (!query) co_return std::move(query.error());
  auto reading = state.service->get_detail(std::string(req.param("id")), std::move(query->locale));
  co_return assistant_answer(co_await std::move(reading));
}

base::Task<HttpResponse> update_assistant(AssistantRouterState state, Request& req) {
  auto body = common::read_json_body<UpdateAssistantRequest>(req);
  if (!body) co_return body.error().into_response();
  auto updating = state.service->update(std::string(req.param("id")), std::move(*body));
  co_return assistant_answer(co_await std::move(updating));
}

base::Task<HttpResponse> delete_assistant(AssistantRouterState state, Request& req) {
  auto removing = state.service->remove(std::string(req.param("id")));
  auto removed = co_await std::move(removing);
  if (!removed) co_return assistant_error_answer(removed.error());
  co_return base::json_response(200, base::write_json(api_types::EmptyResponse{}));
}

base::Task<HttpResponse> set_assistant_state(AssistantRouterState state, Request& req) {
  auto body = common::read_json_body<SetAssistantStateRequest>(req);
  if (!body) co_return body.error().into_response();
  auto setting = state.service->set_state(std::string(req.param("id")), std::move(*body));
  co_return assistant_answer(co_await std::move(setting));
}

base::Task<HttpResponse> get_assistant_avatar(AssistantRouterState state, Request& req) {
  auto reading = state.service->avatar(std::string(req.param("id")));
  auto avatar = co_await std::move(reading);
  if (!avatar) co_return assistant_error_answer(avatar.error());
  const std::string_view type = content_type_for_extension(avatar->extension);
  HttpResponse response;
  response.status = 200;
  response.headers.emplace_back("content-type", std::string(type));
  // A user's SVG is shown as an image; opened on its own it runs nothing.
  common::add_served_file_headers(response, type, common::ServedScripts::Never);
  response.body = std::move(avatar->bytes);
  co_return response;
}

base::Task<HttpResponse> import_assistants(AssistantRouterState state, Request& req) {
  auto body = common::read_json_body<ImportAssistantsRequest>(req);
  if (!body) co_return body.error().into_response();
  auto importing = state.service->import(std::move(*body));
  co_return assistant_answer(co_await std::move(importing));
}

}  // namespace

base::http::Router assistant_routes(AssistantRouterState state) {
  using base::http::bind_state;
  base::http::Router r;
  r.get("/api/assistants", bind_state(state, list_assistants));
  r.post("/api/assistants", bind_state(state, create_assistant));
  r.post("/api/assistants/import", bind_state(state, import_assistants));
  r.get("/api/assistants/{id}", bind_state(state, get_assistant));
  r.put("/api/assistants/{id}", bind_state(state, update_assistant));
  r.del("/api/assistants/{id}", bind_state(state, delete_assistant));
  r.patch("/api/assistants/{id}/state", bind_state(state, set_assistant_state));
  r.get("/api/assistants/{id}/avatar", bind_state(state, get_assistant_avatar));
  return r;
}

}  // namespace quroui::assistant
