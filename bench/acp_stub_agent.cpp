// A stand-in ACP agent for the benchmarks: as little agent as a turn needs,
// so that what is measured is the client side.
//
//   acp_stub_agent <chunks>
//
// Reads JSON-RPC requests, one per line, from stdin and answers, on stdout:
//  - "initialize": protocol version 1, no capabilities;
//  - "session/new": session "stub-<n>" (n counts from 1);
//  - "session/prompt": <chunks> agent_message_chunk updates of the
//    prompt's session, written one line per write(2) as fast as the pipe
//    takes them, each stamped just before its write (stamped_chunks.h),
//    then the response {"stopReason":"end_turn"};
//  - "session/set_mode", "session/set_model": {};
//    "session/set_config_option": no options;
//  - any other request: -32601. Notifications are read and ignored.
// Ends with status 0 at the end of stdin, 1 when stdout is gone, 2 on a bad
// command line.
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "stamped_chunks.h"

namespace {

using nlohmann::json;

// Writes all of `bytes` to stdout; false when stdout is gone.
bool write_out(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool respond(const json& id, json result) {
  const json answer = {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
  return write_out(answer.dump() + "\n");
}

bool fail(const json& id, int code, std::string message) {
  const json answer = {
      {"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", std::move(message)}}}};
  return write_out(answer.dump() + "\n");
}

bool stream_turn(const std::string& session_id, int chunks) {
  std::string line;
  for (int seq = 0; seq < chunks; ++seq) {
    line.clear();
    bench::append_stamped_chunk(line, session_id, seq, bench::monotonic_ns());
    if (!write_out(line)) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int chunks = -1;
  if (argc == 2) {
    const std::string_view arg = argv[1];
    std::from_chars(arg.data(), arg.data() + arg.size(), chunks);
  }
  if (chunks < 0) {
    std::fprintf(stderr, "usage: acp_stub_agent <chunks per prompt>\n");
    return 2;
  }
  // A reader that went away shows as a failed write, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  std::ios::sync_with_stdio(false);

  int sessions = 0;
  std::string text;
  while (std::getline(std::cin, text)) {
    const json message = json::parse(text, nullptr, false);
    if (!message.is_object() || !message.contains("id") || !message.contains("method")) continue;
    const json& id = message["id"];
    const json& method_value = message["method"];
    const std::string method = method_value.is_string() ? method_value.get<std::string>() : "";
    bool written = true;
    if (method == "initialize") {
      written = respond(id, {{"protocolVersion", 1},
                             {"agentCapabilities", {{"loadSession", false}}},
                             {"authMethods", json::array()}});
    } else if (method == "session/new") {
      written = respond(id, {{"sessionId", "stub-" + std::to_string(++sessions)}});
    } else if (method == "session/prompt") {
      std::string session_id = "stub-0";
      if (const auto params = message.find("params");
          params != message.end() && params->is_object()) {
        if (const auto sid = params->find("sessionId"); sid != params->end() && sid->is_string()) {
          session_id = sid->get<std::string>();
        }
      }
      written = stream_turn(session_id, chunks) && respond(id, {{"stopReason", "end_turn"}});
    } else if (method == "session/set_mode" || method == "session/set_model") {
      written = respond(id, json::object());
    } else if (method == "session/set_config_option") {
      written = respond(id, {{"configOptions", json::array()}});
    } else {
      written = fail(id, -32601, "Method not found: " + method);
    }
    if (!written) return 1;
  }
  return 0;
}
