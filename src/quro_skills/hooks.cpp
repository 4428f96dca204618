#include "quro_skills/hooks.h"

#include <fmt/format.h>

#include <limits>

#include "base/logging.h"

namespace quro::skills {

namespace {

constexpr std::string_view kSkillHooksTarget = "quro_skills::hooks";

std::optional<std::uint64_t> skill_hook_timeout(const base::Json& hook) {
  const auto it = hook.find("timeout");
  if (it == hook.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return std::nullopt;
}

void skill_hooks_read_groups(const base::Json& groups, std::string_view skill_name,
                             std::vector<SkillHookCommand>& target) {
  for (const auto& group : groups) {
    if (!group.is_object()) continue;
    const auto hooks = group.find("hooks");
    if (hooks == group.end() || !hooks->is_array()) continue;
    std::optional<std::string> matcher;
    if (const auto m = group.find("matcher"); m != group.end() && m->is_string()) {
      matcher = m->get<std::string>();
    }
    for (const auto& hook : *hooks) {
      const auto type = hook.is_object() ? hook.find("type") : hook.end();
      if (!hook.is_object() || type == hook.end() || !type->is_string()) {
        base::log::warn(kSkillHooksTarget, "hook missing type field, skipping",
                        {{"skill", skill_name}});
        continue;
      }
      if (type->get_ref<const std::string&>() != "command") {
        base::log::warn(
            kSkillHooksTarget, "unsupported hook type, skipping",
            {{"skill", skill_name}, {"hook_type", type->get_ref<const std::string&>()}});
        continue;
      }
      const auto command = hook.find("command");
      if (command == hook.end() || !command->is_string()) {
        base::log::warn(kSkillHooksTarget, "command-type hook missing command field, skipping",
                        {{"skill", skill_name}});
        continue;
      }
      target.push_back({command->get<std::string>(), skill_hook_timeout(hook), matcher});
    }
  }
}

void skill_hooks_convert(const std::vector<SkillHookCommand>& entries, std::string_view skill_name,
                         std::string_view event, std::vector<config::HookDef>& out) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    config::HookDef def;
    def.name = fmt::format("skill:{}:{}:{}", skill_name, event, i);
    if (entry.matcher) def.tool_match.push_back(*entry.matcher);
    def.command = entry.command;
    if (!entry.timeout) {
      def.timeout_ms = config::kDefaultHookTimeoutMs;
    } else {
      def.timeout_ms = *entry.timeout > kMax / 1000 ? kMax : *entry.timeout * 1000;
    }
    out.push_back(std::move(def));
  }
}

}  // namespace

std::optional<SkillHooksConfig> parse_skill_hooks(const std::optional<base::Json>& hooks,
                                                  std::string_view skill_name, SkillSource source) {
  if (source == SkillSource::Mcp) {
    base::log::warn(kSkillHooksTarget, "hooks ignored for MCP source", {{"skill", skill_name}});
    return std::nullopt;
  }
  if (!hooks) return std::nullopt;
  if (!hooks->is_object()) {
    base::log::warn(kSkillHooksTarget, "hooks_raw is not a JSON object, ignoring",
                    {{"skill", skill_name}});
    return std::nullopt;
  }
  SkillHooksConfig config;
  // base::Json keeps object keys sorted, so this visits them in byte order.
  for (const auto& [event, value] : hooks->items()) {
    std::vector<SkillHookCommand>* target = nullptr;
    if (event == "PreToolUse") {
      target = &config.pre_tool_use;
    } else if (event == "PostToolUse") {
      target = &config.post_tool_use;
    } else if (event == "Stop") {
      target = &config.stop;
    } else {
      base::log::warn(kSkillHooksTarget, "unknown hook event, skipping",
                      {{"skill", skill_name}, {"event", event}});
      continue;
    }
    if (!value.is_array()) {
      base::log::warn(kSkillHooksTarget, "hook event value is not an array, skipping",
                      {{"skill", skill_name}, {"event", event}});
      continue;
    }
    skill_hooks_read_groups(value, skill_name, *target);
  }
  if (config.pre_tool_use.empty() && config.post_tool_use.empty() && config.stop.empty()) {
    return std::nullopt;
  }
  return config;
}

config::HooksConfig to_hook_defs(const SkillHooksConfig& hooks, std::string_view skill_name) {
  config::HooksConfig out;
  skill_hooks_convert(hooks.pre_tool_use, skill_name, "pre_tool_use", out.pre_tool_use);
  skill_hooks_convert(hooks.post_tool_use, skill_name, "post_tool_use", out.post_tool_use);
  skill_hooks_convert(hooks.stop, skill_name, "stop", out.stop);
  return out;
}

}  // namespace quro::skills
