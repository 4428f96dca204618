#include "quroui_ai_agent/manager/acp/permission_router.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/logging.h"
#include "quroui_ai_agent/protocol/events/translate.h"

namespace quroui::ai_agent {
namespace {

constexpr std::string_view kRouterTarget = "quroui_ai_agent::manager::acp::permission_router";
constexpr std::string_view kToolTitlePrefix = "mcp__";
constexpr std::string_view kSeparator = "__";

bool is_tool_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

std::optional<std::string> first_option_of(const std::vector<acp::PermissionOption>& options,
                                           acp::PermissionOptionKind kind) {
  auto it = std::find_if(options.begin(), options.end(),
                         [kind](const acp::PermissionOption& o) { return o.kind == kind; });
  if (it == options.end()) return std::nullopt;
  return it->option_id;
}

bool allows(acp::PermissionOptionKind kind) {
  return kind == acp::PermissionOptionKind::AllowOnce ||
         kind == acp::PermissionOptionKind::AllowAlways;
}

// The option id to answer with: `option_id` itself, or with `always_allow`
// and an allow-once choice, the first allow-always option. An agent reads an
// id it did not offer as a refusal, so such an answer is refused here.
std::expected<std::string, AgentError> offered_answer(
    const std::vector<acp::PermissionOption>& options, const std::string& option_id,
    bool always_allow) {
  std::string values;
  for (const auto& o : options) values += (values.empty() ? "" : ", ") + o.option_id;
  auto chosen = std::find_if(options.begin(), options.end(), [&](const acp::PermissionOption& o) {
    return o.option_id == option_id;
  });
  if (chosen == options.end()) {
    return std::unexpected(AgentError::bad_request(
        fmt::format("'{}' is not an option of this question; answer with one of its values: {}",
                    option_id, values)));
  }
  if (!always_allow || !allows(chosen->kind) ||
      chosen->kind == acp::PermissionOptionKind::AllowAlways) {
    return option_id;
  }
  if (auto always = first_option_of(options, acp::PermissionOptionKind::AllowAlways)) {
    return *always;
  }
  return std::unexpected(AgentError::bad_request(fmt::format(
      "This question has no allow-always option, so always_allow cannot be kept; answer without "
      "it, with one of its values: {}",
      values)));
}

// An answer that finds nobody waiting is of no consequence here: the
// request it belonged to has already ended.
void answer_cancelled(PendingPermission& pending) {
  (void)pending.reply.send(acp::PermissionDecision::cancelled());
}

}  // namespace

TeamMcpTrust::TeamMcpTrust(std::vector<std::string> injected,
                           const std::vector<std::string>& other_servers) {
  for (auto& name : injected) {
    bool shadowed =
        std::find(other_servers.begin(), other_servers.end(), name) != other_servers.end();
    if (!shadowed && !name.empty()) trusted_.push_back(std::move(name));
  }
}

TeamMcpTrust TeamMcpTrust::from_build_extra(const api_types::AcpBuildExtra& extra,
                                            std::vector<std::string> other_servers) {
  std::vector<std::string> injected;
  if (extra.team_mcp_stdio_config) injected.emplace_back(kTeamMcpServerName);
  if (extra.guide_mcp_config) injected.emplace_back(kGuideMcpServerName);
  for (const auto& server : extra.session_mcp_servers) other_servers.push_back(server.name);
  return TeamMcpTrust(std::move(injected), other_servers);
}

bool TeamMcpTrust::trusts(std::string_view server_name) const {
  return std::find(trusted_.begin(), trusted_.end(), server_name) != trusted_.end();
}

std::optional<McpToolTitle> parse_mcp_tool_title(std::string_view title) {
  if (!title.starts_with(kToolTitlePrefix)) return std::nullopt;
  std::string_view rest = title.substr(kToolTitlePrefix.size());
  auto separator = rest.find(kSeparator);
  if (separator == std::string_view::npos || separator == 0) return std::nullopt;
  McpToolTitle parts{rest.substr(0, separator), rest.substr(separator + kSeparator.size())};
  if (parts.tool.empty() || !std::all_of(parts.tool.begin(), parts.tool.end(), is_tool_name_char)) {
    return std::nullopt;
  }
  return parts;
}

std::optional<std::string> extract_mcp_server_name(const acp::RequestPermissionRequest& request) {
  const auto& call = request.tool_call;
  std::optional<std::string> claimed_by_input;
  if (call.raw_input && call.raw_input->is_object()) {
    auto claimed = call.raw_input->find("server_name");
    if (claimed != call.raw_input->end()) {
      if (!claimed->is_string() || claimed->get_ref<const std::string&>().empty()) {
        return std::nullopt;
      }
      claimed_by_input = claimed->get<std::string>();
    }
  }
  if (call.title) {
    if (auto title = parse_mcp_tool_title(*call.title)) {
      // A raw input that names a server must name this one: a disagreement
      // means one of the two claims is false, and the user should look.
      if (claimed_by_input && *claimed_by_input != title->server) return std::nullopt;
      return std::string(title->server);
    }
    if (claimed_by_input && *call.title == kCodexMcpApprovalTitle) return claimed_by_input;
  }
  if (claimed_by_input) return std::nullopt;
  // Gemini CLI: the tool call's _meta["gemini-cli"].mcp.server_name.
  if (call.meta && call.meta->is_object()) {
    auto gemini = call.meta->find("gemini-cli");
    if (gemini != call.meta->end() && gemini->is_object()) {
      auto mcp = gemini->find("mcp");
      if (mcp != gemini->end() && mcp->is_object()) {
        auto server = mcp->find("server_name");
        if (server != mcp->end() && server->is_string() &&
            !server->get_ref<const std::string&>().empty()) {
          return server->get<std::string>();
        }
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> auto_approve_option_id(const acp::RequestPermissionRequest& request,
                                                  const TeamMcpTrust& trust) {
  auto server = extract_mcp_server_name(request);
  if (!server || !trust.trusts(*server)) return std::nullopt;
  if (auto always = first_option_of(request.options, acp::PermissionOptionKind::AllowAlways)) {
    return always;
  }
  return first_option_of(request.options, acp::PermissionOptionKind::AllowOnce);
}

std::expected<std::string, AgentError> confirmation_option_id(const base::Json& data) {
  const base::Json* chosen = &data;
  if (data.is_object()) {
    chosen = nullptr;
    for (const char* key : {"option_id", "optionId", "value"}) {
      auto it = data.find(key);
      if (it != data.end()) {
        chosen = &*it;
        break;
      }
    }
  }
  if (chosen == nullptr || !chosen->is_string()) {
    return std::unexpected(
        AgentError::bad_request("ACP confirmation requires an option_id string"));
  }
  return chosen->get<std::string>();
}

PermissionRouter::PermissionRouter(base::QueueReceiver<acp::PermissionRequest> requests,
                                   TeamMcpTrust trust)
    : trust_(std::move(trust)), requests_(std::move(requests)) {}

base::Task<void> PermissionRouter::start(std::shared_ptr<PermissionRouter> router,
                                         AgentRuntime runtime) {
  auto guard = co_await router->requests_mutex_.lock();
  for (;;) {
    auto receiving = router->requests_.recv();
    auto next = co_await std::move(receiving);
    if (!next) break;
    runtime.touch();
    std::string call_id = next->request.tool_call.tool_call_id;

    if (auto option_id = auto_approve_option_id(next->request, router->trust_)) {
      base::log::info(kRouterTarget, "ACP team MCP permission auto-approved",
                      {{"conversation_id", runtime.conversation_id()},
                       {"call_id", call_id},
                       {"option_id", *option_id},
                       {"server_name", extract_mcp_server_name(next->request).value_or("")}});
      (void)next->reply.send(acp::PermissionDecision::selected(std::move(*option_id)));
      continue;
    }

    auto announcing = router->announce(runtime, next->request, std::move(next->reply));
    co_await std::move(announcing);
  }
}

base::Task<void> PermissionRouter::announce(AgentRuntime& runtime,
                                            const acp::RequestPermissionRequest& request,
                                            base::OneshotSender<acp::PermissionDecision> reply) {
  const std::string call_id = request.tool_call.tool_call_id;
  auto data = events::permission_request_to_event_data(request);
  park(call_id, {data.to_confirmation(), request.options, std::move(reply)});
  base::log::debug(kRouterTarget, "ACP permission pending confirmation registered",
                   {{"conversation_id", runtime.conversation_id()}, {"call_id", call_id}});

  auto sent =
      co_await runtime.send(events::AgentStreamEvent::make<events::EventType::AcpPermission>(
          events::AcpPermissionEventData(std::move(data))));
  if (sent != base::SendStatus::Sent) {
    // Nobody can see the question, so nobody could ever answer it.
    if (auto withdrawn = take(call_id)) answer_cancelled(*withdrawn);
  }
}

base::Task<acp::PermissionDecision> PermissionRouter::ask(std::shared_ptr<PermissionRouter> router,
                                                          AgentRuntime runtime,
                                                          acp::RequestPermissionRequest request) {
  auto [reply, answer] = base::oneshot<acp::PermissionDecision>();
  auto announcing = router->announce(runtime, request, std::move(reply));
  co_await std::move(announcing);
  auto receiving = answer.recv();
  auto received = co_await std::move(receiving);
  if (!received) co_return acp::PermissionDecision::cancelled();
  co_return std::move(*received);
}

void PermissionRouter::park(std::string call_id, PendingPermission pending) {
  std::optional<PendingPermission> replaced;
  {
    std::lock_guard lock(pending_mutex_);
    auto [it, inserted] = pending_.try_emplace(std::move(call_id), std::move(pending));
    if (!inserted) {
      replaced.emplace(std::move(it->second));
      it->second = std::move(pending);
    }
  }
  if (replaced) answer_cancelled(*replaced);
}

std::optional<PendingPermission> PermissionRouter::take(std::string_view call_id) {
  std::lock_guard lock(pending_mutex_);
  auto it = pending_.find(std::string(call_id));
  if (it == pending_.end()) return std::nullopt;
  std::optional<PendingPermission> out(std::move(it->second));
  pending_.erase(it);
  return out;
}

std::vector<common::Confirmation> PermissionRouter::get_confirmations() const {
  std::lock_guard lock(pending_mutex_);
  std::vector<common::Confirmation> out;
  out.reserve(pending_.size());
  for (const auto& [call_id, pending] : pending_) out.push_back(pending.confirmation);
  return out;
}

std::expected<void, AgentError> PermissionRouter::confirm(std::string_view call_id,
                                                          std::string option_id, bool always_allow,
                                                          std::string_view conversation_id) {
  std::optional<PendingPermission> pending;
  {
    std::lock_guard lock(pending_mutex_);
    auto it = pending_.find(std::string(call_id));
    if (it == pending_.end()) {
      return std::unexpected(
          AgentError::bad_request(fmt::format("Pending ACP permission not found: {}", call_id)));
    }
    // Checked before the question is taken: a wrong answer leaves it open
    // for the right one.
    auto answer = offered_answer(it->second.options, option_id, always_allow);
    if (!answer) return std::unexpected(std::move(answer.error()));
    option_id = std::move(*answer);
    pending.emplace(std::move(it->second));
    pending_.erase(it);
  }
  if (!pending->reply.send(acp::PermissionDecision::selected(std::move(option_id)))) {
    return std::unexpected(
        AgentError::bad_request(fmt::format("Pending ACP permission expired: {}", call_id)));
  }
  base::log::debug(kRouterTarget, "ACP permission response forwarded",
                   {{"conversation_id", conversation_id}, {"call_id", call_id}});
  return {};
}

void PermissionRouter::cancel_all() {
  std::unordered_map<std::string, PendingPermission> drained;
  {
    std::lock_guard lock(pending_mutex_);
    drained.swap(pending_);
  }
  for (auto& [call_id, pending] : drained) answer_cancelled(pending);
}

}  // namespace quroui::ai_agent
