#include "quro_config/config_file.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <utility>

namespace quro::config {
namespace {

// The TOML tree as a JSON value, so that the record declarations read it
// with their usual error texts. A date or time has no JSON counterpart and
// no key of the document accepts one: it becomes a binary value, which every
// reader refuses.
base::Json config_file_to_json(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table: {
      base::Json out = base::Json::object();
      for (const auto& [key, value] : *node.as_table()) {
        out[std::string(key.str())] = config_file_to_json(value);
      }
      return out;
    }
    case toml::node_type::array: {
      base::Json out = base::Json::array();
      for (const auto& item : *node.as_array()) out.push_back(config_file_to_json(item));
      return out;
    }
    case toml::node_type::string:
      return base::Json(*node.value<std::string>());
    case toml::node_type::integer:
      return base::Json(*node.value<std::int64_t>());
    case toml::node_type::floating_point:
      return base::Json(*node.value<double>());
    case toml::node_type::boolean:
      return base::Json(*node.value<bool>());
    default:
      return base::Json::binary({});
  }
}

bool config_file_is_bare_key(std::string_view key) {
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// Keys whose values are secrets: a wrong value found under one of them is
// described by its kind only.
constexpr std::array<std::string_view, 7> kConfigFileSecretKeys = {"api_key",
                                                                   "env",
                                                                   "headers",
                                                                   "access_key_id",
                                                                   "secret_access_key",
                                                                   "session_token",
                                                                   "service_account_json"};

// Where a reader failure happened: the TOML node at the failure's JSON
// pointer, its dotted key and whether the path crosses a secret key.
struct ConfigFileFailurePlace {
  const toml::node* node = nullptr;
  std::string key;
  bool secret = false;
};

ConfigFileFailurePlace config_file_locate(const toml::node& root, std::string_view pointer) {
  ConfigFileFailurePlace place{&root, {}, false};
  std::size_t at = 0;
  while (at < pointer.size() && pointer[at] == '/') {
    std::size_t end = pointer.find('/', at + 1);
    if (end == std::string_view::npos) end = pointer.size();
    std::string segment;
    for (std::size_t i = at + 1; i < end; ++i) {
      if (pointer[i] == '~' && i + 1 < end) {
        segment.push_back(pointer[i + 1] == '1' ? '/' : '~');
        ++i;
      } else {
        segment.push_back(pointer[i]);
      }
    }
    at = end;
    if (const toml::table* table = place.node->as_table()) {
      const toml::node* next = table->get(segment);
      if (next == nullptr) break;
      if (!place.key.empty()) place.key.push_back('.');
      place.key +=
          config_file_is_bare_key(segment) ? segment : base::dump_compact(base::Json(segment));
      place.secret =
          place.secret || std::find(kConfigFileSecretKeys.begin(), kConfigFileSecretKeys.end(),
                                    segment) != kConfigFileSecretKeys.end();
      place.node = next;
    } else if (const toml::array* array = place.node->as_array()) {
      std::size_t index = 0;
      auto [p, ec] = std::from_chars(segment.data(), segment.data() + segment.size(), index);
      if (ec != std::errc() || p != segment.data() + segment.size() || index >= array->size()) {
        break;
      }
      place.key += fmt::format("[{}]", index);
      place.node = array->get(index);
    } else {
      break;
    }
  }
  return place;
}

// Rewrites the description of the value found in "invalid type: <found>,
// expected …" and "invalid value: <found>, expected …": a date-time is named
// as such, and a text or a secret is named by its kind alone, so that no
// configured value reaches a log line.
std::string config_file_describe_found(std::string detail, const ConfigFileFailurePlace& place) {
  const toml::node& node = *place.node;
  const bool datetime = node.is_date() || node.is_time() || node.is_date_time();
  if (!datetime && !node.is_string() && !place.secret) return detail;
  const std::string found = base::describe_unexpected(config_file_to_json(node));
  // "integer `5`" and "string \"x\"" keep their first word; "map" and
  // "sequence" have nothing more.
  std::string kind = datetime ? "datetime" : found.substr(0, found.find_first_of("`\""));
  while (!kind.empty() && kind.back() == ' ') kind.pop_back();
  for (std::string_view lead : {"invalid type: ", "invalid value: "}) {
    if (detail.starts_with(std::string(lead) + found)) {
      return std::string(lead) + kind + detail.substr(lead.size() + found.size());
    }
  }
  return detail;
}

// toml++ reports out-of-range numbers in its own words (quoting the digits);
// the configuration reports them as "integer number overflowed" and
// "floating-point number overflowed".
std::string config_file_syntax_detail(std::string_view description) {
  if (description.find("is not representable in 64 bits") != std::string_view::npos) {
    return "integer number overflowed";
  }
  if (description.starts_with("Error while parsing floating-point") &&
      description.find("could not be interpreted as a value") != std::string_view::npos) {
    return "floating-point number overflowed";
  }
  return std::string(description);
}

}  // namespace

std::string default_provider() { return "anthropic"; }
std::uint32_t default_max_tokens() { return 8192; }
std::vector<std::string> default_allow_list() { return {"Read", "Grep", "Glob"}; }
std::string default_session_dir() { return ".qurors/sessions"; }
std::uint64_t default_max_sessions() { return 20; }
std::string default_plan_directory() { return ".qurors/plans"; }
std::uint64_t default_context_window() { return 200000; }
std::vector<std::string> default_compactable_tools() {
  return {"Read", "ExecCommand", "Grep", "Glob", "Write", "Edit"};
}
std::string default_auth_url() { return "https://auth.qurors.dev/oauth/authorize"; }
std::string default_token_url() { return "https://auth.qurors.dev/oauth/token"; }
std::string default_client_id() { return "qurors"; }

std::uint64_t autocompact_threshold(const CompactConfig& compact) {
  const std::uint64_t window = compact.context_window;
  if (compact.autocompact_threshold_pct) {
    // window × pct ÷ 100 without the intermediate product, which could wrap
    // for windows near the top of the range (those saturate instead).
    const std::uint64_t pct = *compact.autocompact_threshold_pct;
    const std::uint64_t hundreds = window / 100;
    if (pct != 0 && hundreds > (std::numeric_limits<std::uint64_t>::max() - 255) / pct) {
      return std::numeric_limits<std::uint64_t>::max();
    }
    return hundreds * pct + (window % 100) * pct / 100;
  }
  auto minus = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; };
  return minus(minus(window, compact.output_reserve), compact.autocompact_buffer);
}

