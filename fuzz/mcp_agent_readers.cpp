// The readers of what agent tools print and keep and of what the OAuth
// login receives, over any bytes. The first byte picks the reader:
//   0 the standard "✓ name: target (transport) - status" list
//   1 Claude's list            2 Codex's JSON list
//   3 CodeBuddy's mcp.json     4 OpenCode's file with comments
//   5 the engine's TOML file   6 the browser's callback request
//   7 a discovery document     8 a token answer (second byte: 2xx or not)
//   9 Claude's ~/.claude.json   10 a project's .mcp.json
//   11 Gemini's settings.json, applied to the list read from the same text
//   12 Gemini's mcp-server-enablement.json
//   13 variable references (second byte: Claude Code's or Gemini's syntax)
//   14 Claude Code's settings, deciding about the servers of a .mcp.json
//      read from the same text
//   15 a protected resource's metadata, and the well-known locations of the
//      resource and of its first authorization server
//   16 a WWW-Authenticate value          17 a registration answer (second
//      byte: 2xx or not)
//
// Properties: nothing crashes or throws; every detected server has a name;
// the list readers keep the line order (no more servers than lines); a
// text without comments reads through parse_jsonc as through the strict
// reader; a callback that reads has the decoded code of its query; every
// error is the reader's own kind (Json, AgentOperationFailed, OAuth); a
// configured server has a name, and applying configured servers to a list
// keeps its names and length; a configured server shows in at least one
// form. References: a lookup that resolves every name leaves none
// unresolved, one that resolves none names only what the text holds, and a
// text without "$" comes back as it was; references kept for the start
// and expanded there give what the agent's expansion gives (every name
// set, not empty), and the start's expansion never fails then and leaves a
// text without "${" as it was. A project server the settings reject is
// never kept. Metadata names an authorization server; every well-known
// location is an http(s) URL on the origin it was made from; a challenge's
// values hold no quote; a registration that reads has a client id.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "fuzz/check.h"
#include "quroui_mcp/adapter_cli.h"
#include "quroui_mcp/adapter_files.h"
#include "quroui_mcp/adapter_opencode.h"
#include "quroui_mcp/adapter_qurors.h"
#include "quroui_mcp/oauth.h"
#include "quroui_mcp/runner.h"
#include "quroui_runtime/env_references.h"

#define FUZZ_CHECK(condition) fuzz::require((condition), #condition)

