#include "quro_providers/aws_credentials.h"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <system_error>

#include "base/blocking.h"
#include "base/utf8.h"

namespace quro::providers::bedrock {
namespace {

constexpr std::string_view kNoAwsCredentials =
    "No AWS credentials found. Set AWS_ACCESS_KEY_ID/AWS_SECRET_ACCESS_KEY, AWS_PROFILE, or "
    "configure credentials in ~/.aws/credentials";

// The variables the chain reads.
constexpr const char* kAwsChainVars[] = {
    "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY",       "AWS_SESSION_TOKEN", "AWS_SECURITY_TOKEN",
    "AWS_PROFILE",       "AWS_SHARED_CREDENTIALS_FILE", "AWS_CONFIG_FILE",   "HOME"};

bool aws_ini_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view aws_ini_strip(std::string_view text) {
  while (!text.empty() && aws_ini_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && aws_ini_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string aws_ini_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The words of a section name split as a POSIX shell splits them (quotes,
// backslashes); nullopt for an unclosed quote.
std::optional<std::vector<std::string>> aws_shell_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'') {
      const auto end = text.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      word += text.substr(i + 1, end - i - 1);
      in_word = true;
      i = end;
    } else if (c == '"') {
      std::size_t j = i + 1;
      for (; j < text.size() && text[j] != '"'; ++j) {
        if (text[j] == '\\' && j + 1 < text.size() &&
            std::string_view("\\\"$`\n").find(text[j + 1]) != std::string_view::npos) {
          ++j;
        }
        word += text[j];
      }
      if (j >= text.size()) return std::nullopt;
      in_word = true;
      i = j;
    } else if (c == '\\') {
      if (i + 1 >= text.size()) return std::nullopt;
      word += text[++i];
      in_word = true;
    } else if (aws_ini_space(c)) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

using AwsProfileMap = std::map<std::string, std::map<std::string, std::string>>;

// The profiles of the config file: "[profile name]" sections and "[default]"
// (the later of two sections for one profile wins).
AwsProfileMap aws_config_profiles(const IniFile& file) {
  AwsProfileMap profiles;
  for (const auto& section : file) {
    if (section.name.starts_with("profile")) {
      auto words = aws_shell_words(section.name);
      if (words && words->size() == 2) profiles[(*words)[1]] = section.values;
    } else if (section.name == "default") {
      profiles["default"] = section.values;
    }
  }
  return profiles;
}

AwsProfileMap aws_credential_profiles(const IniFile& file) {
  AwsProfileMap profiles;
  for (const auto& section : file) profiles[section.name] = section.values;
  return profiles;
}

ProviderError aws_credential_error(std::string text) {
  return ProviderError::connection("AWS credential error: " + text);
}

// One file of the chain, read whole; a missing file is empty.
std::expected<IniFile, ProviderError> aws_read_ini(const std::string& path) {
  if (path.empty()) return IniFile{};
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return IniFile{};
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in.good() && !in.eof()) {
    return std::unexpected(aws_credential_error("Unable to read config file: " + path));
  }
  auto parsed = parse_aws_ini(text.str());
  if (!parsed) {
    return std::unexpected(aws_credential_error(
        fmt::format("Unable to parse config file: {} ({})", path, parsed.error())));
  }
  return std::move(*parsed);
}

// `~` at the start of a path is the home directory.
std::string aws_expand_home(std::string path, const AwsEnvironment& env) {
  if (path == "~" || path.starts_with("~/")) {
    path = env.get("HOME").value_or("") + path.substr(1);
  }
  return path;
}

std::string aws_file_path(const AwsEnvironment& env, const char* variable,
                          std::string_view default_name) {
  if (auto set = env.get(variable)) return aws_expand_home(*set, env);
  return aws_expand_home("~/.aws/" + std::string(default_name), env);
}

// The keys of one profile in one file, when it names an access key id.
std::optional<std::expected<ResolvedAwsCredentials, ProviderError>> aws_profile_keys(
    const AwsProfileMap& profiles, const std::string& name, std::string_view source) {
  const auto profile = profiles.find(name);
  if (profile == profiles.end()) return std::nullopt;
  const auto& values = profile->second;
  const auto key_id = values.find("aws_access_key_id");
  if (key_id == values.end()) return std::nullopt;
  const auto secret = values.find("aws_secret_access_key");
  if (secret == values.end()) {
    return std::unexpected(aws_credential_error(
        fmt::format("Partial credentials found in {}, missing: aws_secret_access_key", source)));
  }
  ResolvedAwsCredentials out{key_id->second, secret->second, std::nullopt, std::nullopt,
                             "qurors-sdk"};
  for (const char* token_key : {"aws_security_token", "aws_session_token"}) {
    if (auto token = values.find(token_key); token != values.end()) {
      out.session_token = token->second;
      break;
    }
  }
  return out;
}

}  // namespace

AwsCredentials credentials_from_config(const config::BedrockConfig& config) {
  if (config.access_key_id && config.secret_access_key) {
    return {AwsCredentials::StaticKeys{*config.access_key_id, *config.secret_access_key,
                                       config.session_token}};
  }
  if (config.profile) return {AwsCredentials::Profile{*config.profile}};
  return {AwsCredentials::DefaultChain{}};
}

std::optional<std::string> AwsEnvironment::get(const std::string& name) const {
  const auto found = vars.find(name);
  if (found == vars.end()) return std::nullopt;
  return found->second;
}

AwsEnvironment AwsEnvironment::from_process() {
  AwsEnvironment env;
  for (const char* name : kAwsChainVars) {
    if (const char* value = std::getenv(name)) env.vars[name] = value;
  }
  if (!env.vars.contains("HOME")) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir) {
      env.vars["HOME"] = found->pw_dir;
    }
  }
  return env;
}

