#include "quroui_ai_agent/protocol/agent_command_line.h"

#include <sys/stat.h>

#include <optional>
#include <utility>

#include "base/utf8.h"

namespace quroui::ai_agent {
namespace {

bool is_word_separator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// What a backslash escapes inside double quotes.
bool escapable_in_double_quotes(char c) {
  return c == '$' || c == '`' || c == '"' || c == '\\' || c == '\n';
}

bool names_existing_file(const std::string& text) {
  if (text.find('/') == std::string::npos) return false;
  struct stat st {};
  return ::stat(text.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::expected<std::vector<std::string>, std::string> split_command_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  // A word starts with its first character, quotes included: '' is an
  // empty word of its own.
  bool in_word = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (is_word_separator(c)) {
      if (in_word) words.push_back(std::exchange(word, {}));
      in_word = false;
      ++i;
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= text.size()) {
        // A trailing backslash escapes nothing and is kept.
        word += c;
        in_word = true;
        ++i;
        continue;
      }
      if (text[i + 1] == '\n') {
        i += 2;
        continue;
      }
      word += text[i + 1];
      in_word = true;
      i += 2;
      continue;
    }
    if (c == '\'') {
      const auto close = text.find('\'', i + 1);
      if (close == std::string_view::npos) {
        return std::unexpected(std::string("the command has an unterminated single quote"));
      }
      word.append(text.substr(i + 1, close - i - 1));
      in_word = true;
      i = close + 1;
      continue;
    }
    if (c == '"') {
      std::size_t j = i + 1;
      bool closed = false;
      while (j < text.size()) {
        const char d = text[j];
        if (d == '"') {
          closed = true;
          break;
        }
        if (d == '\\' && j + 1 < text.size() && escapable_in_double_quotes(text[j + 1])) {
          if (text[j + 1] != '\n') word += text[j + 1];
          j += 2;
          continue;
        }
        word += d;
        ++j;
      }
      if (!closed) {
        return std::unexpected(std::string("the command has an unterminated double quote"));
      }
      in_word = true;
      i = j + 1;
      continue;
    }
    word += c;
    in_word = true;
    ++i;
  }
  if (in_word) words.push_back(std::move(word));
  if (words.empty()) return std::unexpected(std::string("the command holds no program"));
  return words;
}

std::expected<AgentCommandLine, std::string> agent_command_line(
    std::string_view command, const std::vector<std::string>& args) {
  const std::string whole(base::trim_unicode(command));
  AgentCommandLine line;
  if (names_existing_file(whole)) {
    line.program = whole;
  } else {
    auto words = split_command_words(whole);
    if (!words) return std::unexpected(std::move(words.error()));
    if (words->front().empty()) {
      return std::unexpected(std::string("the command's program is an empty word"));
    }
    line.program = std::move(words->front());
    line.args.assign(std::make_move_iterator(words->begin() + 1),
                     std::make_move_iterator(words->end()));
  }
  line.args.insert(line.args.end(), args.begin(), args.end());
  return line;
}

}  // namespace quroui::ai_agent
