// A scripted language-model service on loopback: it speaks the streaming
// wire format of the OpenAI chat-completions API or of the Anthropic
// Messages API, answers each request with the next scripted reply and
// records every request body. Shared by the engine and health-check tests,
// which drive the real provider clients against it.
//
//   ScriptedLlmServer server(ScriptedLlmServer::Format::Anthropic);
//   server.push(ScriptedLlmServer::Reply::tool_call("c1", "Glob", {{"pattern", "*.zz"}}));
//   server.push(ScriptedLlmServer::Reply::text("done"));
//   config.base_url = server.base_url();
//
// Reply::silent() reads a request and never answers it (a stalled
// provider); destroying the server releases such a connection at once.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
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
    // Not 200: the request is refused with this status and `error_body`.
    int status = 200;
    std::string error_body;
    // The request is read and never answered; our side of the connection
    // stays open until the server is destroyed.
    bool never_answers = false;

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
    static Reply refused(int status, std::string body) {
      Reply r;
      r.status = status;
      r.error_body = std::move(body);
      return r;
    }
    static Reply silent() {
      Reply r;
      r.never_answers = true;
      return r;
    }
  };

  explicit ScriptedLlmServer(Format format)
      : format_(format), server_([this](int fd, const LoopbackHttpServer::Request& request) {
          answer(fd, request);
        }) {}

  void push(Reply reply) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(reply));
  }

  // The base URL to configure: the clients add their API paths
  // ("/v1/chat/completions", "/v1/messages"); the server answers on any path.
  std::string base_url() const { return server_.url(""); }

  // Every request body received so far, parsed, in arrival order.
  std::vector<nlohmann::json> request_bodies() const {
    std::lock_guard lock(mutex_);
    return bodies_;
  }
  // Every request head (request line and header fields) received so far.
  std::vector<std::string> heads() const { return server_.heads(); }
  std::vector<std::string> targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
  }

 private:
  void answer(int fd, const LoopbackHttpServer::Request& request) {
    Reply reply;
    {
      std::lock_guard lock(mutex_);
      bodies_.push_back(nlohmann::json::parse(request.body, nullptr, false));
      targets_.push_back(request.target);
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
      LoopbackHttpServer::send_all(
          fd, LoopbackHttpServer::head(reply.status, {"Content-Type: application/json"},
                                       reply.error_body.size()) +
                  reply.error_body);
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

  static std::string openai_stream(const Reply& reply) {
    using nlohmann::json;
    auto chunk = [](json delta, json finish) {
      return sse({{"id", "chatcmpl-1"},
                  {"object", "chat.completion.chunk"},
                  {"model", "m"},
                  {"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}}}});
    };
    std::string s = chunk({{"role", "assistant"}, {"content", ""}}, nullptr);
    if (!reply.text.empty()) s += chunk({{"content", reply.text}}, nullptr);
    if (reply.tool_call) {
      s += chunk(
          {{"tool_calls",
            {{{"index", 0},
              {"id", reply.tool_call->id},
              {"type", "function"},
              {"function",
               {{"name", reply.tool_call->name}, {"arguments", reply.tool_call->input.dump()}}}}}}},
          nullptr);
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
      s += sse("content_block_delta", {{"type", "content_block_delta"},
                                       {"index", index},
                                       {"delta", {{"type", "text_delta"}, {"text", reply.text}}}});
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
      s += sse("content_block_delta",
               {{"type", "content_block_delta"},
                {"index", index},
                {"delta",
                 {{"type", "input_json_delta"}, {"partial_json", reply.tool_call->input.dump()}}}});
      s += sse("content_block_stop", {{"type", "content_block_stop"}, {"index", index}});
    }
    s += sse("message_delta",
             {{"type", "message_delta"},
              {"delta", {{"stop_reason", reply.tool_call ? "tool_use" : "end_turn"}}},
              {"usage", {{"output_tokens", reply.output_tokens}}}});
    s += sse("message_stop", {{"type", "message_stop"}});
    return s;
  }

  Format format_;
  mutable std::mutex mutex_;
  std::deque<Reply> script_;
  std::vector<nlohmann::json> bodies_;
  std::vector<std::string> targets_;
  LoopbackHttpServer server_;  // last: its threads stop before the rest goes
};

}  // namespace quroui::testkit
