#include "quro_agent/commands/registry.h"

#include <algorithm>

#include "quro_agent/commands/commands.h"

namespace quro::agent {

void CommandRegistry::add(std::unique_ptr<SlashCommand> command) {
  commands_.push_back(std::move(command));
}

SlashCommand* CommandRegistry::find(std::string_view word) const {
  for (const auto& command : commands_) {
    if (command->name() == word) return command.get();
    const auto aliases = command->aliases();
    if (std::find(aliases.begin(), aliases.end(), word) != aliases.end()) return command.get();
  }
  return nullptr;
}

CommandRegistry default_registry() {
  CommandRegistry registry;
  registry.add(std::make_unique<CompactCommand>());
  registry.add(std::make_unique<ClearCommand>());
  registry.add(std::make_unique<HelpCommand>());
  registry.add(std::make_unique<QuitCommand>());
  return registry;
}

}  // namespace quro::agent
