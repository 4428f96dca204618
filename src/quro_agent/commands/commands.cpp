#include "quro_agent/commands/commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <variant>

#include "base/utf8.h"
#include "quro_agent/compact/auto.h"
#include "quro_agent/engine.h"
#include "quro_agent/output.h"
#include "quro_types/compact.h"

namespace quro::agent {

base::Task<std::expected<bool, CommandError>> CompactCommand::execute(CommandContext& context,
                                                                      std::string) {
  if (context.messages.size() <= 2) {
    co_await context.output.emit_info("Context is already compact");
    co_return false;
  }
  context.compact_state.consecutive_failures = 0;
  const std::uint64_t tokens = context.compact_state.last_input_tokens;

  auto outcome = co_await autocompact(context.provider, context.model, context.messages,
                                      context.compact_state, context.config);
  if (!outcome) {
    std::string notice = fmt::format("Compact failed: {}", outcome.error().message());
    co_await context.output.emit_error(notice);
    co_return false;
  }

  context.messages = std::move(outcome->messages);
  const std::string marker =
      std::string(kConversationCompactedMarker) + "\n" +
      types::to_json_text(types::CompactMetadata{types::CompactTrigger::Manual, tokens,
                                                 outcome->messages_summarized});
  if (!context.messages.empty()) {
    for (auto& block : context.messages.front().content) {
      auto* text = std::get_if<types::TextBlock>(&block);
      if (text != nullptr && text->text.starts_with(kConversationCompactedMarker))
        text->text = marker;
    }
  }
  std::string notice = fmt::format("Context compacted: {}k → compact ({} messages summarized)",
                                   tokens / 1000, outcome->messages_summarized);
  co_await context.output.emit_info(notice);
  co_return false;
}

base::Task<std::expected<bool, CommandError>> ClearCommand::execute(CommandContext& context,
                                                                    std::string) {
  context.messages.clear();
  context.compact_state.last_input_tokens = 0;
  context.compact_state.consecutive_failures = 0;
  co_await context.output.emit_info("Conversation cleared");
  co_return false;
}

base::Task<std::expected<bool, CommandError>> HelpCommand::execute(CommandContext& context,
                                                                   std::string) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& command : context.registry.commands())
    entries.emplace_back(command->name(), command->description());
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string text = "Available commands:\n";
  for (const auto& [name, description] : entries)
    text += fmt::format("  /{} — {}\n", name, description);
  std::string notice(base::trim_end_unicode(text));
  co_await context.output.emit_info(notice);
  co_return false;
}

base::Task<std::expected<bool, CommandError>> QuitCommand::execute(CommandContext&, std::string) {
  co_return true;
}

}  // namespace quro::agent
