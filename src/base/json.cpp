#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "base/json_sax.h"
#include "base/utf8.h"

namespace base {
namespace {

// Builds a DOM through nlohmann's SAX interface. Unlike the library's own
// builder it notes every key that occurs twice in one object and refuses
// nesting beyond kMaxJsonDepth.
class DomBuilder : public JsonSaxTypes {
 public:
  DomBuilder(ParsedJson& result, int max_depth) : result_(result), max_depth_(max_depth) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t& v) { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    Frame& top = frames_.back();
    if (top.node->contains(k)) {
      DuplicateKey dup;
      dup.object_pointer = pointer_of_top();
      dup.key = k;
      result_.duplicates.push_back(std::move(dup));
    }
    top.key = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (error_.empty()) {
      std::string_view what = ex.what();
      // Drop the library's "[json.exception.parse_error.101] " tag.
      if (auto pos = what.find("] "); pos != std::string_view::npos && what.starts_with('[')) {
        what.remove_prefix(pos + 2);
      }
      error_ = what;
    }
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  struct Frame {
    Json* node;
    std::string key;  // the key whose value comes next (objects only)
  };

  Json* put(Json v) {
    if (frames_.empty()) {
      result_.value = std::move(v);
      return &result_.value;
    }
    Frame& top = frames_.back();
    if (top.node->is_array()) {
      top.node->push_back(std::move(v));
      return &top.node->back();
    }
    Json& slot = (*top.node)[top.key];
    slot = std::move(v);
    return &slot;
  }

  bool open(Json v) {
    if (static_cast<int>(frames_.size()) >= max_depth_) {
      error_ = "recursion limit exceeded";
      return false;
    }
    Json* node = put(std::move(v));
    frames_.push_back(Frame{node, {}});
    return true;
  }

  bool close() {
    frames_.pop_back();
    return true;
  }

  // JSON pointer of the innermost open container.
  std::string pointer_of_top() const {
    std::string out;
    for (std::size_t i = 0; i + 1 < frames_.size(); ++i) {
      const Frame& parent = frames_[i];
      if (parent.node->is_array()) {
        append_json_pointer_segment(out, std::to_string(parent.node->size() - 1));
      } else {
        append_json_pointer_segment(out, parent.key);
      }
    }
    return out;
  }

  ParsedJson& result_;
  int max_depth_;
  std::vector<Frame> frames_;
  std::string error_;
};

template <class Integer>
void append_decimal(std::string& out, Integer v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace

void append_json_pointer_segment(std::string& out, std::string_view segment) {
  out.push_back('/');
  for (char c : segment) {
    if (c == '~') {
      out.append("~0");
    } else if (c == '/') {
      out.append("~1");
    } else {
      out.push_back(c);
    }
  }
}

std::expected<ParsedJson, ReadError> parse_json(std::string_view text) {
  return parse_json(text, kMaxJsonDepth);
}

std::expected<ParsedJson, ReadError> parse_json(std::string_view text, int max_depth) {
  ParsedJson result;
  DomBuilder builder(result, max_depth);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true);
  } catch (const std::exception& ex) {
    return std::unexpected(ReadError{ex.what(), ""});
  }
  if (!ok) {
    return std::unexpected(
        ReadError{builder.error().empty() ? std::string("invalid JSON") : builder.error(), ""});
  }
  return result;
}

std::optional<std::string> null_out_of_range_numbers(std::string_view text) {
  std::optional<std::string> out;
  std::size_t kept = 0;  // text[0, kept) is in `out` already
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      // A string, escapes and all, is passed over whole.
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      ++i;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < text.size() &&
           std::string_view("0123456789+-.eE").find(text[end]) != std::string_view::npos) {
      ++end;
    }
    const std::string token(text.substr(i, end - i));
    char* parsed_end = nullptr;
    const double value = std::strtod(token.c_str(), &parsed_end);
    if (parsed_end == token.c_str() + token.size() && std::isinf(value)) {
      if (!out) out.emplace();
      out->append(text.substr(kept, i - kept));
      out->append("null");
      kept = end;
    }
    i = end;
  }
  if (out) out->append(text.substr(kept));
  return out;
}

std::string describe_unexpected(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: {
      std::string text;
      TextWriter(text).number(value.get<double>());
      if (text == "null") text = value.get<double>() != value.get<double>() ? "NaN" : "inf";
      return "floating point `" + text + "`";
    }
    case Json::value_t::string: {
      std::string out = "string ";
      append_json_string(out, value.get_ref<const std::string&>());
      return out;
    }
    case Json::value_t::array:
    case Json::value_t::binary:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::discarded:
      break;
  }
  return "value";
}

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  append_json_string_body(out, text);
  out.push_back('"');
}

void append_json_string_body(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    // Copy the longest run that needs no escaping in one go.
    std::size_t run = i;
    while (run < n) {
      auto c = static_cast<unsigned char>(text[run]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++run;
    }
    out.append(text.data() + i, run - i);
    i = run;
    if (i >= n) break;
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      std::size_t len = utf8_sequence_length(text.substr(i));
      if (len == 0) {
        out.append("\xEF\xBF\xBD");  // U+FFFD
        ++i;
      } else {
        out.append(text.data() + i, len);
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    ++i;
  }
}

const std::string* string_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

std::string dump_compact(const Json& value) {
  std::string out;
  append_json_value(out, value);
  return out;
}

// Written by hand rather than by the library's serialiser, which goes
// through every string byte by byte: strings are copied in runs here
// (append_json_string), which is what most of a frame or a row is made of.
void append_json_value(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      out.append("null");
      return;
    case Json::value_t::boolean:
      out.append(value.get<bool>() ? "true" : "false");
      return;
    case Json::value_t::number_integer:
      append_decimal(out, value.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      append_decimal(out, value.get<std::uint64_t>());
      return;
    case Json::value_t::string:
      append_json_string(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, key);
        out.push_back(':');
        append_json_value(out, member);
      }
      out.push_back('}');
      return;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value.get_ref<const Json::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        append_json_value(out, element);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::number_float:
    case Json::value_t::binary:
    case Json::value_t::discarded:
      // The library's own forms (shortest round-trip floats, null for a
      // non-finite one).
      out.append(value.dump(-1, ' ', false, Json::error_handler_t::replace));
      return;
  }
}

void TextWriter::key(std::string_view name) {
  separate();
  append_json_string(out_, name);
  out_.push_back(':');
  need_comma_ = false;
}

void TextWriter::integer(std::int64_t v) {
  separate();
  append_decimal(out_, v);
  need_comma_ = true;
}

void TextWriter::unsigned_integer(std::uint64_t v) {
  separate();
  append_decimal(out_, v);
  need_comma_ = true;
}

void TextWriter::number(double v) {
  separate();
  if (!std::isfinite(v)) {
    // JSON has no NaN or infinity; like the JSON value writer, write null.
    out_.append("null");
  } else {
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    std::string_view text(buf, res.ptr);
    out_.append(text);
    if (text.find_first_of(".e") == std::string_view::npos) out_.append(".0");
  }
  need_comma_ = true;
}

void TextWriter::json(const Json& v) {
  separate();
  append_json_value(out_, v);
  need_comma_ = true;
}

Json* ValueWriter::put(Json v) {
  if (stack_.empty()) {
    root_ = std::move(v);
    return &root_;
  }
  Json* top = stack_.back();
  if (top->is_array()) {
    top->push_back(std::move(v));
    return &top->back();
  }
  Json& slot = (*top)[pending_key_];
  slot = std::move(v);
  return &slot;
}

}  // namespace base
