// A command ready to launch: what the Node runtime and the agent tool
// catalogue hand to the process builder (`Builder::from_resolved`).
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace quroui::runtime::node_runtime {

// `program` is run as given (no lookup). `args` come before any argument the
// caller appends. `env` is applied in order on top of the child's cleaned
// environment, so a later pair wins over an earlier one with the same name.
struct ResolvedCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
};

}  // namespace quroui::runtime::node_runtime
