#include "quro_agent/confirm.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/utf8.h"

namespace quro::agent {

namespace {

// Inputs longer than this many bytes are shown cut short.
constexpr std::size_t kConfirmSummaryLimit = 200;

std::string confirm_input_summary(const base::Json& input) {
  std::string text = base::dump_compact(input);
  if (text.size() <= kConfirmSummaryLimit) return text;
  return fmt::format("{}...", base::utf8_prefix(text, kConfirmSummaryLimit));
}

}  // namespace

ToolConfirmer::ToolConfirmer(bool auto_approve, std::vector<std::string> allow_list,
                             std::shared_ptr<ConfirmPrompter> prompter)
    : auto_approve_(auto_approve),
      always_allowed_(std::make_move_iterator(allow_list.begin()),
                      std::make_move_iterator(allow_list.end())),
      prompter_(std::move(prompter)) {}

ToolConfirmer::Decision ToolConfirmer::check(std::string_view tool_name,
                                             std::string_view input_summary) {
  std::lock_guard lock(mutex_);
  if (auto_approve_ || always_allowed_.contains(tool_name)) return Decision::Allow;

  // Without a prompter there is nobody to ask: the call is denied exactly as
  // when the answer cannot be read.
  if (!prompter_) return Decision::Deny;
  const std::string prompt = fmt::format(
      "\n[tool] {}({})\nAllow? [y]es / [n]o / [a]lways / [q]uit > ", tool_name, input_summary);
  std::optional<std::string> line = prompter_->ask(prompt);
  if (!line) return Decision::Deny;

  const std::string answer = base::utf8_to_lower(base::trim_unicode(*line));
  if (answer.empty() || answer == "y" || answer == "yes") return Decision::Allow;
  if (answer == "a" || answer == "always") {
    always_allowed_.emplace(tool_name);
    return Decision::Allow;
  }
  if (answer == "q" || answer == "quit") return Decision::Quit;
  return Decision::Deny;
}

bool ToolConfirmer::auto_approve() const {
  std::lock_guard lock(mutex_);
  return auto_approve_;
}

void ToolConfirmer::add_always_allowed(std::string name) {
  std::lock_guard lock(mutex_);
  always_allowed_.insert(std::move(name));
}

bool ToolConfirmer::is_always_allowed(std::string_view name) const {
  std::lock_guard lock(mutex_);
  return always_allowed_.contains(name);
}

ConfirmOutcome confirm_call(ToolConfirmer& confirmer, const types::ContentBlock& call) {
  const auto* use = std::get_if<types::ToolUseBlock>(&call);
  if (!use) return ConfirmAllowed{};
  return confirm_call(confirmer, *use);
}

ConfirmOutcome confirm_call(ToolConfirmer& confirmer, const types::ToolUseBlock& call) {
  switch (confirmer.check(call.name, confirm_input_summary(call.input))) {
    case ToolConfirmer::Decision::Allow:
      return ConfirmAllowed{};
    case ToolConfirmer::Decision::Quit:
      return ConfirmQuit{};
    case ToolConfirmer::Decision::Deny:
      break;
  }
  return ConfirmDenied{types::ToolResultBlock{call.id, "Tool execution denied by user", true}};
}

}  // namespace quro::agent