std::expected<IniFile, std::string> parse_aws_ini(std::string_view text) {
  if (!base::is_valid_utf8(text)) return std::unexpected("not valid UTF-8");
  // Line breaks as a text-mode reader sees them: "\r\n", "\r" and "\n".
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      lines.push_back(text.substr(start, i - start));
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));

  // Values are kept as lists of lines until the end, then joined.
  struct Section {
    std::string name;
    std::vector<std::pair<std::string, std::vector<std::string>>> values;
  };
  std::vector<Section> sections;
  Section defaults;  // "[DEFAULT]": values every section inherits
  Section* current = nullptr;
  std::vector<std::string>* option = nullptr;
  std::set<std::string> seen_sections;
  std::set<std::pair<std::string, std::string>> seen_options;
  std::size_t indent_level = 0;
  std::optional<std::string> error;

  for (std::size_t number = 1; number <= lines.size(); ++number) {
    const std::string_view line = lines[number - 1];
    const std::string_view value = aws_ini_strip(line);
    const bool comment = value.starts_with('#') || value.starts_with(';');
    if (value.empty() || comment) {
      // A blank line inside a value belongs to it; a comment line does not.
      if (!comment && option != nullptr) option->emplace_back();
      continue;
    }
    std::size_t indent = 0;
    while (indent < line.size() && aws_ini_space(line[indent])) ++indent;
    if (current != nullptr && option != nullptr && indent > indent_level) {
      option->emplace_back(value);
      continue;
    }
    indent_level = indent;
    const auto close = value.rfind(']');
    if (value.front() == '[' && close != std::string_view::npos && close >= 2) {
      std::string name(value.substr(1, close - 1));
      option = nullptr;
      if (name == "DEFAULT") {
        current = &defaults;
        continue;
      }
      if (!seen_sections.insert(name).second) {
        return std::unexpected(fmt::format("line {}: section given twice", number));
      }
      sections.push_back(Section{std::move(name), {}});
      current = &sections.back();
      continue;
    }
    if (current == nullptr) {
      return std::unexpected(fmt::format("line {}: no section header before it", number));
    }
    const auto delimiter = value.find_first_of("=:");
    const std::string key = delimiter == std::string_view::npos
                                ? std::string()
                                : aws_ini_lower(aws_ini_strip(value.substr(0, delimiter)));
    if (key.empty()) {
      // Reading goes on, as botocore's parser does, but the file fails.
      if (!error) error = fmt::format("line {}: not a key and value", number);
      option = nullptr;
      continue;
    }
    if (!seen_options.insert({current->name, key}).second) {
      return std::unexpected(fmt::format("line {}: key given twice in its section", number));
    }
    current->values.emplace_back(
        key, std::vector<std::string>{std::string(aws_ini_strip(value.substr(delimiter + 1)))});
    option = &current->values.back().second;
  }
  if (error) return std::unexpected(*error);

  const auto join = [](const std::vector<std::string>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) out += '\n';
      out += parts[i];
    }
    while (!out.empty() && aws_ini_space(out.back())) out.pop_back();
    return out;
  };
  IniFile out;
  for (const auto& section : sections) {
    IniSection done{section.name, {}};
    for (const auto& [key, parts] : defaults.values) done.values[key] = join(parts);
    for (const auto& [key, parts] : section.values) done.values[key] = join(parts);
    out.push_back(std::move(done));
  }
  return out;
}

