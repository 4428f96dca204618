// Where the Bedrock provider's AWS credentials come from: keys written in
// the engine configuration, a named AWS profile, or the default chain.
//
//   AwsCredentials source = credentials_from_config(config.bedrock.value_or({}));
//   auto keys = co_await credentials_for_request(source);   // on every request
//   if (!keys) ... keys.error().display() ...
//
// The default chain is ours and covers what works without a network:
//   1. the environment: AWS_ACCESS_KEY_ID with AWS_SECRET_ACCESS_KEY, and
//      AWS_SECURITY_TOKEN or AWS_SESSION_TOKEN (an empty value counts as
//      unset; a key id without a secret is an error);
//   2. the profile AWS_PROFILE names ("default" when unset): its
//      aws_access_key_id / aws_secret_access_key / aws_session_token in the
//      shared credentials file (AWS_SHARED_CREDENTIALS_FILE or
//      ~/.aws/credentials, sections named after the profile), then in the
//      config file (AWS_CONFIG_FILE or ~/.aws/config, sections
//      "[profile name]" and "[default]").
// A named profile (the Profile source) skips the environment's keys. SSO,
// web identity, assumed roles, credential processes and instance metadata
// are not consulted: such a profile counts as holding no keys. The files
// are read as botocore reads them (INI, "=" or ":", "#"/";" comment lines,
// indented continuation lines, lower-cased keys); a file that does not
// parse, or is not UTF-8, is a credential error. Files are read anew for
// every request, on the blocking pool.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/task.h"
#include "quro_config/config_file.h"
#include "quro_providers/provider.h"

namespace quro::providers::bedrock {

// The provider's credential source, fixed when it is built.
struct AwsCredentials {
  struct StaticKeys {
    std::string access_key_id;
    std::string secret_access_key;
    std::optional<std::string> session_token;
    friend bool operator==(const StaticKeys&, const StaticKeys&) = default;
  };
  struct Profile {
    std::string name;
    friend bool operator==(const Profile&, const Profile&) = default;
  };
  struct DefaultChain {
    friend bool operator==(const DefaultChain&, const DefaultChain&) = default;
  };
  std::variant<StaticKeys, Profile, DefaultChain> source;
  friend bool operator==(const AwsCredentials&, const AwsCredentials&) = default;
};

// Credentials for one request, handed to the signer.
struct ResolvedAwsCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
  std::optional<std::chrono::system_clock::time_point> expiry;
  // "qurors" for configured keys, "qurors-sdk" for the chain's.
  std::string provider_name;
};

// Both keys present: StaticKeys (with the session token, if any); else a
// profile: Profile; else DefaultChain. Presence decides, not content.
AwsCredentials credentials_from_config(const config::BedrockConfig& config);

// The environment the chain reads: variables and the home directory.
struct AwsEnvironment {
  std::map<std::string, std::string> vars;
  // The variable, when set.
  std::optional<std::string> get(const std::string& name) const;
  // This process's variables the chain reads (and HOME, or the password
  // database's home directory when HOME is unset).
  static AwsEnvironment from_process();
};

// One INI file as botocore's parser reads it: sections in file order, each
// with its keys (lower-cased) and values.
struct IniSection {
  std::string name;
  std::map<std::string, std::string> values;
};
using IniFile = std::vector<IniSection>;

// Fails with a description (line number, what is wrong) naming no value.
std::expected<IniFile, std::string> parse_aws_ini(std::string_view text);

// The chain, synchronously (reads files). `profile` set: that profile
// only, the environment's keys skipped.
std::expected<ResolvedAwsCredentials, ProviderError> resolve_aws_credentials(
    const std::optional<std::string>& profile, const AwsEnvironment& env);

// The chain on the blocking pool, with this process's environment.
base::Task<std::expected<ResolvedAwsCredentials, ProviderError>> credentials_from_sdk(
    std::optional<std::string> profile);

// What one request signs with: static keys as they are (no expiry, provider
// name "qurors"), a profile or the default chain through
// credentials_from_sdk.
base::Task<std::expected<ResolvedAwsCredentials, ProviderError>> credentials_for_request(
    AwsCredentials source);

}  // namespace quro::providers::bedrock

namespace quro::providers {
using bedrock::AwsCredentials;
using bedrock::credentials_from_config;
}  // namespace quro::providers
