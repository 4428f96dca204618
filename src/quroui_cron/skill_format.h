// The format of the jobs' skill files, without any file work (fuzzed on
// its own). A skill file opens with a strict front matter: a first line
// "---", key lines up to the next "---" line (only "name:" and
// "description:" at the start of a line are read, values trimmed and
// otherwise taken as written), then the body. This is not the skills
// subsystem's YAML reader: nothing else of YAML is interpreted. Failures
// are the texts that reach clients.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quroui::cron {

template <class T>
using SkillResult = std::expected<T, std::string>;

struct ParsedSkillContent {
  std::string name;
  std::string description;
  std::string body;
  friend bool operator==(const ParsedSkillContent&, const ParsedSkillContent&) = default;
};

// "cron-" + id; refused ("invalid cron job id: {}") when the id is empty or
// holds "/", "\" or "..".
SkillResult<std::string> cron_skill_name(std::string_view job_id);
SkillResult<std::filesystem::path> cron_skill_dir(const std::filesystem::path& data_dir,
                                                  std::string_view job_id);

// SipHash-1-3 (zero key) of the text with line ends normalised to LF and
// surrounding white space trimmed, as 16 lowercase hex digits.
std::string content_hash(std::string_view text);

// The front matter and the body (leading empty lines dropped, untrimmed).
SkillResult<ParsedSkillContent> parse_frontmatter(std::string_view text);
// parse_frontmatter, then a non-blank body and no template placeholders;
// the body comes back trimmed.
SkillResult<ParsedSkillContent> validate_skill_content(std::string_view text);
// The generated file around a plain instruction text.
std::string build_skill_content(std::string_view name, std::string_view description,
                                std::string_view body, const std::optional<std::string>& schedule);
// A posted skill text: not blank, not an obvious placeholder ("todo:",
// "your ", "fill in", …).
SkillResult<void> validate_skill_body_content(std::string_view text);

}  // namespace quroui::cron
