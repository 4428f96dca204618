// Variable references kept in the values of an MCP server's environment and
// headers, expanded when the server is started. Two forms count:
// "${NAME}" and "${NAME:-default}", where NAME is an ASCII letter or "_"
// followed by letters, digits and "_"; the default (everything after the
// first ":-" up to the "}") stands in for a variable that is unset or
// empty. Any other "$" text, "$$" and "$NAME" included, stays as written.
// Every starter of a catalogue entry (the connection test, the agents'
// session lists, the engine) expands through `expand_env_references`, so a
// secret can stay in the process environment instead of the catalogue.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quroui::runtime {

// The value of a variable, or none when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// This process's own variable `name`, as it is at the call.
std::optional<std::string> process_env_value(const std::string& name);

// Whether `name` can be named in a reference.
bool is_env_reference_name(std::string_view name);

// The reference to `name` in the kept form: "${NAME}", or
// "${NAME:-default}" with a default.
std::string env_reference(std::string_view name, const std::optional<std::string>& fallback);

// "environment variable X is not set", or "environment variables X, Y are
// not set" for more than one name.
std::string unset_env_reason(const std::vector<std::string>& names);

// `text` with its references expanded from `env`. When a reference has no
// value and no default, the error is `unset_env_reason` of every such name
// (each once, in order of appearance); nothing is passed on half-expanded.
std::expected<std::string, std::string> expand_env_references(
    std::string_view text, const EnvLookup& env = process_env_value);

// Every value of `values` (a range of name/value pairs: a map or a list of
// pairs) expanded in place; on an error the values are left as they were.
template <class Pairs>
std::expected<void, std::string> expand_env_reference_values(
    Pairs& values, const EnvLookup& env = process_env_value) {
  std::vector<std::string> expanded;
  for (const auto& [name, value] : values) {
    auto one = expand_env_references(value, env);
    if (!one) return std::unexpected(std::move(one.error()));
    expanded.push_back(std::move(*one));
  }
  std::size_t i = 0;
  for (auto& pair : values) pair.second = std::move(expanded[i++]);
  return {};
}

}  // namespace quroui::runtime