std::string ConfigFileError::message() const {
  if (key.empty()) {
    if (line == 0) return detail;
    return fmt::format("TOML parse error at line {}, column {}: {}", line, column, detail);
  }
  if (line == 0) return fmt::format("{} for key `{}`", detail, key);
  return fmt::format("{} for key `{}` at line {}, column {}", detail, key, line, column);
}

std::expected<ConfigFile, ConfigFileError> parse_config_file(std::string_view text) {
  toml::table document;
  try {
    document = toml::parse(text);
  } catch (const toml::parse_error& error) {
    const auto& begin = error.source().begin;
    return std::unexpected(ConfigFileError{
        config_file_syntax_detail(error.description()), {}, begin.line, begin.column});
  }
  auto read = base::read_value<ConfigFile>(config_file_to_json(document));
  if (read) return std::move(*read);

  const ConfigFileFailurePlace place = config_file_locate(document, read.error().path);
  const auto& begin = place.node->source().begin;
  std::string detail = config_file_describe_found(std::move(read.error().message), place);
  // A failure of the document as a whole names no key; its position is the
  // top of the text.
  if (place.key.empty()) return std::unexpected(ConfigFileError{std::move(detail), {}, 0, 0});
  return std::unexpected(ConfigFileError{std::move(detail), place.key, begin.line, begin.column});
}

LoggingError LoggingError::create_dir(std::string path, std::error_code source) {
  return LoggingError(Kind::CreateDir, std::move(path), {}, source);
}

LoggingError LoggingError::appender_init(std::string reason) {
  return LoggingError(Kind::AppenderInit, std::move(reason), {}, {});
}

LoggingError LoggingError::invalid_filter(std::string filter, std::string reason) {
  return LoggingError(Kind::InvalidFilter, std::move(filter), std::move(reason), {});
}

std::optional<std::error_code> LoggingError::source() const {
  if (kind_ == Kind::CreateDir) return source_;
  return std::nullopt;
}

std::string LoggingError::message() const {
  switch (kind_) {
    case Kind::CreateDir:
      return fmt::format("failed to create log directory '{}': {}", first_, source_.message());
    case Kind::AppenderInit:
      return fmt::format("failed to build log file appender: {}", first_);
    case Kind::InvalidFilter:
      break;
  }
  return fmt::format("invalid log level filter '{}': {}", first_, second_);
}

}  // namespace quro::config
