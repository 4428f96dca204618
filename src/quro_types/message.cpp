#include "quro_types/message.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <limits>

#include "quro_types/compact.h"

namespace quro::types {

namespace {

std::string message_read_failure(const base::ReadError& error) {
  if (error.path.empty()) return error.message;
  return fmt::format("{} at {}", error.message, error.path);
}

template <class T>
std::expected<T, std::string> message_read_text(std::string_view text) {
  auto read = base::read_json<T>(text);
  if (!read) return std::unexpected(message_read_failure(read.error()));
  return std::move(*read);
}

// Reads exactly `count` decimal digits at `pos`.
bool message_digits(std::string_view text, std::size_t pos, std::size_t count, int& out) {
  if (pos + count > text.size()) return false;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  out = value;
  return true;
}

}  // namespace

std::string_view to_string(Role role) { return base::wire_name(role); }

Message Message::now(Role role, std::vector<ContentBlock> content) {
  Message message;
  message.role = role;
  message.content = std::move(content);
  message.timestamp =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  return message;
}

std::string format_timestamp(Timestamp at) {
  using namespace std::chrono;
  const auto day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss time{at - day};
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  time.hours().count(), time.minutes().count(), time.seconds().count());
  const std::int64_t nanos = time.subseconds().count();
  if (nanos % 1'000'000 == 0) {
    if (nanos != 0) out += fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    out += fmt::format(".{:06}", nanos / 1'000);
  } else {
    out += fmt::format(".{:09}", nanos);
  }
  out.push_back('Z');
  return out;
}

std::optional<Timestamp> parse_timestamp(std::string_view text) {
  using namespace std::chrono;
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!message_digits(text, 0, 4, y) || text.size() < 19 || text[4] != '-' ||
      !message_digits(text, 5, 2, mo) || text[7] != '-' || !message_digits(text, 8, 2, d) ||
      (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || !message_digits(text, 11, 2, h) ||
      text[13] != ':' || !message_digits(text, 14, 2, mi) || text[16] != ':' ||
      !message_digits(text, 17, 2, s)) {
    return std::nullopt;
  }
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)},
                            day{static_cast<unsigned>(d)}};
  if (!date.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;

  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits beyond nanoseconds are dropped.
      if (digits < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
  }

  if (pos >= text.size()) return std::nullopt;
  minutes offset{0};
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    int oh = 0, om = 0;
    if (!message_digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !message_digits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = hours{oh} + minutes{om};
    if (text[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  // The range of a nanosecond count (years 1677 to 2262).
  const auto local = sys_days{date} + hours{h} + minutes{mi} + seconds{s};
  const auto utc = local - offset;
  constexpr auto kFirst =
      sys_seconds{seconds{std::numeric_limits<std::int64_t>::min() / 1'000'000'000}} + seconds{1};
  constexpr auto kLast =
      sys_seconds{seconds{std::numeric_limits<std::int64_t>::max() / 1'000'000'000}} - seconds{1};
  if (utc < kFirst || utc > kLast) return std::nullopt;
  return time_point_cast<nanoseconds>(utc) + nanoseconds{nanos};
}

base::Json to_json(const Message& message) { return base::to_value(message); }

std::string to_json_text(const Message& message) { return base::write_json(message); }

std::expected<Message, std::string> message_from_json(std::string_view text) {
  return message_read_text<Message>(text);
}

std::expected<Message, std::string> message_from_json(const base::Json& value) {
  auto read = base::read_value<Message>(value);
  if (!read) return std::unexpected(message_read_failure(read.error()));
  return std::move(*read);
}

base::Json to_json(const TokenUsage& usage) { return base::to_value(usage); }

std::string to_json_text(const TokenUsage& usage) { return base::write_json(usage); }

std::expected<TokenUsage, std::string> token_usage_from_json(std::string_view text) {
  return message_read_text<TokenUsage>(text);
}

base::Json to_json(const ContentBlock& block) { return base::to_value(block); }

std::string to_json_text(const CompactMetadata& metadata) { return base::write_json(metadata); }

}  // namespace quro::types

namespace base {

bool Codec<quro::types::Timestamp>::read(const Json& v, quro::types::Timestamp& out,
                                         ReadContext& ctx) {
  if (!v.is_string()) return ctx.fail(invalid_type(v, expecting()));
  auto parsed = quro::types::parse_timestamp(v.get_ref<const std::string&>());
  if (!parsed) return ctx.fail(invalid_value(v, expecting()));
  out = *parsed;
  return true;
}

}  // namespace base
