#include "quro_agent/context.h"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <utility>

#include "quro_agent/agents_md.h"
#include "quro_agent/engine.h"
#include "quro_agent/local_date.h"
#include "quro_memory/prompt.h"
#include "quro_skills/prompt.h"

namespace quro::agent {

const std::string_view kToolGuidance =
    "# Using your tools\n"
    "- Do NOT use ExecCommand to run commands when a relevant dedicated tool is provided. "
    "Dedicated tools let the user review your work:\n"
    "  - To search for files by name, use Glob instead of find or ls\n"
    "  - To search the content of files, use Grep instead of grep or rg\n"
    "  - To read files, use Read instead of cat, head or tail\n"
    "  - To edit files, use Edit instead of sed or awk\n"
    "  - To write files, use Write instead of echo redirection or cat with a heredoc\n"
    "- You can call several tools in a single response. When the calls are independent of each "
    "other, make them all in parallel in one response; when a call depends on the result of "
    "another, make them one after the other.\n"
    "- Prefer Edit over Write for existing files.\n"
    "- Always Read a file before editing it.\n"
    "- Deferred tools are listed by name only. Call ToolSearch to load a deferred tool's schema "
    "before you call that tool.";

const std::string_view kToonFormat =
    "# TOON Format\n"
    "Some tool results are given in TOON (Token-Oriented Object Notation), a compact table form "
    "of JSON data. A table starts with a header line of the form \"[N]{field1,field2,...}:\", "
    "where N is the number of rows and the braces list the field names. One indented line per "
    "row follows, holding that row's values separated by commas, in field order; a value that "
    "contains a comma is quoted. Such a table stands for the JSON array of objects with those "
    "fields. For example:\n"
    "[2]{id,name}:\n"
    "  1,Alice\n"
    "  2,Bob\n"
    "is the same as [{\"id\":1,\"name\":\"Alice\"},{\"id\":2,\"name\":\"Bob\"}].";

namespace {

constexpr std::string_view kContextOperatingSystem = "linux";

}  // namespace

void SystemPromptCache::invalidate(std::string_view section) {
  if (auto found = sections.find(section); found != sections.end()) sections.erase(found);
  full.reset();
}

std::string build_system_prompt_with_shell(SystemPromptCache& cache,
                                           const std::optional<std::string>& custom,
                                           std::string_view cwd, std::string_view model,
                                           const config::ResolvedShell& shell,
                                           const std::vector<skills::SkillMetadata>& skills,
                                           std::optional<std::uint64_t> context_window_tokens,
                                           const std::optional<std::filesystem::path>& memory_dir,
                                           bool plan_mode, bool toon) {
  std::string shell_text = config::render_shell_prompt(shell);
  if (!cache.shell || *cache.shell != shell_text) {
    cache.invalidate("intro");
    cache.shell = shell_text;
  }
  if (cache.full && cache.plan_mode == plan_mode && cache.toon == toon) return *cache.full;

  std::vector<std::string_view> parts;
  const auto cached = [&cache](std::string_view name, auto compute) -> const std::string& {
    auto found = cache.sections.find(name);
    if (found == cache.sections.end())
      found = cache.sections.emplace(std::string(name), compute()).first;
    return found->second;
  };

  parts.push_back(cached("intro", [&] {
    return fmt::format(
        "You are an AI assistant that can use tools to help with tasks.\nYou are powered by the "
        "model {}.\nWorking directory: {}\nCurrent date: {}\nOperating system: {}\n{}",
        model, cwd, local_date_today(), kContextOperatingSystem, shell_text);
  }));
  parts.push_back(cached("tool_guidance", [] { return std::string(kToolGuidance); }));
  if (custom) parts.push_back(cached("custom", [&] { return *custom; }));
  const std::string& agents_md = cached(
      "agents_md", [&] { return format_agents_md_section(collect_agents_md(std::string(cwd))); });
  if (!agents_md.empty()) parts.push_back(agents_md);
  if (memory_dir) {
    const std::string& memory =
        cached("memory", [&] { return memory::build_memory_prompt_minimal(*memory_dir); });
    if (!memory.empty()) parts.push_back(memory);
  }
  if (toon) parts.push_back(cached("toon", [] { return std::string(kToonFormat); }));
  if (plan_mode) parts.push_back(kPlanModeInstructions);

  std::vector<skills::SkillMetadata> listable;
  for (const auto& skill : skills)
    if (!skill.hide_from_slash_command_tool) listable.push_back(skill);
  if (!listable.empty()) {
    const std::string& section = cached("skills", [&] {
      std::string listing = skills::format_skills_within_budget(listable, context_window_tokens);
      if (listing.empty()) return std::string();
      return fmt::format(
          "<system-reminder>\nThe following skills are available for use with the Skill "
          "tool:\n\n{}\n</system-reminder>",
          listing);
    });
    if (!section.empty()) parts.push_back(section);
  }

  std::string prompt;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) prompt += "\n\n";
    prompt += parts[i];
  }
  cache.full = prompt;
  cache.plan_mode = plan_mode;
  cache.toon = toon;
  return prompt;
}

}  // namespace quro::agent
