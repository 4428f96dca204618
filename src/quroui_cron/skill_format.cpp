#include "quroui_cron/skill_format.h"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "base/siphash.h"
#include "quroui_cron/cron_expr.h"

namespace quroui::cron {

namespace {

std::unexpected<std::string> skill_format_error(std::string text) {
  return std::unexpected(std::move(text));
}

std::string skill_normalize_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string skill_trim(std::string_view text) { return std::string(trim_white_space(text)); }

std::vector<std::string_view> skill_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

std::string skill_ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

constexpr std::array<std::string_view, 5> kSkillFrontmatterPlaceholders = {
    "skill-name", "one-line description", "your-skill-name", "your skill name", "description of"};
constexpr std::array<std::string_view, 4> kSkillBodyPlaceholders = {
    "(full skill.md body", "full skill.md body", "(clear instructions for executing this task",
    "<full instructions: output format, tone, sources to check"};

template <std::size_t N>
bool skill_is_placeholder(std::string_view text, const std::array<std::string_view, N>& prefixes) {
  const std::string folded = skill_ascii_lower(skill_trim(text));
  for (std::string_view p : prefixes) {
    if (folded.starts_with(p)) return true;
  }
  return false;
}

}  // namespace

SkillResult<std::string> cron_skill_name(std::string_view job_id) {
  if (job_id.empty() || job_id.find('/') != std::string_view::npos ||
      job_id.find('\\') != std::string_view::npos || job_id.find("..") != std::string_view::npos) {
    return (skill_format_error(fmt::format("invalid cron job id: {}", job_id)));
  }
  return fmt::format("cron-{}", job_id);
}

SkillResult<std::filesystem::path> cron_skill_dir(const std::filesystem::path& data_dir,
                                                  std::string_view job_id) {
  auto name = cron_skill_name(job_id);
  if (!name) return std::unexpected(std::move(name.error()));
  return data_dir / "cron" / "skills" / *name;
}

std::string content_hash(std::string_view text) {
  base::SipHasher13 h;
  h.write_str(skill_trim(skill_normalize_line_ends(text)));
  return fmt::format("{:016x}", h.finish());
}

SkillResult<ParsedSkillContent> parse_frontmatter(std::string_view text) {
  const std::string normalized = skill_normalize_line_ends(text);
  const auto lines = skill_lines(normalized);
  if (lines.empty() || lines[0] != "---") {
    return (skill_format_error("skill file must start with YAML frontmatter"));
  }
  std::size_t close = 1;
  while (close < lines.size() && lines[close] != "---") ++close;
  if (close == lines.size()) {
    return (skill_format_error("skill file is missing the closing frontmatter delimiter"));
  }
  auto value_of = [&](std::string_view key) -> std::optional<std::string> {
    for (std::size_t i = 1; i < close; ++i) {
      if (lines[i].starts_with(key)) return skill_trim(lines[i].substr(key.size()));
    }
    return std::nullopt;
  };
  ParsedSkillContent parsed;
  auto name = value_of("name:");
  if (!name || name->empty()) return (skill_format_error("missing skill name"));
  auto description = value_of("description:");
  if (!description || description->empty()) {
    return (skill_format_error("missing skill description"));
  }
  parsed.name = std::move(*name);
  parsed.description = std::move(*description);
  std::size_t first = close + 1;
  while (first < lines.size() && lines[first].empty()) ++first;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) parsed.body.push_back('\n');
    parsed.body.append(lines[i]);
  }
  return parsed;
}

SkillResult<ParsedSkillContent> validate_skill_content(std::string_view text) {
  auto parsed = parse_frontmatter(text);
  if (!parsed) return parsed;
  parsed->body = skill_trim(parsed->body);
  if (parsed->body.empty()) return (skill_format_error("skill file body cannot be empty"));
  if (skill_is_placeholder(parsed->name, kSkillFrontmatterPlaceholders)) {
    return (skill_format_error("skill name looks like a template placeholder"));
  }
  if (skill_is_placeholder(parsed->description, kSkillFrontmatterPlaceholders)) {
    return (skill_format_error("skill description looks like a template placeholder"));
  }
  if (skill_is_placeholder(parsed->body, kSkillBodyPlaceholders)) {
    return (skill_format_error("skill body looks like a template placeholder"));
  }
  return parsed;
}

std::string build_skill_content(std::string_view name, std::string_view description,
                                std::string_view body, const std::optional<std::string>& schedule) {
  std::string one_line;
  const std::string normalized = skill_normalize_line_ends(description);
  for (std::string_view line : skill_lines(normalized)) {
    std::string t = skill_trim(line);
    if (t.empty()) continue;
    if (!one_line.empty()) one_line.push_back(' ');
    one_line += t;
  }
  std::string out =
      fmt::format("---\nname: {}\ndescription: {}\n---\n\nThis is a scheduled task: **{}**", name,
                  one_line, name);
  if (schedule) out += fmt::format("\nSchedule: {}", *schedule);
  out +=
      "\n\n## Instructions\n\nYou are executing a scheduled task. Follow the instructions below "
      "directly.\nDo NOT ask clarifying questions \u2014 just execute the task and produce the "
      "result.\n\n";
  out.append(body);
  return out;
}

SkillResult<void> validate_skill_body_content(std::string_view text) {
  const std::string trimmed = skill_trim(text);
  if (trimmed.empty()) return (skill_format_error("content must not be empty"));
  const std::string lower = skill_ascii_lower(trimmed);
  constexpr std::string_view kPrefixes[] = {"todo:",       "todo ",        "your ",   "fill in",
                                            "placeholder", "replace this", "insert ", "add your",
                                            "write your",  "put your"};
  for (std::string_view p : kPrefixes) {
    if (lower.starts_with(p)) {
      return (skill_format_error("content appears to be placeholder text"));
    }
  }
  return {};
}

}  // namespace quroui::cron