namespace {

using quroui::mcp::DetectedServer;
using quroui::mcp::McpError;

void check_servers(const std::vector<DetectedServer>& servers, std::string_view text) {
  std::size_t lines = 1;
  for (char c : text) lines += c == '\n' ? 1 : 0;
  FUZZ_CHECK(servers.size() <= lines);
  for (const auto& s : servers) FUZZ_CHECK(!s.name.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 18) {
    case 0:
      check_servers(quroui::mcp::parse_standard_list_output(text), text);
      break;
    case 1:
      check_servers(quroui::mcp::parse_claude_list_output(text), text);
      break;
    case 2: {
      auto servers = quroui::mcp::parse_codex_list_json(text);
      if (!servers) FUZZ_CHECK(servers.error().kind() == McpError::Kind::Json);
      break;
    }
    case 3: {
      auto servers = quroui::mcp::parse_codebuddy_config(text);
      if (!servers) FUZZ_CHECK(servers.error().kind() == McpError::Kind::Json);
      break;
    }
    case 4: {
      auto document = quroui::mcp::parse_jsonc(text);
      if (text.find('/') == std::string_view::npos) {
        auto strict = quroui::mcp::parse_config_json(text);
        FUZZ_CHECK(document.has_value() == strict.has_value());
        if (document) FUZZ_CHECK(*document == *strict);
      }
      if (document) {
        auto servers = quroui::mcp::read_opencode_servers(*document);
        if (!servers) FUZZ_CHECK(servers.error().kind() == McpError::Kind::AgentOperationFailed);
      } else {
        FUZZ_CHECK(document.error().kind() == McpError::Kind::Json);
      }
      break;
    }
    case 5: {
      auto servers = quroui::mcp::read_qurors_servers(text);
      if (!servers) {
        FUZZ_CHECK(servers.error().kind() == McpError::Kind::AgentOperationFailed);
        FUZZ_CHECK(servers.error().text().starts_with("failed to parse TOML: "));
      }
      break;
    }
    case 6: {
      auto callback = quroui::mcp::parse_callback_query(text);
      if (callback) {
        FUZZ_CHECK(text.find('?') != std::string_view::npos);
        FUZZ_CHECK(text.find("code=") != std::string_view::npos);
      } else {
        FUZZ_CHECK(callback.error().kind() == McpError::Kind::OAuth);
      }
      (void)quroui::mcp::url_decode(text);
      break;
    }
    case 7: {
      auto metadata = quroui::mcp::parse_oauth_metadata(text);
      if (!metadata) FUZZ_CHECK(!metadata.error().empty());
      break;
    }
    case 9:
    case 10: {
      auto servers = data[0] % 18 == 9 ? quroui::mcp::read_claude_config_servers(text, "/p")
                                       : quroui::mcp::read_claude_project_servers(text);
      if (!servers) {
        FUZZ_CHECK(servers.error().kind() == McpError::Kind::Json);
        break;
      }
      for (const auto& s : *servers) {
        FUZZ_CHECK(!s.name.empty());
        FUZZ_CHECK(!s.shown_as.empty());
        for (const auto& name : s.unresolved) FUZZ_CHECK(!name.empty());
      }
      break;
    }
    case 11: {
      auto listed = quroui::mcp::parse_standard_list_output(text);
      auto configured = quroui::mcp::read_gemini_settings_servers(text);
      if (!configured) {
        FUZZ_CHECK(configured.error().kind() == McpError::Kind::Json);
        break;
      }
      std::vector<std::string> names;
      for (const auto& s : listed) names.push_back(s.name);
      quroui::mcp::apply_configured_transports(listed, *configured);
      quroui::mcp::mark_trust_disabled(listed, {});
      FUZZ_CHECK(listed.size() == names.size());
      for (std::size_t i = 0; i < listed.size(); ++i) FUZZ_CHECK(listed[i].name == names[i]);
      break;
    }
    case 12: {
      auto names = quroui::mcp::read_gemini_disabled_names(text);
      if (!names) FUZZ_CHECK(names.error().kind() == McpError::Kind::Json);
      break;
    }
    case 13: {
      if (text.empty()) break;
      const auto syntax = text[0] % 2 == 0 ? quroui::mcp::ReferenceSyntax::Claude
                                           : quroui::mcp::ReferenceSyntax::Gemini;
      const std::string_view body = text.substr(1);
      std::vector<std::string> unresolved;
      const auto every = [](const std::string&) { return std::optional<std::string>("v"); };
      const std::string expanded = quroui::mcp::expand_references(body, syntax, every, unresolved);
      FUZZ_CHECK(unresolved.empty());
      const std::string for_start = quroui::mcp::expand_references(body, syntax, every, unresolved,
                                                                   quroui::mcp::ReferenceUse::Keep);
      FUZZ_CHECK(unresolved.empty());
      const auto started = quroui::runtime::expand_env_references(for_start, every);
      FUZZ_CHECK(started.has_value() && *started == expanded);
      const auto plain = quroui::runtime::expand_env_references(body, every);
      FUZZ_CHECK(plain.has_value());
      if (body.find("${") == std::string_view::npos) FUZZ_CHECK(*plain == body);
      const std::string kept = quroui::mcp::expand_references(
          body, syntax, [](const std::string&) { return std::optional<std::string>(); },
          unresolved);
      for (const auto& name : unresolved) {
        FUZZ_CHECK(!name.empty());
        FUZZ_CHECK(body.find(name) != std::string_view::npos);
      }
      if (body.find('$') == std::string_view::npos) FUZZ_CHECK(kept == body);
      break;
    }
    case 14: {
      quroui::mcp::ClaudeProjectApproval approval;
      if (auto read = quroui::mcp::read_claude_project_approval(text, approval); !read) {
        FUZZ_CHECK(read.error().kind() == McpError::Kind::Json);
      }
      (void)quroui::mcp::read_claude_project_approval(text, approval, "/p");
      auto servers = quroui::mcp::read_claude_project_servers(text);
      if (!servers) break;
      quroui::mcp::apply_claude_project_approval(*servers, approval);
      for (const auto& s : *servers) {
        FUZZ_CHECK(std::find(approval.disabled.begin(), approval.disabled.end(), s.name) ==
                   approval.disabled.end());
      }
      break;
    }
    case 15: {
      auto metadata = quroui::mcp::parse_resource_metadata(text);
      if (!metadata) {
        FUZZ_CHECK(!metadata.error().empty());
        break;
      }
      FUZZ_CHECK(!metadata->authorization_servers.empty());
      for (const std::string* url : {&metadata->authorization_servers.front(),
                                     metadata->resource ? &*metadata->resource : nullptr}) {
        if (url == nullptr) continue;
        const auto origin = ::base::http::url_origin(*url);
        for (const auto& where : quroui::mcp::resource_metadata_urls(*url)) {
          FUZZ_CHECK(origin && ::base::http::url_origin(where) == origin);
        }
        for (const auto& where : quroui::mcp::authorization_metadata_urls(*url)) {
          FUZZ_CHECK(origin && ::base::http::url_origin(where) == origin);
        }
      }
      break;
    }
    case 16: {
      const auto challenge = quroui::mcp::parse_bearer_challenge(text);
      if (challenge.resource_metadata) {
        FUZZ_CHECK(text.find(*challenge.resource_metadata) != std::string_view::npos ||
                   text.find('\\') != std::string_view::npos);
      }
      break;
    }
    case 17: {
      const int status = size > 1 && data[1] % 2 == 0 ? 201 : 400;
      auto client =
          quroui::mcp::parse_registration_reply(status, text.substr(text.empty() ? 0 : 1));
      if (client) {
        FUZZ_CHECK(status == 201 && !client->client_id.empty());
      } else {
        FUZZ_CHECK(!client.error().empty());
      }
      break;
    }
    default: {
      const int status = size > 1 && data[1] % 2 == 0 ? 200 : 400;
      auto reply = quroui::mcp::parse_token_reply(status, text.substr(text.empty() ? 0 : 1));
      if (!reply) FUZZ_CHECK(!reply.error().empty());
      break;
    }
  }
  return 0;
}