std::expected<ResolvedAwsCredentials, ProviderError> resolve_aws_credentials(
    const std::optional<std::string>& profile, const AwsEnvironment& env) {
  const std::string credentials_path =
      aws_file_path(env, "AWS_SHARED_CREDENTIALS_FILE", "credentials");
  const std::string config_path = aws_file_path(env, "AWS_CONFIG_FILE", "config");
  auto credentials_file = aws_read_ini(credentials_path);
  if (!credentials_file) return std::unexpected(credentials_file.error());
  auto config_file = aws_read_ini(config_path);
  if (!config_file) return std::unexpected(config_file.error());
  const AwsProfileMap credential_profiles = aws_credential_profiles(*credentials_file);
  const AwsProfileMap config_profiles = aws_config_profiles(*config_file);

  // A profile that is asked for by name must exist in one of the files.
  const std::optional<std::string> named = profile ? profile : env.get("AWS_PROFILE");
  if (named && !credential_profiles.contains(*named) && !config_profiles.contains(*named)) {
    return std::unexpected(
        aws_credential_error(fmt::format("The config profile ({}) could not be found", *named)));
  }

  // The environment's keys, unless a profile was chosen in the configuration.
  if (!profile) {
    const std::string key_id = env.get("AWS_ACCESS_KEY_ID").value_or("");
    if (!key_id.empty()) {
      const std::string secret = env.get("AWS_SECRET_ACCESS_KEY").value_or("");
      if (secret.empty()) {
        return std::unexpected(aws_credential_error(
            "Partial credentials found in env, missing: AWS_SECRET_ACCESS_KEY"));
      }
      ResolvedAwsCredentials out{key_id, secret, std::nullopt, std::nullopt, "qurors-sdk"};
      for (const char* token_var : {"AWS_SECURITY_TOKEN", "AWS_SESSION_TOKEN"}) {
        if (auto token = env.get(token_var); token && !token->empty()) {
          out.session_token = *token;
          break;
        }
      }
      return out;
    }
  }

  const std::string name = named.value_or("default");
  if (auto found = aws_profile_keys(credential_profiles, name, "shared-credentials-file")) {
    return *found;
  }
  if (auto found = aws_profile_keys(config_profiles, name, "config-file")) return *found;
  return std::unexpected(ProviderError::connection(std::string(kNoAwsCredentials)));
}

base::Task<std::expected<ResolvedAwsCredentials, ProviderError>> credentials_from_sdk(
    std::optional<std::string> profile) {
  // Named: GCC 12 destroys a temporary inside co_await twice.
  auto resolve = [profile = std::move(profile)] {
    return resolve_aws_credentials(profile, AwsEnvironment::from_process());
  };
  auto resolved = co_await base::run_blocking_for(std::move(resolve));
  co_return resolved;
}

base::Task<std::expected<ResolvedAwsCredentials, ProviderError>> credentials_for_request(
    AwsCredentials source) {
  if (auto* keys = std::get_if<AwsCredentials::StaticKeys>(&source.source)) {
    co_return ResolvedAwsCredentials{keys->access_key_id, keys->secret_access_key,
                                     keys->session_token, std::nullopt, "qurors"};
  }
  std::optional<std::string> profile;
  if (auto* named = std::get_if<AwsCredentials::Profile>(&source.source)) profile = named->name;
  co_return co_await credentials_from_sdk(std::move(profile));
}

}  // namespace quro::providers::bedrock
