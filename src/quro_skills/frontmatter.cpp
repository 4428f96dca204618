// Front matter reading on yaml-cpp. yaml-cpp leaves plain scalars untyped
// (tag "?") and keeps every pair of a mapping, so the typing of plain
// scalars by the YAML core schema and the refusal of repeated keys are done
// here.
#include "quro_skills/frontmatter.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <set>
#include <sstream>
#include <utility>

#include "base/lines.h"
#include "base/logging.h"
#include "base/utf8.h"

namespace quro::skills {
namespace {

constexpr std::string_view kFrontmatterTarget = "quro_skills::frontmatter";

// ---- line splitting -------------------------------------------------------

// ---- core-schema typing of scalars ----------------------------------------

enum class ScalarKind { Null, Bool, Int, Float, String };

bool frontmatter_all_of(std::string_view text, bool (*pred)(char)) {
  return !text.empty() && std::all_of(text.begin(), text.end(), pred);
}
bool frontmatter_is_digit(char c) { return c >= '0' && c <= '9'; }
bool frontmatter_is_octal(char c) { return c >= '0' && c <= '7'; }
bool frontmatter_is_hex(char c) {
  return frontmatter_is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool frontmatter_is_int(std::string_view text) {
  if (text.starts_with("0x")) return frontmatter_all_of(text.substr(2), frontmatter_is_hex);
  if (text.starts_with("0o")) return frontmatter_all_of(text.substr(2), frontmatter_is_octal);
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  return frontmatter_all_of(text, frontmatter_is_digit);
}

bool frontmatter_is_float(std::string_view text) {
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  if (text == ".inf" || text == ".Inf" || text == ".INF") return true;
  if (text == ".nan" || text == ".NaN" || text == ".NAN") return true;
  // (\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  std::size_t i = 0;
  std::size_t int_digits = 0;
  while (i < text.size() && frontmatter_is_digit(text[i])) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && frontmatter_is_digit(text[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < text.size() && frontmatter_is_digit(text[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == text.size();
}

bool frontmatter_is_bool(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kBools = {"true",  "True",  "TRUE",
                                                             "false", "False", "FALSE"};
  return std::find(kBools.begin(), kBools.end(), text) != kBools.end();
}

// The value of a scalar of kind Bool.
bool frontmatter_bool_value(const YAML::Node& node) {
  return node.Scalar().front() == 't' || node.Scalar().front() == 'T';
}

// The kind a scalar node resolves to: plain scalars by the core schema,
// quoted or explicitly tagged ones as strings.
ScalarKind frontmatter_kind(const YAML::Node& node) {
  if (node.IsNull()) return ScalarKind::Null;
  if (node.Tag() != "?") return ScalarKind::String;
  const std::string& text = node.Scalar();
  if (frontmatter_is_bool(text)) return ScalarKind::Bool;
  if (frontmatter_is_int(text)) return ScalarKind::Int;
  if (frontmatter_is_float(text)) return ScalarKind::Float;
  return ScalarKind::String;
}

// The value of an integer text, when it fits in T.
template <class T>
std::optional<T> frontmatter_int_value(std::string_view text) {
  int base = 10;
  bool negative = false;
  if (text.starts_with("0x")) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.starts_with("0o")) {
    base = 8;
    text.remove_prefix(2);
  } else if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Parsed with its sign so that the smallest value still fits.
  std::string digits = negative ? "-" : "";
  digits += text;
  T value{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::string frontmatter_type_name(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence:
      return "sequence";
    case YAML::NodeType::Map:
      return "map";
    case YAML::NodeType::Null:
      return "unit value";
    default:
      break;
  }
  switch (frontmatter_kind(node)) {
    case ScalarKind::Bool:
      return "boolean `" + node.Scalar() + "`";
    case ScalarKind::Int:
      return "integer `" + node.Scalar() + "`";
    case ScalarKind::Float:
      return "floating point `" + node.Scalar() + "`";
    default:
      return "string \"" + node.Scalar() + "\"";
  }
}

// ---- the typed keys --------------------------------------------------------

using FieldResult = std::expected<void, std::string>;

FieldResult read_string_field(const YAML::Node& value, std::optional<std::string>& out) {
  if (value.IsNull()) return {};
  if (!value.IsScalar()) {
    return std::unexpected("invalid type: " + frontmatter_type_name(value) + ", expected a string");
  }
  out = value.Scalar();
  return {};
}

FieldResult read_string_or_vec(const YAML::Node& value, std::optional<StringOrVec>& out) {
  if (value.IsNull()) return {};
  if (value.IsScalar() && frontmatter_kind(value) == ScalarKind::String) {
    out = value.Scalar();
    return {};
  }
  if (value.IsSequence()) {
    std::vector<std::string> items;
    bool all_strings = true;
    for (const auto& item : value) {
      if (!item.IsScalar() || frontmatter_kind(item) != ScalarKind::String) {
        all_strings = false;
        break;
      }
      items.push_back(item.Scalar());
    }
    if (all_strings) {
      out = std::move(items);
      return {};
    }
  }
  return std::unexpected("data did not match any variant of untagged enum StringOrVec");
}

FieldResult read_bool_or_string(const YAML::Node& value, std::optional<BoolOrString>& out) {
  if (value.IsNull()) return {};
  if (value.IsScalar()) {
    const ScalarKind kind = frontmatter_kind(value);
    if (kind == ScalarKind::Bool) {
      out = frontmatter_bool_value(value);
      return {};
    }
    if (kind == ScalarKind::String) {
      out = value.Scalar();
      return {};
    }
  }
  return std::unexpected("data did not match any variant of untagged enum BoolOrString");
}

FieldResult read_string_or_number(const YAML::Node& value, std::optional<StringOrNumber>& out) {
  if (value.IsNull()) return {};
  if (value.IsScalar()) {
    const ScalarKind kind = frontmatter_kind(value);
    if (kind == ScalarKind::String) {
      out = value.Scalar();
      return {};
    }
    if (kind == ScalarKind::Int) {
      if (auto number = frontmatter_int_value<std::int64_t>(value.Scalar())) {
        out = *number;
        return {};
      }
    }
  }
  return std::unexpected("data did not match any variant of untagged enum StringOrNumber");
}

// ---- YAML to JSON (the "hooks" value) ---------------------------------------

// Bounds of the conversion: aliases can make a small text stand for a huge
// (or, through a self-reference, endless) tree.
constexpr std::size_t kHooksMaxNodes = 100000;
constexpr std::size_t kHooksMaxDepth = 256;

struct HooksBudget {
  std::size_t nodes = 0;
};

std::optional<base::Json> frontmatter_scalar_json(const YAML::Node& node) {
  const std::string& text = node.Scalar();
  switch (frontmatter_kind(node)) {
    case ScalarKind::Null:
      return base::Json(nullptr);
    case ScalarKind::Bool:
      return base::Json(frontmatter_bool_value(node));
    case ScalarKind::Int:
      if (auto v = frontmatter_int_value<std::int64_t>(text)) return base::Json(*v);
      if (auto v = frontmatter_int_value<std::uint64_t>(text)) return base::Json(*v);
      [[fallthrough]];
    case ScalarKind::Float: {
      // Infinities and NaN (".inf", ".nan") have no JSON form: written as null.
      const double v = std::strtod(text.c_str(), nullptr);
      if (!std::isfinite(v) || text.find_first_of("iInN") != std::string::npos) {
        return base::Json(nullptr);
      }
      return base::Json(v);
    }
    case ScalarKind::String:
      break;
  }
  return base::Json(text);
}

// A mapping key as a JSON member name: strings, integers and booleans.
std::optional<std::string> frontmatter_json_key(const YAML::Node& key) {
  if (!key.IsScalar()) return std::nullopt;
  switch (frontmatter_kind(key)) {
    case ScalarKind::String:
      return key.Scalar();
    case ScalarKind::Bool:
      return frontmatter_bool_value(key) ? "true" : "false";
    case ScalarKind::Int:
      if (auto v = frontmatter_int_value<std::int64_t>(key.Scalar())) return std::to_string(*v);
      if (auto v = frontmatter_int_value<std::uint64_t>(key.Scalar())) return std::to_string(*v);
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::optional<base::Json> frontmatter_to_json(const YAML::Node& node, HooksBudget& budget,
                                              std::size_t depth) {
  if (++budget.nodes > kHooksMaxNodes || depth > kHooksMaxDepth) return std::nullopt;
  switch (node.Type()) {
    case YAML::NodeType::Null:
      return base::Json(nullptr);
    case YAML::NodeType::Scalar:
      return frontmatter_scalar_json(node);
    case YAML::NodeType::Sequence: {
      base::Json out = base::Json::array();
      for (const auto& item : node) {
        auto converted = frontmatter_to_json(item, budget, depth + 1);
        if (!converted) return std::nullopt;
        out.push_back(std::move(*converted));
      }
      return out;
    }
    case YAML::NodeType::Map: {
      base::Json out = base::Json::object();
      for (auto it = node.begin(); it != node.end(); ++it) {
        auto key = frontmatter_json_key(it->first);
        if (!key) return std::nullopt;
        auto converted = frontmatter_to_json(it->second, budget, depth + 1);
        if (!converted) return std::nullopt;
        out[*key] = std::move(*converted);
      }
      return out;
    }
    case YAML::NodeType::Undefined:
      break;
  }
  return std::nullopt;
}

// ---- the mapping ------------------------------------------------------------

constexpr std::array<std::string_view, 18> kFrontmatterKeys = {
    "name",        "description", "allowed-tools", "argument-hint",  "arguments",
    "when-to-use", "version",     "model",         "effort",         "context",
    "agent",       "paths",       "shell",         "user-invocable", "hide-from-slash-command-tool",
    "hooks",       "type",        "skills"};

std::expected<FrontmatterData, std::string> frontmatter_from_mapping(const YAML::Node& root) {
  FrontmatterData data;
  std::set<std::string, std::less<>> seen;
  for (auto it = root.begin(); it != root.end(); ++it) {
    const YAML::Node key = it->first;
    const YAML::Node value = it->second;
    if (!key.IsScalar()) continue;  // never one of ours
    const std::string& name = key.Scalar();
    if (std::find(kFrontmatterKeys.begin(), kFrontmatterKeys.end(), name) ==
        kFrontmatterKeys.end()) {
      continue;  // unknown keys are skipped with their values
    }
    if (!seen.insert(name).second) return std::unexpected("duplicate field `" + name + "`");

    FieldResult result;
    if (name == "name") {
      result = read_string_field(value, data.name);
    } else if (name == "description") {
      result = read_string_field(value, data.description);
    } else if (name == "allowed-tools") {
      result = read_string_or_vec(value, data.allowed_tools);
    } else if (name == "argument-hint") {
      result = read_string_field(value, data.argument_hint);
    } else if (name == "arguments") {
      result = read_string_or_vec(value, data.arguments);
    } else if (name == "when-to-use") {
      result = read_string_field(value, data.when_to_use);
    } else if (name == "version") {
      result = read_string_field(value, data.version);
    } else if (name == "model") {
      result = read_string_field(value, data.model);
    } else if (name == "effort") {
      result = read_string_or_number(value, data.effort);
    } else if (name == "context") {
      result = read_string_field(value, data.context);
    } else if (name == "agent") {
      result = read_string_field(value, data.agent);
    } else if (name == "paths") {
      result = read_string_or_vec(value, data.paths);
    } else if (name == "shell") {
      result = read_string_field(value, data.shell);
    } else if (name == "user-invocable") {
      result = read_bool_or_string(value, data.user_invocable);
    } else if (name == "hide-from-slash-command-tool") {
      result = read_bool_or_string(value, data.hide_from_slash_command_tool);
    } else if (name == "hooks") {
      if (!value.IsNull()) {
        HooksBudget budget;
        data.hooks = frontmatter_to_json(value, budget, 0);
      }
    } else if (name == "type") {
      result = read_string_field(value, data.type);
    } else if (name == "skills") {
      result = read_string_field(value, data.skills);
    }
    if (!result) return std::unexpected(std::move(result.error()));
  }
  return data;
}

// Takes a document's events and keeps nothing (for counting documents).
class FrontmatterEventSink : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// ---- record helpers ---------------------------------------------------------

std::vector<std::string> frontmatter_string_list(const std::optional<StringOrVec>& value) {
  if (!value) return {};
  if (const auto* list = std::get_if<std::vector<std::string>>(&*value)) return *list;
  return frontmatter_split_commas(std::get<std::string>(*value));
}

void frontmatter_append_expanded(std::vector<std::string>& out, std::string_view pattern) {
  for (auto& expanded : expand_braces(pattern)) {
    if (out.size() >= kMaxBracePatterns) return;
    out.push_back(std::move(expanded));
  }
}

std::vector<std::string> frontmatter_split_paths(const std::optional<StringOrVec>& value) {
  std::vector<std::string> out;
  if (!value) return out;
  if (const auto* list = std::get_if<std::vector<std::string>>(&*value)) {
    for (const auto& item : *list) frontmatter_append_expanded(out, item);
    return out;
  }
  const std::string& text = std::get<std::string>(*value);
  std::size_t depth = 0;
  std::size_t start = 0;
  auto flush = [&](std::size_t end) {
    const std::string_view piece =
        base::trim_unicode(std::string_view(text).substr(start, end - start));
    if (!piece.empty()) frontmatter_append_expanded(out, piece);
  };
  for (std::size_t i = 0; i < text.size() && out.size() < kMaxBracePatterns; ++i) {
    if (text[i] == '{') {
      ++depth;
    } else if (text[i] == '}') {
      if (depth > 0) --depth;
    } else if (text[i] == ',' && depth == 0) {
      flush(i);
      start = i + 1;
    }
  }
  if (out.size() < kMaxBracePatterns) flush(text.size());
  return out;
}

bool frontmatter_flag(const std::optional<BoolOrString>& value, bool absent) {
  if (!value) return absent;
  if (const bool* b = std::get_if<bool>(&*value)) return *b;
  const std::string& text = std::get<std::string>(*value);
  if (text.size() != 4) return false;
  std::string lower = text;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "true";
}

std::optional<EffortLevel> frontmatter_effort(const std::optional<StringOrNumber>& value) {
  if (!value) return std::nullopt;
  if (const auto* number = std::get_if<std::int64_t>(&*value)) {
    switch (static_cast<std::uint64_t>(*number)) {
      case 0:
        return EffortLevel::Low;
      case 1:
        return EffortLevel::Medium;
      case 2:
        return EffortLevel::High;
      default:
        return EffortLevel::Max;
    }
  }
  const std::string lower = base::utf8_to_lower(std::get<std::string>(*value));
  if (lower == "low") return EffortLevel::Low;
  if (lower == "medium" || lower == "normal") return EffortLevel::Medium;
  if (lower == "high") return EffortLevel::High;
  if (lower == "max" || lower == "maximum") return EffortLevel::Max;
  return std::nullopt;
}

std::string frontmatter_body_description(std::string_view body) {
  for (std::string_view line : base::split_lines(body)) {
    line = base::trim_unicode(line);
    if (line.empty() || line.front() == '#') continue;
    return std::string(line);
  }
  return {};
}

bool frontmatter_needs_quotes(std::string_view value) {
  return value.find_first_of("!#%&*>@[]`{|}") != std::string_view::npos;
}

// One YAML text as its single document; the reason when it holds none,
// more than one, or cannot be read.
std::expected<YAML::Node, std::string> load_one_document(std::string_view yaml) {
  YAML::Node root;
  try {
    // A final carriage return is a line break; yaml-cpp would keep it in
    // the last scalar.
    std::string text(yaml);
    if (text.ends_with('\r')) text.push_back('\n');
    // Documents are counted first, stopping at the second: yaml-cpp 0.7
    // finds endless empty documents in a text such as ",", so it is never
    // asked for all of them.
    std::istringstream in(text);
    YAML::Parser parser(in);
    FrontmatterEventSink sink;
    std::size_t documents = 0;
    while (documents < 2 && parser.HandleNextDocument(sink)) ++documents;
    if (documents == 0) return std::unexpected("front matter holds no YAML document");
    if (documents > 1) return std::unexpected("front matter holds more than one YAML document");
    root = YAML::Load(text);
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  return root;
}

// Where a text's front matter lies: the YAML between the opening "---"
// line and the closing one, and the offset of the body after it.
struct FrontmatterSpan {
  std::string_view yaml;
  std::size_t body_offset = 0;
};

std::optional<FrontmatterSpan> locate_frontmatter(std::string_view text) {
  std::size_t opening = 0;
  if (text.starts_with("---\n")) {
    opening = 4;
  } else if (text.starts_with("---\r\n")) {
    opening = 5;
  } else {
    return std::nullopt;
  }
  const std::string_view rest = text.substr(opening);
  std::size_t pos = 0;
  while (pos < rest.size()) {
    const std::size_t nl = rest.find('\n', pos);
    std::string_view line =
        rest.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line == "---") {
      const std::size_t after_closing = nl == std::string_view::npos ? rest.size() : nl + 1;
      return FrontmatterSpan{rest.substr(0, pos == 0 ? 0 : pos - 1), opening + after_closing};
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> frontmatter_split_commas(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    const std::string_view piece = base::trim_unicode(text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::expected<FrontmatterData, std::string> read_frontmatter_yaml(std::string_view yaml) {
  auto loaded = load_one_document(yaml);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  const YAML::Node root = std::move(*loaded);
  if (!root.IsMap()) {
    return std::unexpected("invalid type: " + frontmatter_type_name(root) +
                           ", expected struct FrontmatterData");
  }
  try {
    return frontmatter_from_mapping(root);
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

std::string repair_frontmatter_yaml(std::string_view yaml) {
  std::string out;
  out.reserve(yaml.size() + 16);
  for (std::string_view line : base::split_lines(yaml)) {
    const std::size_t colon = line.find(": ");
    const bool indented = !line.empty() && (line.front() == ' ' || line.front() == '\t');
    if (indented || colon == std::string_view::npos) {
      out.append(line);
      out.push_back('\n');
      continue;
    }
    const std::string_view value = line.substr(colon + 2);
    if (value.empty() || value.front() == '"' || value.front() == '\'' ||
        !frontmatter_needs_quotes(value)) {
      out.append(line);
      out.push_back('\n');
      continue;
    }
    out.append(line.substr(0, colon + 1));
    out.append(" \"");
    for (char c : value) {
      if (c == '\\') {
        out.append("\\\\");
      } else if (c == '"') {
        out.append("\\\"");
      } else {
        out.push_back(c);
      }
    }
    out.append("\"\n");
  }
  if (!out.empty() && !yaml.ends_with('\n')) out.pop_back();
  return out;
}

ParsedMarkdown parse_frontmatter(std::string_view text) {
  ParsedMarkdown parsed;
  const auto span = locate_frontmatter(text);
  if (!span) {
    parsed.body = std::string(text);
    return parsed;
  }
  const std::string_view yaml = span->yaml;
  parsed.body = std::string(text.substr(span->body_offset));

  auto first = read_frontmatter_yaml(yaml);
  if (first) {
    parsed.frontmatter = std::move(*first);
    return parsed;
  }
  base::log::warn(kFrontmatterTarget, "frontmatter first-pass parse failed",
                  {{"error", first.error()}});
  auto second = read_frontmatter_yaml(repair_frontmatter_yaml(yaml));
  if (second) {
    parsed.frontmatter = std::move(*second);
    return parsed;
  }
  base::log::warn(kFrontmatterTarget, "frontmatter second-pass parse failed, returning empty",
                  {{"error", second.error()}});
  return parsed;
}

std::expected<std::optional<base::Json>, std::string> frontmatter_json(std::string_view text) {
  const auto span = locate_frontmatter(text);
  if (!span) return std::nullopt;
  if (span->yaml.find_first_not_of(" \t\r\n") == std::string_view::npos)
    return base::Json::object();
  std::string first_error;
  for (const std::string& yaml : {std::string(span->yaml), repair_frontmatter_yaml(span->yaml)}) {
    auto loaded = load_one_document(yaml);
    if (!loaded) {
      if (first_error.empty()) first_error = loaded.error();
      continue;
    }
    if (loaded->IsNull()) return base::Json::object();
    if (!loaded->IsMap()) {
      if (first_error.empty()) first_error = "not a mapping but " + frontmatter_type_name(*loaded);
      continue;
    }
    HooksBudget budget;
    if (auto json = frontmatter_to_json(*loaded, budget, 0)) return std::optional(std::move(*json));
    if (first_error.empty()) first_error = "too large or deep, or a key that is not a scalar";
  }
  return std::unexpected(std::move(first_error));
}

SkillMetadata parse_skill_fields(const ParsedMarkdown& parsed, std::string_view body,
                                 std::string_view name, SkillSource source,
                                 SkillLoadedFrom loaded_from,
                                 std::optional<std::string> skill_dir) {
  const FrontmatterData& fm = parsed.frontmatter;
  SkillMetadata meta;
  meta.name = std::string(name);
  meta.display_name = fm.name;

  const std::string_view described =
      fm.description ? base::trim_unicode(*fm.description) : std::string_view();
  if (!described.empty()) {
    meta.description = std::string(described);
    meta.description_from_frontmatter = true;
  } else {
    meta.description = frontmatter_body_description(body);
  }

  meta.allowed_tools = frontmatter_string_list(fm.allowed_tools);
  meta.argument_hint = fm.argument_hint;
  meta.arguments = frontmatter_string_list(fm.arguments);
  meta.when_to_use = fm.when_to_use;
  meta.version = fm.version;
  if (fm.model && *fm.model != "inherit") meta.model = fm.model;
  meta.agent = fm.agent;
  meta.shell = fm.shell;
  meta.paths = frontmatter_split_paths(fm.paths);
  meta.hooks = fm.hooks;
  meta.content = std::string(body);
  meta.skill_dir = std::move(skill_dir);
  meta.fork_context = fm.context == "fork";
  meta.effort = frontmatter_effort(fm.effort);
  meta.user_invocable = frontmatter_flag(fm.user_invocable, true);
  meta.hide_from_slash_command_tool = frontmatter_flag(fm.hide_from_slash_command_tool, false);
  meta.source = source;
  meta.loaded_from = loaded_from;
  meta.content_length = meta.content.size();
  return meta;
}

std::vector<std::string> expand_braces(std::string_view pattern) {
  std::vector<std::string> results;
  // Depth-first over the texts still to expand; the back is expanded next,
  // so alternatives are pushed in reverse to keep their order.
  std::vector<std::string> pending{std::string(pattern)};
  std::size_t built = pattern.size();
  while (!pending.empty() && results.size() < kMaxBracePatterns) {
    std::string text = std::move(pending.back());
    pending.pop_back();
    const std::size_t open = text.find('{');
    const std::size_t close =
        open == std::string::npos ? std::string::npos : text.find('}', open + 1);
    if (close == std::string::npos) {
      results.push_back(std::move(text));
      continue;
    }
    const std::string_view view(text);
    const std::string_view prefix = view.substr(0, open);
    const std::string_view suffix = view.substr(close + 1);
    const std::string_view inner = view.substr(open + 1, close - open - 1);
    std::vector<std::string_view> alternatives;
    std::size_t start = 0;
    while (true) {
      const std::size_t comma = inner.find(',', start);
      if (comma == std::string_view::npos) {
        alternatives.push_back(inner.substr(start));
        break;
      }
      alternatives.push_back(inner.substr(start, comma - start));
      start = comma + 1;
    }
    bool over_budget = false;
    std::vector<std::string> expanded;
    for (std::string_view alt : alternatives) {
      built += prefix.size() + alt.size() + suffix.size();
      if (built > kMaxBraceExpansionBytes) {
        over_budget = true;
        break;
      }
      std::string next;
      next.reserve(prefix.size() + alt.size() + suffix.size());
      next.append(prefix).append(alt).append(suffix);
      expanded.push_back(std::move(next));
    }
    if (over_budget) break;
    for (auto it = expanded.rbegin(); it != expanded.rend(); ++it)
      pending.push_back(std::move(*it));
  }
  if (results.empty()) results.emplace_back(pattern);
  return results;
}

}  // namespace quro::skills
