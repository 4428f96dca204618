// Builders shared by the session tests: configuration options, mode and
// model states written the short way. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/record.h"
#include "quroui_ai_agent/protocol/acp/schema.h"

namespace quroui::ai_agent::session_testing {

// A select option offering `values` (value ids named after themselves).
inline acp::SessionConfigOption select_option(std::string id, std::optional<std::string> category,
                                              std::string current,
                                              const std::vector<std::string>& values) {
  acp::SessionConfigOption option;
  option.id = id;
  option.name = id + " name";
  option.category = std::move(category);
  option.current_value = std::move(current);
  acp::SessionConfigSelectOptions select;
  for (const auto& v : values)
    select.flat.push_back({.value = v, .name = v, .description = {}, .meta = {}});
  option.options = std::move(select);
  return option;
}

// Options read from their ACP JSON text; fails the test when they do not read.
inline std::vector<acp::SessionConfigOption> options_from_json(std::string_view text) {
  auto options = base::read_json<std::vector<acp::SessionConfigOption>>(text);
  EXPECT_TRUE(options.has_value()) << (options ? "" : options.error().message);
  return options.value_or(std::vector<acp::SessionConfigOption>{});
}

inline acp::SessionModeState mode_state(std::string current, const std::vector<std::string>& ids) {
  acp::SessionModeState state;
  state.current_mode_id = std::move(current);
  for (const auto& id : ids)
    state.available_modes.items.push_back({.id = id, .name = id, .description = {}, .meta = {}});
  return state;
}

inline acp::SessionModelState model_state(std::string current,
                                          const std::vector<std::string>& ids) {
  acp::SessionModelState state;
  state.current_model_id = std::move(current);
  for (const auto& id : ids) {
    state.available_models.items.push_back(
        {.model_id = id, .name = id, .description = {}, .meta = {}});
  }
  return state;
}

}  // namespace quroui::ai_agent::session_testing
