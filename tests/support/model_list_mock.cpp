#include "support/model_list_mock.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <utility>

namespace quroui::testkit {

struct ModelListMock::State {
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::map<std::string, Reply> replies;
  struct PagedList {
    std::vector<std::string> ids;
    std::optional<std::size_t> pages_left;
  };
  std::map<std::string, PagedList> paged;
  std::vector<Seen> seen;
};

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The decoded value of `name` in a query string, if it is there.
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) != name) continue;
    std::string value;
    const std::string_view raw = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 &&
          hex_value(raw[i + 2]) >= 0) {
        value += static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
        i += 2;
      } else {
        value += raw[i];
      }
    }
    return value;
  }
  return std::nullopt;
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A page size from the query: `fallback` when absent, nullopt when it is
// not a number within 1..1000.
std::optional<std::size_t> page_size(std::string_view query, std::string_view name,
                                     std::size_t fallback) {
  const auto text = query_value(query, name);
  if (!text) return fallback;
  if (text->empty() || text->size() > 4 ||
      text->find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const std::size_t size = std::stoul(*text);
  if (size < 1 || size > 1000) return std::nullopt;
  return size;
}

ModelListMock::Reply paged_reply(const std::vector<std::string>& ids, bool gemini,
                                 std::string_view query) {
  const ModelListMock::Reply refused{
      400, gemini ? R"({"error":{"code":400,"status":"INVALID_ARGUMENT"}})"
                  : R"({"type":"error","error":{"type":"invalid_request_error"}})"};
  const auto size = page_size(query, gemini ? "pageSize" : "limit", gemini ? 50 : 20);
  if (!size) return refused;
  std::size_t first = 0;
  if (gemini) {
    if (auto token = query_value(query, "pageToken"); token && !token->empty()) {
      // The tokens given out are "page-<index of the first model>".
      if (!token->starts_with("page-") || token->size() > 12 ||
          token->find_first_not_of("0123456789", 5) != std::string::npos || token->size() == 5) {
        return refused;
      }
      first = std::stoul(token->substr(5));
      if (first >= ids.size()) return refused;
    }
  } else if (auto after = query_value(query, "after_id")) {
    auto it = std::find(ids.begin(), ids.end(), *after);
    if (it == ids.end()) return refused;
    first = static_cast<std::size_t>(it - ids.begin()) + 1;
  }
  const std::size_t end = std::min(ids.size(), first + *size);
  const std::vector<std::string> slice(ids.begin() + static_cast<std::ptrdiff_t>(first),
                                       ids.begin() + static_cast<std::ptrdiff_t>(end));
  const bool more = end < ids.size();
  std::string body;
  if (gemini) {
    body = ModelListMock::gemini_list(slice);
    if (more) {
      body.pop_back();  // the closing brace
      body += R"(,"nextPageToken":"page-)" + std::to_string(end) + "\"}";
    }
  } else {
    body = R"({"data":[)";
    for (std::size_t i = 0; i < slice.size(); ++i) {
      if (i > 0) body += ',';
      body += R"({"id":)" + json_string(slice[i]) + R"(,"type":"model","display_name":"Mock"})";
    }
    body += R"(],"has_more":)" + std::string(more ? "true" : "false");
    body += R"(,"first_id":)" + (slice.empty() ? "null" : json_string(slice.front()));
    body += R"(,"last_id":)" + (slice.empty() ? "null" : json_string(slice.back())) + "}";
  }
  return {200, std::move(body)};
}

ModelListMock::Seen parse_request(const LoopbackHttpServer::Request& request) {
  ModelListMock::Seen seen;
  seen.arrived = std::chrono::steady_clock::now();
  seen.body = request.body;
  std::string_view head = request.head;
  const auto line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  seen.method = std::string(request_line.substr(0, request_line.find(' ')));
  const std::string_view target = request.target;
  const auto question = target.find('?');
  seen.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) seen.query = std::string(target.substr(question + 1));
  std::string_view fields =
      line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!fields.empty()) {
    const auto end = fields.find("\r\n");
    const std::string_view line = fields.substr(0, end);
    fields = end == std::string_view::npos ? std::string_view() : fields.substr(end + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    seen.headers[lower(trim_blanks(line.substr(0, colon)))] =
        std::string(trim_blanks(line.substr(colon + 1)));
  }
  return seen;
}

}  // namespace

std::string ModelListMock::Seen::header(std::string_view name) const {
  auto it = headers.find(lower(name));
  return it == headers.end() ? std::string() : it->second;
}

