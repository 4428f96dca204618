// The auto-memory section of the engine's system prompt: how to keep the
// memory, then the current index.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quro::memory {

// The guidance paragraphs that tell the model how to keep its memory.
extern const std::string_view kMemoryGuidance;

// "# auto memory", the directory, the guidance, "## MEMORY.md" and the
// index of `memory_dir` ("<memory_dir>/MEMORY.md") as `truncate_index` shows
// it, or a sentence saying that it is empty (also when it cannot be read).
// Never empty. Reads the index; blocks.
std::string build_memory_prompt_minimal(const std::filesystem::path& memory_dir);

}  // namespace quro::memory
