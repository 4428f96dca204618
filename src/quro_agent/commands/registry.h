// Slash commands: inputs starting with "/" and naming a known command run
// the command instead of going to the model.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/task.h"
#include "quro_config/config_file.h"
#include "quro_providers/provider.h"
#include "quro_types/message.h"

namespace quro::agent {

class OutputSink;
struct CompactState;
class CommandRegistry;

// What a command may use, lent by the engine for one call.
struct CommandContext {
  std::vector<types::Message>& messages;
  CompactState& compact_state;
  const config::CompactConfig& config;
  std::shared_ptr<const providers::LlmProvider> provider;
  std::string model;
  OutputSink& output;
  const CommandRegistry& registry;
};

// A command's failure; its text is shown as the turn's error.
struct CommandError {
  std::string message;
};

class SlashCommand {
 public:
  virtual ~SlashCommand() = default;
  // The command word without "/".
  virtual std::string name() const = 0;
  virtual std::vector<std::string> aliases() const { return {}; }
  // One line for the help listing.
  virtual std::string description() const = 0;
  // True asks the engine to end the session.
  virtual base::Task<std::expected<bool, CommandError>> execute(CommandContext& context,
                                                               std::string args) = 0;
};

class CommandRegistry {
 public:
  void add(std::unique_ptr<SlashCommand> command);
  // The first command, in registry order, whose name or one of whose
  // aliases equals `word` exactly; null when none.
  SlashCommand* find(std::string_view word) const;
  const std::vector<std::unique_ptr<SlashCommand>>& commands() const { return commands_; }

 private:
  std::vector<std::unique_ptr<SlashCommand>> commands_;
};

// compact, clear, help, quit (alias exit), in that order.
CommandRegistry default_registry();

}  // namespace quro::agent
