// Each operation of the handle picks the agent kind; the parts both kinds
// share go through their common IAgentTask.

#include "quroui_ai_agent/agent_instance.h"

#include <utility>

#include "quroui_ai_agent/manager/acp/agent.h"

namespace quroui::ai_agent {
namespace agent_instance_impl {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// The asynchronous operations run in coroutines that own a copy of the
// agent's pointer, taken when the operation is called: the handle (and
// with it the last reference) may be gone before the task is awaited.
using AnyAgent = std::variant<std::shared_ptr<AcpAgentManager>, std::shared_ptr<IEngineAgent>>;

IAgentTask& task_of(const AnyAgent& agent) {
  return std::visit([](const auto& held) -> IAgentTask& { return *held; }, agent);
}

base::Task<std::expected<void, AgentSendError>> send_held(AnyAgent agent, SendMessageData data) {
  auto sending = task_of(agent).send_message(std::move(data));
  co_return co_await std::move(sending);
}

base::Task<std::expected<void, AgentError>> cancel_held(AnyAgent agent) {
  auto cancelling = task_of(agent).cancel();
  co_return co_await std::move(cancelling);
}

base::Task<void> kill_and_wait_held(AnyAgent agent, std::optional<common::AgentKillReason> reason) {
  auto stopping =
      std::visit([reason](const auto& held) { return held->kill_and_wait(reason); }, agent);
  co_await std::move(stopping);
}

base::Task<std::optional<acp::UsageUpdate>> usage_held(AnyAgent agent) {
  if (auto* acp = std::get_if<std::shared_ptr<AcpAgentManager>>(&agent)) {
    auto reading = (*acp)->get_usage();
    co_return co_await std::move(reading);
  }
  co_return std::nullopt;
}

base::Task<std::vector<api_types::SlashCommandItem>> slash_commands_held(AnyAgent agent) {
  auto reading = std::visit([](const auto& held) { return held->get_slash_commands(); }, agent);
  co_return co_await std::move(reading);
}

base::Task<api_types::SideQuestionResponse> side_answer(bool offered) {
  if (offered) co_return api_types::SideQuestionResponse{"ok", std::string(kAcpSideQuestionAnswer)};
  co_return api_types::SideQuestionResponse::unsupported();
}

}  // namespace agent_instance_impl

using agent_instance_impl::Overloaded;

AgentInstance::AgentInstance(std::shared_ptr<AcpAgentManager> acp) : agent_(std::move(acp)) {}
AgentInstance::AgentInstance(std::shared_ptr<IEngineAgent> engine) : agent_(std::move(engine)) {}

const std::shared_ptr<AcpAgentManager>& AgentInstance::acp() const {
  static const std::shared_ptr<AcpAgentManager> none;
  const auto* held = std::get_if<std::shared_ptr<AcpAgentManager>>(&agent_);
  return held ? *held : none;
}

const std::shared_ptr<IEngineAgent>& AgentInstance::engine() const {
  static const std::shared_ptr<IEngineAgent> none;
  const auto* held = std::get_if<std::shared_ptr<IEngineAgent>>(&agent_);
  return held ? *held : none;
}

IAgentTask& AgentInstance::task() const { return agent_instance_impl::task_of(agent_); }

common::AgentType AgentInstance::agent_type() const {
  return acp() ? common::AgentType::Acp : common::AgentType::Qurors;
}
const std::string& AgentInstance::conversation_id() const { return task().conversation_id(); }
const std::string& AgentInstance::workspace() const { return task().workspace(); }
std::optional<common::ConversationStatus> AgentInstance::status() const { return task().status(); }
bool AgentInstance::ended() const { return task().ended(); }
AgentRuntime::EventReceiver AgentInstance::subscribe(base::Delivery delivery) const {
  return task().subscribe(delivery);
}

base::Task<std::expected<void, AgentSendError>> AgentInstance::send_message(
    SendMessageData data) const {
  return agent_instance_impl::send_held(agent_, std::move(data));
}
base::Task<std::expected<void, AgentError>> AgentInstance::cancel() const {
  return agent_instance_impl::cancel_held(agent_);
}
std::expected<void, AgentError> AgentInstance::kill(
    std::optional<common::AgentKillReason> reason) const {
  return task().kill(reason);
}
base::Task<void> AgentInstance::kill_and_wait(std::optional<common::AgentKillReason> reason) const {
  return agent_instance_impl::kill_and_wait_held(agent_, reason);
}
std::int64_t AgentInstance::last_activity_at() const { return task().last_activity_at(); }

bool AgentInstance::check_approval(std::string_view action) const {
  return std::visit(Overloaded{
                        [](const std::shared_ptr<AcpAgentManager>&) { return false; },
                        [action](const std::shared_ptr<IEngineAgent>& engine) {
                          return engine->check_approval(action);
                        },
                    },
                    agent_);
}

std::vector<common::Confirmation> AgentInstance::get_confirmations() const {
  return std::visit([](const auto& agent) { return agent->get_confirmations(); }, agent_);
}

std::expected<void, AgentError> AgentInstance::confirm(std::string_view call_id,
                                                       const base::Json& data,
                                                       bool always_allow) const {
  return std::visit(Overloaded{
                        [&](const std::shared_ptr<AcpAgentManager>& acp) {
                          return acp->confirm(call_id, data, always_allow);
                        },
                        [&](const std::shared_ptr<IEngineAgent>& engine) {
                          return engine->confirm(call_id, data, always_allow);
                        },
                    },
                    agent_);
}

base::Task<std::optional<acp::UsageUpdate>> AgentInstance::get_usage() const {
  return agent_instance_impl::usage_held(agent_);
}

base::Task<std::vector<api_types::SlashCommandItem>> AgentInstance::get_slash_commands() const {
  return agent_instance_impl::slash_commands_held(agent_);
}

base::Task<api_types::SideQuestionResponse> AgentInstance::handle_side_question(
    std::string /*question*/) const {
  // Decided now, while the handle is certainly alive.
  const auto& agent = acp();
  const bool offered = agent && agent->params().agent.behavior_policy.supports_side_question;
  return agent_instance_impl::side_answer(offered);
}

}  // namespace quroui::ai_agent
