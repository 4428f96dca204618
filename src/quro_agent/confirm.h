// The terminal confirmer: decides, for an engine without an approval
// manager, whether a tool call may run.
//
// The backend never asks on its own standard input (that is the desktop
// host's pipe): a confirmer without a prompter denies every call that would
// ask, as a failed read does.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quro_types/message.h"

namespace quro::agent {

// Asks a person one question and reads one line of answer; none when the
// answer could not be read.
class ConfirmPrompter {
 public:
  virtual ~ConfirmPrompter() = default;
  virtual std::optional<std::string> ask(std::string_view prompt) = 0;
};

class ToolConfirmer {
 public:
  enum class Decision { Allow, Deny, Quit };

  ToolConfirmer(bool auto_approve, std::vector<std::string> allow_list,
                std::shared_ptr<ConfirmPrompter> prompter = nullptr);

  // Allow without asking when auto-approve is on or the name is always
  // allowed; otherwise ask (a missing prompter or a failed read denies).
  Decision check(std::string_view tool_name, std::string_view input_summary);

  bool auto_approve() const;
  // Adds a name that never asks again.
  void add_always_allowed(std::string name);
  bool is_always_allowed(std::string_view name) const;

 private:
  // Held while a question is asked, so questions never overlap.
  mutable std::mutex mutex_;
  bool auto_approve_;
  std::set<std::string, std::less<>> always_allowed_;
  std::shared_ptr<ConfirmPrompter> prompter_;
};

struct ConfirmAllowed {};
struct ConfirmDenied {
  types::ToolResultBlock result;  // "Tool execution denied by user"
};
struct ConfirmQuit {};
using ConfirmOutcome = std::variant<ConfirmAllowed, ConfirmDenied, ConfirmQuit>;

// Confirms one content block (blocks other than tool calls are allowed).
// The question shows the call's name and its input as compact JSON, cut to
// its first 200 characters and "..." when longer than 200 bytes.
ConfirmOutcome confirm_call(ToolConfirmer& confirmer, const types::ContentBlock& call);
ConfirmOutcome confirm_call(ToolConfirmer& confirmer, const types::ToolUseBlock& call);

}  // namespace quro::agent
