#include "quro_agent/compact/prompt.h"

#include <vector>

#include "base/lines.h"
#include "base/utf8.h"

namespace quro::agent {
namespace {

constexpr std::string_view kPromptNoTools =
    "CRITICAL: Respond with TEXT ONLY. Do NOT call any tools.\n"
    "- Do NOT use Read, ExecCommand, Grep, Glob, Edit, Write, or any other tool.\n"
    "- You already have all the context you need in the conversation above.\n"
    "- Tool calls will be REJECTED and will waste your only turn.\n"
    "- Your entire response must be plain text: an <analysis> block followed by a <summary> "
    "block.";

constexpr std::string_view kPromptTask =
    "Your task is to create a detailed summary of the conversation so far, paying close "
    "attention to the user's explicit requests and your previous actions.\n"
    "The summary must capture the technical details, code patterns and decisions needed to "
    "continue the work without losing context.\n"
    "\n"
    "Before the summary, wrap your analysis in <analysis> tags: go through the conversation in "
    "order and note each user request, your approach, the key decisions, file names, code "
    "snippets, and the errors met with their fixes.\n"
    "\n"
    "Then write the summary with these sections:\n"
    "\n"
    "1. **Primary Request and Intent**: Capture every explicit request and intent of the user "
    "in detail.\n"
    "2. **Key Technical Concepts**: List the important technical concepts, technologies and "
    "frameworks discussed.\n"
    "3. **Files and Code Sections**: Name the files and code sections examined, changed or "
    "created, why each matters, with the important snippets.\n"
    "4. **Errors and Fixes**: List the errors met and how each was fixed, with any feedback the "
    "user gave about them.\n"
    "5. **Problem Solving Progress**: Describe the problems solved and any troubleshooting still "
    "under way.\n"
    "6. **All User Messages**: List every user message that is not a tool result, to keep track "
    "of the user's feedback and changing intent.\n"
    "7. **Pending Tasks**: Outline the tasks you were explicitly asked to do that are not done "
    "yet.\n"
    "8. **Current Work**: Describe precisely what was being worked on right before this request, "
    "with file names and code snippets.\n"
    "9. **Suggested Next Step**: Give the next step only if it follows the most recent explicit "
    "user request, and quote that request verbatim.";

constexpr std::string_view kPromptFormat =
    "Format your response exactly as follows:\n"
    "\n"
    "<analysis>\n"
    "[Your chronological analysis of the conversation]\n"
    "</analysis>\n"
    "\n"
    "<summary>\n"
    "[Your summary, with the nine numbered sections above]\n"
    "</summary>";

constexpr std::string_view kPromptReminder =
    "REMINDER: Do NOT call any tools. Respond with plain text only — an <analysis> block "
    "followed by a <summary> block. Tool calls will be rejected and you will fail the task.";

constexpr std::string_view kSummaryHeader =
    "This session is being continued from a previous conversation that ran out of context. The "
    "summary below covers the earlier portion of the conversation.\n\n";

constexpr std::string_view kContinueInstruction =
    "\n\nContinue the conversation from where it left off without asking the user any further "
    "questions. Resume directly — do not acknowledge the summary, do not recap what was "
    "happening, do not preface with \"I'll continue\" or similar. Pick up the last task as if "
    "the break never happened.";

bool prompt_is_blank(std::string_view line) { return base::trim_unicode(line).empty(); }

}  // namespace

std::string build_compact_prompt() {
  std::string prompt;
  for (std::string_view section : {kPromptNoTools, kPromptTask, kPromptFormat, kPromptReminder}) {
    if (!prompt.empty()) prompt.append("\n\n");
    prompt.append(section);
  }
  return prompt;
}

std::string collapse_blank_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool previous_blank = false;
  for (std::string_view line : base::split_lines(text)) {
    const bool blank = prompt_is_blank(line);
    if (blank && previous_blank) continue;
    previous_blank = blank;
    if (!out.empty()) out.push_back('\n');
    out.append(line);
  }
  return out;
}

std::string format_compact_summary(std::string_view raw) {
  constexpr std::string_view kOpenAnalysis = "<analysis>";
  constexpr std::string_view kCloseAnalysis = "</analysis>";
  constexpr std::string_view kOpenSummary = "<summary>";
  constexpr std::string_view kCloseSummary = "</summary>";

  std::string text;
  const std::size_t open = raw.find(kOpenAnalysis);
  const std::size_t close = raw.find(kCloseAnalysis);
  if (open != std::string_view::npos && close != std::string_view::npos && close >= open) {
    std::string without;
    without.reserve(raw.size());
    without.append(raw.substr(0, open));
    without.append(raw.substr(close + kCloseAnalysis.size()));
    text = collapse_blank_lines(without);
  } else {
    text = std::string(raw);
  }

  const std::size_t summary_open = text.find(kOpenSummary);
  const std::size_t summary_close = text.find(kCloseSummary);
  if (summary_open != std::string::npos && summary_close != std::string::npos &&
      summary_close >= summary_open + kOpenSummary.size()) {
    const std::size_t inner_start = summary_open + kOpenSummary.size();
    std::string_view inner =
        base::trim_unicode(std::string_view(text).substr(inner_start, summary_close - inner_start));
    if (!inner.empty()) return "Summary:\n" + std::string(inner);
  }
  return std::string(base::trim_unicode(collapse_blank_lines(text)));
}

std::string build_summary_content(std::string_view summary, bool continue_instruction) {
  std::string content(kSummaryHeader);
  content.append(summary);
  if (continue_instruction) content.append(kContinueInstruction);
  return content;
}

}  // namespace quro::agent
