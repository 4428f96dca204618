#include "quro_memory/prompt.h"

#include <fmt/format.h>

#include "base/utf8.h"
#include "quro_memory/index.h"
#include "quroui_runtime/file_io.h"

namespace quro::memory {

const std::string_view kMemoryGuidance =
    "You should build up this memory system over time so that future conversations can have a "
    "complete picture of who the user is, how they'd like to collaborate with you, what "
    "behaviors to avoid or repeat, and the context behind the work the user gives you.\n"
    "\n"
    "If the user asks you to remember something, save it at once; if they ask you to forget "
    "something, remove it.\n"
    "\n"
    "Memory types: user, feedback, project, reference. Each memory is one Markdown file with "
    "YAML frontmatter (name, description, type). MEMORY.md is the index: one line per entry "
    "pointing to its file, with no content of its own.\n"
    "\n"
    "Read existing memories before saving and update them rather than writing duplicates. "
    "Before recommending a file or function named in a memory, check that it still exists.";

std::string build_memory_prompt_minimal(const std::filesystem::path& memory_dir) {
  std::string index;
  if (auto text = quroui::runtime::read_text_file(memory_dir / "MEMORY.md")) {
    index = std::move(*text);
  }
  std::string shown;
  if (base::trim_unicode(index).empty()) {
    shown = fmt::format(
        "Your {} is currently empty. When you save new memories, they will appear here.",
        "MEMORY.md");
  } else {
    shown = truncate_index(index).content;
  }
  return fmt::format(
      "# {}\n\nYou have a persistent, file-based memory system at `{}`. {}\n\n{}\n\n## {}\n\n{}",
      "auto memory", base::utf8_lossy(memory_dir.native()),
      "This directory already exists \xE2\x80\x94 write to it directly with the Write tool (do "
      "not run mkdir or check for its existence).",
      kMemoryGuidance, "MEMORY.md", shown);
}

}  // namespace quro::memory
