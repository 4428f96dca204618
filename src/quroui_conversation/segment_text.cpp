#include "quroui_conversation/segment_text.h"

#include <utility>

#include "base/json.h"
#include "base/utf8.h"

namespace quroui::conversation {

namespace {

constexpr std::string_view kStoredPrefix = R"({"content":")";
constexpr std::string_view kStoredSuffix = R"("})";

// How many bytes at the end of `text` start a sequence that the text does
// not finish: from its last lead byte, when fewer bytes follow than the
// byte announces. The escaper decides on such bytes only once it sees what
// comes next.
std::size_t unfinished_tail(std::string_view text) {
  const std::size_t n = text.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(text[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    std::size_t announced = 1;
    if (c >= 0xF0 && c < 0xF8) {
      announced = 4;
    } else if (c >= 0xE0 && c < 0xF0) {
      announced = 3;
    } else if (c >= 0xC0 && c < 0xE0) {
      announced = 2;
    }
    return announced > back ? back : 0;
  }
  return 0;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at `at`, or -1.
long read_hex4(const std::string& text, std::size_t at, std::size_t end) {
  if (at + 4 > end) return -1;
  long value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const int digit = hex_value(text[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// Decodes the JSON string body text[from, end) into text[0, …) and cuts
// the text there. Each escape is longer than what it stands for, so the
// text written never overtakes the text read.
void unescape_in_place(std::string& text, std::size_t from, std::size_t end) {
  std::size_t w = 0;
  std::size_t r = from;
  while (r < end) {
    const char c = text[r];
    if (c != '\\' || r + 1 >= end) {
      text[w++] = c;
      ++r;
      continue;
    }
    const char e = text[r + 1];
    r += 2;
    switch (e) {
      case 'b': text[w++] = '\b'; break;
      case 'f': text[w++] = '\f'; break;
      case 'n': text[w++] = '\n'; break;
      case 'r': text[w++] = '\r'; break;
      case 't': text[w++] = '\t'; break;
      case 'u': {
        long cp = read_hex4(text, r, end);
        if (cp < 0) {
          text[w++] = '\\';
          text[w++] = 'u';
          break;
        }
        r += 4;
        if (cp >= 0xD800 && cp < 0xDC00 && r + 6 <= end && text[r] == '\\' && text[r + 1] == 'u') {
          const long low = read_hex4(text, r + 2, end);
          if (low >= 0xDC00 && low < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            r += 6;
          }
        }
        if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;
        std::string encoded;
        base::utf8_append(encoded, static_cast<char32_t>(cp));
        for (char byte : encoded) text[w++] = byte;
        break;
      }
      default:  // '"', '\\', '/'
        text[w++] = e;
    }
  }
  text.resize(w);
}

}  // namespace

StoredSegmentText::StoredSegmentText() {
  json_.append(kStoredPrefix);
  json_.append(kStoredSuffix);
}

StoredSegmentText::Loan::Loan(StoredSegmentText& stored) : stored_(stored) {
  std::lock_guard lock(stored_.mutex_);
  stored_.lent_ = true;
}

StoredSegmentText::Loan::~Loan() {
  std::lock_guard lock(stored_.mutex_);
  stored_.lent_ = false;
  stored_.join_waiting();
}

void StoredSegmentText::append_escaped(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (lent_) {
    base::append_json_string_body(waiting_, text);
    return;
  }
  json_.resize(json_.size() - kStoredSuffix.size());
  base::append_json_string_body(json_, text);
  json_.append(kStoredSuffix);
}

void StoredSegmentText::join_waiting() {
  if (waiting_.empty()) return;
  json_.resize(json_.size() - kStoredSuffix.size());
  json_.append(waiting_);
  json_.append(kStoredSuffix);
  // What piled up during a long write can be megabytes: not kept.
  std::string().swap(waiting_);
}

void SegmentText::append(std::string_view chunk) {
  if (chunk.empty()) return;
  size_ += chunk.size();
  std::string joined;
  std::string_view text = chunk;
  if (!held_.empty()) {
    joined = std::exchange(held_, {});
    joined.append(chunk);
    text = joined;
  }
  const std::size_t keep = unfinished_tail(text);
  stored_->append_escaped(text.substr(0, text.size() - keep));
  held_.assign(text.substr(text.size() - keep));
}

void SegmentText::finish() {
  if (held_.empty()) return;
  stored_->append_escaped(held_);
  held_.clear();
}

std::string SegmentText::take() {
  std::string text;
  {
    std::lock_guard lock(stored_->mutex_);
    text = std::exchange(stored_->json_, {});
    stored_->json_.append(kStoredPrefix);
    stored_->json_.append(kStoredSuffix);
  }
  unescape_in_place(text, kStoredPrefix.size(), text.size() - kStoredSuffix.size());
  return text;
}

}  // namespace quroui::conversation