ModelListMock::ModelListMock(std::string api_key)
    : api_key_(std::move(api_key)), state_(std::make_shared<State>()) {
  server_ = std::make_unique<LoopbackHttpServer>(
      [this](int fd, const LoopbackHttpServer::Request& request) { serve(fd, request); });
}

ModelListMock::~ModelListMock() { server_.reset(); }

std::string ModelListMock::base_url() const { return server_->url(""); }

void ModelListMock::on(const std::string& path, Reply reply) {
  std::lock_guard lock(state_->mu);
  state_->replies[path] = std::move(reply);
}

void ModelListMock::paged(const std::string& path, std::vector<std::string> ids,
                          std::optional<std::size_t> pages_served) {
  std::lock_guard lock(state_->mu);
  state_->replies.erase(path);
  state_->paged[path] = {std::move(ids), pages_served};
}

std::vector<ModelListMock::Seen> ModelListMock::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->seen;
}

std::vector<ModelListMock::Seen> ModelListMock::requests_to(std::string_view path) const {
  std::vector<Seen> out;
  for (auto& seen : requests()) {
    if (seen.path == path) out.push_back(std::move(seen));
  }
  return out;
}

bool ModelListMock::wait_for_settled(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, limit, [&] {
    if (state_->seen.size() < count) return false;
    for (const Seen& seen : state_->seen) {
      if (!seen.answered && !seen.closed_early) return false;
    }
    return true;
  });
}

void ModelListMock::serve(int fd, const LoopbackHttpServer::Request& request) {
  Seen seen = parse_request(request);
  // The vendor's own refusal of a missing or wrong key comes first.
  std::optional<Reply> refusal;
  if (seen.path.ends_with("/v1beta/models")) {
    if (query_value(seen.query, "key") != api_key_) {
      refusal = Reply{400, R"({"error":{"code":400,"status":"INVALID_ARGUMENT"}})"};
    }
  } else if (seen.headers.contains("x-api-key")) {
    if (seen.header("x-api-key") != api_key_ || seen.header("anthropic-version") != "2023-06-01") {
      refusal = Reply{401, R"({"type":"error","error":{"type":"authentication_error"}})"};
    }
  } else if (seen.header("authorization") != "Bearer " + api_key_) {
    refusal = Reply{401, R"({"error":{"message":"Incorrect API key provided"}})"};
  }

  Reply reply;
  std::size_t index = 0;
  {
    std::lock_guard lock(state_->mu);
    index = state_->seen.size();
    state_->seen.push_back(seen);
    if (refusal) {
      reply = std::move(*refusal);
    } else if (auto list = state_->paged.find(seen.path); list != state_->paged.end()) {
      auto& left = list->second.pages_left;
      if (left && *left == 0) {
        reply = Reply{500, R"({"type":"error","error":{"type":"api_error"}})"};
      } else {
        if (left) --*left;
        reply = paged_reply(list->second.ids, seen.path.ends_with("/v1beta/models"), seen.query);
      }
    } else if (auto it = state_->replies.find(seen.path); it != state_->replies.end()) {
      reply = it->second;
    } else {
      reply = Reply{404, R"({"error":"not found"})"};
    }
  }
  state_->changed.notify_all();

  if (reply.delay.count() > 0 && LoopbackHttpServer::wait_for_close(fd, reply.delay)) {
    {
      std::lock_guard lock(state_->mu);
      state_->seen[index].closed_early = true;
    }
    state_->changed.notify_all();
    return;
  }
  LoopbackHttpServer::send_all(
      fd, LoopbackHttpServer::head(reply.status, {"Content-Type: application/json"},
                                   reply.body.size()) +
              reply.body);
  {
    std::lock_guard lock(state_->mu);
    state_->seen[index].answered = std::chrono::steady_clock::now();
  }
  state_->changed.notify_all();
}

std::string ModelListMock::openai_list(const std::vector<std::string>& ids) {
  std::string out = R"({"object":"list","data":[)";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ',';
    out += R"({"id":)" + json_string(ids[i]) + R"(,"object":"model","owned_by":"mock"})";
  }
  return out + "]}";
}

std::string ModelListMock::anthropic_list(const std::vector<std::string>& ids) {
  std::string out = R"({"data":[)";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ',';
    out += R"({"id":)" + json_string(ids[i]) + R"(,"type":"model","display_name":"Mock"})";
  }
  return out + R"(],"has_more":false})";
}

std::string ModelListMock::gemini_list(const std::vector<std::string>& names) {
  std::string out = R"({"models":[)";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ',';
    out += R"({"name":)" + json_string(names[i]) + R"(,"displayName":"Mock","version":"001"})";
  }
  return out + "]}";
}

}  // namespace quroui::testkit
