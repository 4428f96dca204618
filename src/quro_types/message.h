// The conversation history of the built-in engine: messages made of content
// blocks, and token counts. Their JSON forms are those of the session files
// and are written and read back exactly.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/record.h"

namespace quro::types {

// Who speaks a message. Written as "user", "assistant", "system", "tool".
enum class Role { User, Assistant, System, Tool };

constexpr auto json_enum(base::Tag<Role>) {
  using E = Role;
  return base::enumeration<E>("Role", {{E::User, "user"},
                                       {E::Assistant, "assistant"},
                                       {E::System, "system"},
                                       {E::Tool, "tool"}});
}

// "user", "assistant", "system" or "tool".
std::string_view to_string(Role role);

struct TextBlock {
  std::string text;
  friend bool operator==(const TextBlock&, const TextBlock&) = default;
};

// One tool call chosen by the model.
struct ToolUseBlock {
  std::string id;
  std::string name;
  base::Json input;
  // Provider data that came with the call, kept and sent back unchanged.
  std::optional<base::Json> extra;
  friend bool operator==(const ToolUseBlock&, const ToolUseBlock&) = default;
};

// The answer to the ToolUseBlock whose id is `tool_use_id`.
struct ToolResultBlock {
  std::string tool_use_id;
  std::string content;
  bool is_error = false;
  friend bool operator==(const ToolResultBlock&, const ToolResultBlock&) = default;
};

struct ThinkingBlock {
  std::string thinking;
  std::optional<std::string> signature;
  friend bool operator==(const ThinkingBlock&, const ThinkingBlock&) = default;
};

// One piece of a message; JSON: an object tagged by "type" ("text",
// "tool_use", "tool_result", "thinking").
using ContentBlock = std::variant<TextBlock, ToolUseBlock, ToolResultBlock, ThinkingBlock>;

// A point in time in UTC, to the nanosecond.
using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// One contribution of one speaker.
struct Message {
  Role role = Role::User;
  std::vector<ContentBlock> content;
  // Never sent to a provider; none for messages that compaction builds.
  std::optional<Timestamp> timestamp;

  // A message stamped with the current time.
  static Message now(Role role, std::vector<ContentBlock> content);

  friend bool operator==(const Message&, const Message&) = default;
};

// Token counts of one model response, or summed over a run.
struct TokenUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_creation_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

// JSON of the session files. Writing cannot fail; reading fails on the first
// problem with the reader's message (missing or duplicate field, unknown
// type or role, wrong JSON type) and reads nothing half.
base::Json to_json(const Message& message);
std::string to_json_text(const Message& message);
std::expected<Message, std::string> message_from_json(std::string_view text);
std::expected<Message, std::string> message_from_json(const base::Json& value);

base::Json to_json(const TokenUsage& usage);
std::string to_json_text(const TokenUsage& usage);
std::expected<TokenUsage, std::string> token_usage_from_json(std::string_view text);

base::Json to_json(const ContentBlock& block);

// RFC 3339 in UTC: "YYYY-MM-DDTHH:MM:SS", a fraction of 3, 6 or 9 digits
// only when the sub-second part is not zero, then "Z".
std::string format_timestamp(Timestamp at);
// Any RFC 3339 text, with any offset, converted to UTC.
std::optional<Timestamp> parse_timestamp(std::string_view text);

// The declarations behind the functions above, for records that embed these.

constexpr auto json_record(base::Tag<TextBlock>) {
  using R = TextBlock;
  return base::record<R>("TextBlock", base::field("text", &R::text));
}

constexpr auto json_record(base::Tag<ToolUseBlock>) {
  using R = ToolUseBlock;
  return base::record<R>("ToolUseBlock", base::field("id", &R::id), base::field("name", &R::name),
                         base::field("input", &R::input), base::optional("extra", &R::extra));
}

constexpr auto json_record(base::Tag<ToolResultBlock>) {
  using R = ToolResultBlock;
  return base::record<R>("ToolResultBlock", base::field("tool_use_id", &R::tool_use_id),
                         base::field("content", &R::content),
                         base::field("is_error", &R::is_error));
}

constexpr auto json_record(base::Tag<ThinkingBlock>) {
  using R = ThinkingBlock;
  return base::record<R>("ThinkingBlock", base::field("thinking", &R::thinking),
                         base::optional("signature", &R::signature));
}

constexpr auto json_union(base::Tag<ContentBlock>) {
  return base::tagged_union<ContentBlock>("ContentBlock", "type",
                                          base::alternative<TextBlock>("text"),
                                          base::alternative<ToolUseBlock>("tool_use"),
                                          base::alternative<ToolResultBlock>("tool_result"),
                                          base::alternative<ThinkingBlock>("thinking"));
}

}  // namespace quro::types

namespace base {

// A UTC time point as RFC 3339 text (format_timestamp / parse_timestamp).
template <>
struct Codec<quro::types::Timestamp> {
  static bool read(const Json& v, quro::types::Timestamp& out, ReadContext& ctx);
  template <class W>
  static void write(const quro::types::Timestamp& v, W& w) {
    w.string(quro::types::format_timestamp(v));
  }
  static std::string expecting() { return "an RFC 3339 date and time"; }
};

}  // namespace base

namespace quro::types {

constexpr auto json_record(base::Tag<Message>) {
  using R = Message;
  return base::record<R>("Message", base::field("role", &R::role),
                         base::field("content", &R::content),
                         base::optional("timestamp", &R::timestamp));
}

constexpr auto json_record(base::Tag<TokenUsage>) {
  using R = TokenUsage;
  return base::record<R>("TokenUsage", base::field("input_tokens", &R::input_tokens),
                         base::field("output_tokens", &R::output_tokens),
                         base::with_default("cache_creation_tokens", &R::cache_creation_tokens),
                         base::with_default("cache_read_tokens", &R::cache_read_tokens));
}

}  // namespace quro::types
