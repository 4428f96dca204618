// The port through which the skill routes reach an assistant's rules and
// skills texts when an assistant service is installed: read (per locale),
// write and delete (every locale). The assistant service implements it;
// without one, the routes keep the texts as files themselves.
//
// Implementations are shared by every request and must be safe to call
// concurrently.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "base/task.h"
#include "quroui_extension/error.h"

namespace quroui::extension {

class AssistantRuleDispatcher {
 public:
  virtual ~AssistantRuleDispatcher() = default;

  // The text, the empty text when the assistant has none.
  virtual base::Task<std::expected<std::string, ExtensionError>> read_rule(
      std::string assistant_id, std::optional<std::string> locale) = 0;
  virtual base::Task<std::expected<void, ExtensionError>> write_rule(
      std::string assistant_id, std::optional<std::string> locale, std::string content) = 0;
  // Whether anything was removed.
  virtual base::Task<std::expected<bool, ExtensionError>> delete_rule(std::string assistant_id) = 0;

  virtual base::Task<std::expected<std::string, ExtensionError>> read_skill(
      std::string assistant_id, std::optional<std::string> locale) = 0;
  virtual base::Task<std::expected<void, ExtensionError>> write_skill(
      std::string assistant_id, std::optional<std::string> locale, std::string content) = 0;
  virtual base::Task<std::expected<bool, ExtensionError>> delete_skill(
      std::string assistant_id) = 0;
};

}  // namespace quroui::extension
