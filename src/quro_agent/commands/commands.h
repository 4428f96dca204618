// The engine's four slash commands.
#pragma once

#include "quro_agent/commands/registry.h"

namespace quro::agent {

// "/compact": summarises the history on demand. Resets the failure count
// first, so the circuit breaker never stops it (unless `max_failures` is 0),
// and marks the record "manual". A failure is reported, never returned.
class CompactCommand final : public SlashCommand {
 public:
  std::string name() const override { return "compact"; }
  std::string description() const override { return "Compress conversation context"; }
  base::Task<std::expected<bool, CommandError>> execute(CommandContext& context,
                                                        std::string args) override;
};

// "/clear": empties the history and the compaction bookkeeping.
class ClearCommand final : public SlashCommand {
 public:
  std::string name() const override { return "clear"; }
  std::string description() const override { return "Clear conversation history"; }
  base::Task<std::expected<bool, CommandError>> execute(CommandContext& context,
                                                        std::string args) override;
};

// "/help": lists every registered command, sorted by name.
class HelpCommand final : public SlashCommand {
 public:
  std::string name() const override { return "help"; }
  std::string description() const override { return "List available commands"; }
  base::Task<std::expected<bool, CommandError>> execute(CommandContext& context,
                                                        std::string args) override;
};

// "/quit" or "/exit": asks the engine to end the session.
class QuitCommand final : public SlashCommand {
 public:
  std::string name() const override { return "quit"; }
  std::vector<std::string> aliases() const override { return {"exit"}; }
  std::string description() const override { return "Exit the REPL"; }
  base::Task<std::expected<bool, CommandError>> execute(CommandContext& context,
                                                        std::string args) override;
};

}  // namespace quro::agent
