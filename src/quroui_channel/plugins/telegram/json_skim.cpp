#include "quroui_channel/plugins/telegram/json_skim.h"

#include <cstddef>
#include <string>

namespace quroui::channel::telegram {
namespace {

bool skim_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool skim_digit(char c) { return c >= '0' && c <= '9'; }

// A cursor over the text that steps over one piece of JSON syntax at a
// time; every step answers false at the first character that breaks it.
class JsonSkimmer {
 public:
  // As the JSON reader does, a byte order mark before the text is passed
  // over, and a NUL byte ends the text.
  explicit JsonSkimmer(std::string_view text) : text_(text.substr(0, text.find('\0'))) {
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
  }

  std::size_t pos() const { return pos_; }
  void skip_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool at_end() {
    skip_space();
    return pos_ == text_.size();
  }
  bool take(char c) {
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool string() {
    skip_space();
    if (pos_ >= text_.size() || text_[pos_] != '"') return false;
    for (++pos_; pos_ < text_.size(); ++pos_) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (++pos_ >= text_.size()) return false;
      const char e = text_[pos_];
      if (e == 'u') {
        if (pos_ + 4 >= text_.size()) return false;
        for (int k = 1; k <= 4; ++k)
          if (!skim_hex(text_[pos_ + k])) return false;
        pos_ += 4;
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  }

  // One value of any depth: the open containers are a stack of bytes, not
  // of calls, so no nesting can exhaust the thread's stack.
  bool value() {
    std::string open;
    while (true) {
      skip_space();
      if (pos_ >= text_.size()) return false;
      const char c = text_[pos_];
      if (c == '{' || c == '[') {
        ++pos_;
        if (!take(c == '{' ? '}' : ']')) {
          open.push_back(c);
          if (c == '{' && !key_and_colon()) return false;
          continue;
        }
      } else if (!scalar()) {
        return false;
      }
      // A value is complete: close what it completes, then go on after
      // the next comma.
      while (true) {
        if (open.empty()) return true;
        const char top = open.back();
        if (take(',')) {
          if (top == '{' && !key_and_colon()) return false;
          break;
        }
        if (!take(top == '{' ? '}' : ']')) return false;
        open.pop_back();
      }
    }
  }

  bool key_and_colon() { return string() && take(':'); }

 private:
  bool scalar() {
    const char c = text_[pos_];
    if (c == '"') return string();
    if (c == 't') return word("true");
    if (c == 'f') return word("false");
    if (c == 'n') return word("null");
    return number();
  }

  bool word(std::string_view w) {
    if (text_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }

  bool digits() {
    const std::size_t from = pos_;
    while (pos_ < text_.size() && skim_digit(text_[pos_])) ++pos_;
    return pos_ > from;
  }

  bool number() {
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    if (pos_ < text_.size() && text_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (!digits()) return false;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (!digits()) return false;
    }
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// The text of the value that starts after white space at the cursor, or
// nothing.
std::optional<std::string_view> skim_value_text(std::string_view text, JsonSkimmer& cursor) {
  cursor.skip_space();
  const std::size_t from = cursor.pos();
  if (!cursor.value()) return std::nullopt;
  return text.substr(from, cursor.pos() - from);
}

}  // namespace

std::optional<std::vector<SkimmedMember>> skim_json_object(std::string_view text) {
  JsonSkimmer cursor(text);
  if (!cursor.take('{')) return std::nullopt;
  std::vector<SkimmedMember> members;
  if (!cursor.take('}')) {
    do {
      cursor.skip_space();
      const std::size_t key_from = cursor.pos();
      if (!cursor.string()) return std::nullopt;
      const std::string_view key = text.substr(key_from, cursor.pos() - key_from);
      if (!cursor.take(':')) return std::nullopt;
      auto value = skim_value_text(text, cursor);
      if (!value) return std::nullopt;
      members.push_back({key, *value});
    } while (cursor.take(','));
    if (!cursor.take('}')) return std::nullopt;
  }
  if (!cursor.at_end()) return std::nullopt;
  return members;
}

std::optional<std::vector<std::string_view>> skim_json_array(std::string_view text) {
  JsonSkimmer cursor(text);
  if (!cursor.take('[')) return std::nullopt;
  std::vector<std::string_view> elements;
  if (!cursor.take(']')) {
    do {
      auto value = skim_value_text(text, cursor);
      if (!value) return std::nullopt;
      elements.push_back(*value);
    } while (cursor.take(','));
    if (!cursor.take(']')) return std::nullopt;
  }
  if (!cursor.at_end()) return std::nullopt;
  return elements;
}

}  // namespace quroui::channel::telegram
