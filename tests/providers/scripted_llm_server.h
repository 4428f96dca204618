// A scripted language-model service on loopback: it speaks the streaming
// wire format of the OpenAI chat-completions API or of the Anthropic
// Messages API, answers each request with the next scripted reply (or with
// the one a route picks from the request) and records every request body.
// Shared by the engine and health-check tests, which drive the real
// provider clients against it, and by the tests that run a real agent CLI
// over it.
//
//   ScriptedLlmServer server(ScriptedLlmServer::Format::Anthropic);
//   server.push(ScriptedLlmServer::Reply::with_tool_call("c1", "Glob", {{"pattern", "*.zz"}}));
//   server.push(ScriptedLlmServer::Reply::with_text("done"));
//   config.base_url = server.base_url();
//
// Reply::silent() reads a request and never answers it (a stalled
// provider); destroying the server releases such a connection at once.
//
// Besides the model requests, an Anthropic server answers what a real
// client asks on the side without taking a reply for it: a POST to
// ".../count_tokens" gets a token count. Every server answers a request
// that is not a POST with 404 in the Anthropic error shape (recorded like
// any other). An Anthropic request whose body does not ask for a stream
// gets the reply as one JSON message.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/loopback_http_server.h"

namespace quroui::testkit {

class ScriptedLlmServer {
 public:
  enum class Format { OpenAi, Anthropic };

  struct Reply {
    std::string text;
    struct Call {
      std::string id;
      std::string name;
      nlohmann::json input;
    };
    std::optional<Call> tool_call;
    std::uint64_t input_tokens = 10;
    std::uint64_t output_tokens = 5;
    // Not 200: the request is refused with this status and `error_body`,
    // and these header fields beside its Content-Type ("name: value").
    int status = 200;
    std::string error_body;
    std::vector<std::string> error_headers;
    // The request is read and never answered; our side of the connection
    // stays open until the server is destroyed.
    bool never_answers = false;
    // Not 0: the text and the tool call's arguments are streamed in deltas
    // of at most this many bytes (split anywhere: keep such text ASCII).
    std::size_t delta_bytes = 0;

    static Reply with_text(std::string text, std::uint64_t input_tokens = 10) {
      Reply r;
      r.text = std::move(text);
      r.input_tokens = input_tokens;
      return r;
    }
    static Reply with_tool_call(std::string id, std::string name, nlohmann::json input) {
      Reply r;
      r.tool_call = Call{std::move(id), std::move(name), std::move(input)};
      return r;
    }
    static Reply refused(int status, std::string body, std::vector<std::string> headers = {}) {
      Reply r;
      r.status = status;
      r.error_body = std::move(body);
      r.error_headers = std::move(headers);
      return r;
    }
    static Reply silent() {
      Reply r;
      r.never_answers = true;
      return r;
    }
    // This reply, streamed in deltas of at most `bytes` bytes.
    Reply in_deltas(std::size_t bytes) && {
      delta_bytes = bytes;
      return std::move(*this);
    }
  };

  // A model request as a route sees it.
  struct Request {
    std::string target;   // "/path?query"
    nlohmann::json body;  // discarded (see nlohmann's parse) when not JSON
  };
  // Picks the reply to a model request; called for one request at a time.
  using Route = std::function<Reply(const Request&)>;

  // Answers model requests with the replies pushed, in order.
  explicit ScriptedLlmServer(Format format) : ScriptedLlmServer(format, Route()) {}
  // Answers each model request with the reply `route` picks; push is not
  // used. For clients that send requests of their own beside those the
  // test drives (titles, summaries), in an order the test does not know.
  ScriptedLlmServer(Format format, Route route)
      : format_(format),
        route_(std::move(route)),
        server_(
            [this](int fd, const LoopbackHttpServer::Request& request) { answer(fd, request); }) {}

