// JSON values, text parsing that sees duplicate keys, and the two writers
// every record goes through.
//
// The JSON value type is nlohmann::json: its objects keep their keys in
// ascending byte order, which is the order every free-form JSON value of the
// system is written in. Records written straight into an answer use
// TextWriter and keep their declared field order instead.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_instances.h"

namespace base {

using Json = nlohmann::json;

// A failed read: the reader's message (serde-style texts such as
// "missing field `x`") and the JSON pointer of the value that failed
// ("" for the root, "/extra/skills/0" for a nested value).
struct ReadError {
  std::string message;
  std::string path;
};

// Nesting deeper than this is refused while parsing, so that no later
// recursive walk over a value can run out of stack.
inline constexpr int kMaxJsonDepth = 128;
// The bound for values that peers nest deeper, such as the input schemas of
// MCP tools, which the SDK's own client reads whatever their depth.
inline constexpr int kMaxDeepJsonDepth = 1024;

// One key given twice inside one object of a parsed text.
struct DuplicateKey {
  std::string object_pointer;  // JSON pointer of the object
  std::string key;
};

// A parsed text: the value (for a key given twice, the last occurrence wins,
// as for any free-form value) and every key that occurred more than once, so
// that record readers can refuse a duplicated field of their own.
struct ParsedJson {
  Json value;
  std::vector<DuplicateKey> duplicates;
};

// Parses one JSON text (strict: no comments, no trailing characters, valid
// UTF-8, at most kMaxJsonDepth levels).
std::expected<ParsedJson, ReadError> parse_json(std::string_view text);
// The same with at most `max_depth` levels, for a reader whose peers write
// deeper values (at most a few thousand: every walk over the value recurses).
std::expected<ParsedJson, ReadError> parse_json(std::string_view text, int max_depth);

// `json_text` with every number too large for a double ("-1e400", "1e999")
// written as null, as a JavaScript reader reads it (its Infinity writes as
// null); nullopt when it holds none. Strings and all else are kept byte for
// byte; text that is not JSON is scanned as far as it goes.
std::optional<std::string> null_out_of_range_numbers(std::string_view json_text);

// Appends "/" and one JSON-pointer segment, escaping "~" and "/".
void append_json_pointer_segment(std::string& out, std::string_view segment);

// The serde-style description of a value that had the wrong type:
// "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"abc\"", "sequence", "map".
std::string describe_unexpected(const Json& value);

// Appends `text` as a JSON string literal (quotes included). Invalid UTF-8 is
// replaced by U+FFFD instead of failing.
void append_json_string(std::string& out, std::string_view text);
// The same without the quotes: what goes between them.
void append_json_string_body(std::string& out, std::string_view text);

// The member `key` of an object when it holds a JSON string; null for a
// missing key, another kind of value, or a value that is not an object.
const std::string* string_member(const Json& value, std::string_view key);

// Compact text of a JSON value, keys in the value's own order; never throws
// (invalid UTF-8 inside strings is replaced, as append_json_string does).
std::string dump_compact(const Json& value);
// The same, appended to `out`.
void append_json_value(std::string& out, const Json& value);

// Writes compact JSON text; keys come out in the order they are written.
class TextWriter {
 public:
  explicit TextWriter(std::string& out) : out_(out) {}

  void begin_object() {
    separate();
    out_.push_back('{');
    need_comma_ = false;
  }
  void end_object() {
    out_.push_back('}');
    need_comma_ = true;
  }
  void begin_array() {
    separate();
    out_.push_back('[');
    need_comma_ = false;
  }
  void end_array() {
    out_.push_back(']');
    need_comma_ = true;
  }
  void key(std::string_view name);
  void null() {
    separate();
    out_.append("null");
    need_comma_ = true;
  }
  void boolean(bool v) {
    separate();
    out_.append(v ? "true" : "false");
    need_comma_ = true;
  }
  void integer(std::int64_t v);
  void unsigned_integer(std::uint64_t v);
  void number(double v);
  void string(std::string_view v) {
    separate();
    append_json_string(out_, v);
    need_comma_ = true;
  }
  void json(const Json& v);
  // Text that is already compact JSON (one complete value), copied as is.
  void raw(std::string_view json_text) {
    separate();
    out_.append(json_text);
    need_comma_ = true;
  }

 private:
  void separate() {
    if (need_comma_) out_.push_back(',');
  }
  std::string& out_;
  bool need_comma_ = false;
};

// Builds a JSON value; objects end up in ascending key order whatever the
// order of writing.
class ValueWriter {
 public:
  void begin_object() { open(Json::object()); }
  void end_object() { close(); }
  void begin_array() { open(Json::array()); }
  void end_array() { close(); }
  void key(std::string_view name) { pending_key_.assign(name); }
  void null() { put(Json(nullptr)); }
  void boolean(bool v) { put(Json(v)); }
  void integer(std::int64_t v) { put(Json(v)); }
  void unsigned_integer(std::uint64_t v) { put(Json(v)); }
  void number(double v) { put(Json(v)); }
  void string(std::string_view v) { put(Json(std::string(v))); }
  void json(const Json& v) { put(v); }

  Json take() { return std::move(root_); }

 private:
  Json* put(Json v);
  void open(Json v) { stack_.push_back(put(std::move(v))); }
  void close() { stack_.pop_back(); }

  Json root_;
  std::vector<Json*> stack_;
  std::string pending_key_;
};

}  // namespace base