  void push(Reply reply) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(reply));
  }

  // The base URL to configure: the clients add their API paths
  // ("/v1/chat/completions", "/v1/messages"); the server answers on any path.
  std::string base_url() const { return server_.url(""); }
  std::uint16_t port() const { return server_.port(); }

  // Every request body received so far, parsed, in arrival order.
  std::vector<nlohmann::json> request_bodies() const {
    std::lock_guard lock(mutex_);
    return bodies_;
  }
  // Every request head (request line and header fields) received so far.
  std::vector<std::string> heads() const { return server_.heads(); }
  // The request line ("POST /v1/messages HTTP/1.1") of every request
  // received so far, in arrival order.
  std::vector<std::string> request_lines() const {
    std::vector<std::string> lines;
    for (const auto& head : server_.heads()) lines.push_back(head.substr(0, head.find("\r\n")));
    return lines;
  }
  std::vector<std::string> targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
  }

 private:
  static void send_json(int fd, int status, const nlohmann::json& body) {
    const std::string text = body.dump();
    LoopbackHttpServer::send_all(
        fd,
        LoopbackHttpServer::head(status, {"Content-Type: application/json"}, text.size()) + text);
  }

  void answer(int fd, const LoopbackHttpServer::Request& request) {
    Reply reply;
    const bool post = request.head.starts_with("POST ");
    const std::string_view path =
        std::string_view(request.target)
            .substr(0, std::min(request.target.size(), request.target.find('?')));
    Request asked{request.target, nlohmann::json::parse(request.body, nullptr, false)};
    {
      std::lock_guard lock(mutex_);
      bodies_.push_back(asked.body);
      targets_.push_back(request.target);
    }
    if (!post) {
      const nlohmann::json missing = {
          {"type", "error"},
          {"error", {{"type", "not_found_error"}, {"message", "Not found: " + request.target}}}};
      if (request.head.starts_with("HEAD ")) {
        LoopbackHttpServer::send_all(fd, LoopbackHttpServer::head(404, {}, 0));
      } else {
        send_json(fd, 404, missing);
      }
      return;
    }
    if (format_ == Format::Anthropic && path.ends_with("/count_tokens")) {
      send_json(fd, 200, {{"input_tokens", 10}});
      return;
    }
    if (route_) {
      std::lock_guard lock(mutex_);
      reply = route_(asked);
    } else {
      std::lock_guard lock(mutex_);
      if (script_.empty()) {
        reply = Reply::with_text("(no script)");
      } else {
        reply = std::move(script_.front());
        script_.pop_front();
      }
    }
    if (reply.never_answers) {
      server_.wait_for_stop();
      // Our side closes too, so that the connection's thread need not wait
      // for a client that is still holding on.
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
    if (reply.status != 200) {
      std::vector<std::string> fields = {"Content-Type: application/json"};
      fields.insert(fields.end(), reply.error_headers.begin(), reply.error_headers.end());
      LoopbackHttpServer::send_all(
          fd, LoopbackHttpServer::head(reply.status, fields, reply.error_body.size()) +
                  reply.error_body);
      return;
    }
    if (format_ == Format::Anthropic && asked.body.value("stream", false) != true) {
      send_json(fd, 200, anthropic_message(reply));
      return;
    }
    std::string body = format_ == Format::OpenAi ? openai_stream(reply) : anthropic_stream(reply);
    LoopbackHttpServer::send_all(
        fd, LoopbackHttpServer::head(200, {"Content-Type: text/event-stream"}, body.size()) + body);
  }

  static std::string sse(const nlohmann::json& data) { return "data: " + data.dump() + "\n\n"; }
  static std::string sse(const char* event, const nlohmann::json& data) {
    return std::string("event: ") + event + "\n" + sse(data);
  }

  // `text` cut into the reply's deltas (the whole text when it has none).
  static std::vector<std::string> deltas(const Reply& reply, const std::string& text) {
    if (reply.delta_bytes == 0 || text.empty()) return {text};
    std::vector<std::string> out;
    for (std::size_t at = 0; at < text.size(); at += reply.delta_bytes)
      out.push_back(text.substr(at, reply.delta_bytes));
    return out;
  }

  static std::string openai_stream(const Reply& reply) {
    using nlohmann::json;
    auto chunk = [](json delta, json finish) {
      return sse({{"id", "chatcmpl-1"},
                  {"object", "chat.completion.chunk"},
                  {"model", "m"},
                  {"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}}}});
    };
    std::string s = chunk({{"role", "assistant"}, {"content", ""}}, nullptr);
    if (!reply.text.empty()) {
      for (const auto& piece : deltas(reply, reply.text)) s += chunk({{"content", piece}}, nullptr);
    }
    if (reply.tool_call) {
      bool first = true;
      for (const auto& piece : deltas(reply, reply.tool_call->input.dump())) {
        json call = {{"index", 0}, {"function", {{"arguments", piece}}}};
        if (first) {
          call["id"] = reply.tool_call->id;
          call["type"] = "function";
          call["function"]["name"] = reply.tool_call->name;
          first = false;
        }
        s += chunk({{"tool_calls", json::array({call})}}, nullptr);
      }
    }
    s += chunk(json::object(), reply.tool_call ? "tool_calls" : "stop");
    s += sse({{"id", "chatcmpl-1"},
              {"object", "chat.completion.chunk"},
              {"choices", json::array()},
              {"usage",
               {{"prompt_tokens", reply.input_tokens},
                {"completion_tokens", reply.output_tokens},
                {"total_tokens", reply.input_tokens + reply.output_tokens}}}});
    s += "data: [DONE]\n\n";
    return s;
  }

  static std::string anthropic_stream(const Reply& reply) {
    using nlohmann::json;
    std::string s =
        sse("message_start",
            {{"type", "message_start"},
             {"message",
              {{"id", "msg_1"},
               {"type", "message"},
               {"role", "assistant"},
               {"model", "m"},
               {"content", json::array()},
               {"stop_reason", nullptr},
               {"usage", {{"input_tokens", reply.input_tokens}, {"output_tokens", 1}}}}}});
    int index = 0;
    if (!reply.text.empty()) {
      s += sse("content_block_start", {{"type", "content_block_start"},
                                       {"index", index},
                                       {"content_block", {{"type", "text"}, {"text", ""}}}});
      for (const auto& piece : deltas(reply, reply.text)) {
        s += sse("content_block_delta", {{"type", "content_block_delta"},
                                         {"index", index},
                                         {"delta", {{"type", "text_delta"}, {"text", piece}}}});
      }
      s += sse("content_block_stop", {{"type", "content_block_stop"}, {"index", index}});
      ++index;
    }
    if (reply.tool_call) {
      s += sse("content_block_start", {{"type", "content_block_start"},
                                       {"index", index},
                                       {"content_block",
                                        {{"type", "tool_use"},
                                         {"id", reply.tool_call->id},
                                         {"name", reply.tool_call->name},
                                         {"input", json::object()}}}});
      for (const auto& piece : deltas(reply, reply.tool_call->input.dump())) {
        s += sse("content_block_delta",
                 {{"type", "content_block_delta"},
                  {"index", index},
                  {"delta", {{"type", "input_json_delta"}, {"partial_json", piece}}}});
      }
      s += sse("content_block_stop", {{"type", "content_block_stop"}, {"index", index}});
    }
    s += sse("message_delta",
             {{"type", "message_delta"},
              {"delta", {{"stop_reason", reply.tool_call ? "tool_use" : "end_turn"}}},
              {"usage", {{"output_tokens", reply.output_tokens}}}});
    s += sse("message_stop", {{"type", "message_stop"}});
    return s;
  }

  // The reply as the answer of a request without "stream": true.
  static nlohmann::json anthropic_message(const Reply& reply) {
    using nlohmann::json;
    json content = json::array();
    if (!reply.text.empty()) content.push_back({{"type", "text"}, {"text", reply.text}});
    if (reply.tool_call) {
      content.push_back({{"type", "tool_use"},
                         {"id", reply.tool_call->id},
                         {"name", reply.tool_call->name},
                         {"input", reply.tool_call->input}});
    }
    return {
        {"id", "msg_1"},
        {"type", "message"},
        {"role", "assistant"},
        {"model", "m"},
        {"content", std::move(content)},
        {"stop_reason", reply.tool_call ? "tool_use" : "end_turn"},
        {"stop_sequence", nullptr},
        {"usage", {{"input_tokens", reply.input_tokens}, {"output_tokens", reply.output_tokens}}}};
  }

  Format format_;
  Route route_;
  mutable std::mutex mutex_;
  std::deque<Reply> script_;
  std::vector<nlohmann::json> bodies_;
  std::vector<std::string> targets_;
  LoopbackHttpServer server_;  // last: its threads stop before the rest goes
};

}  // namespace quroui::testkit
