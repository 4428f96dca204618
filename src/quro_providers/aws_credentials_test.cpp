#include "quro_providers/aws_credentials.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/async_test_support.h"
#include "base/json.h"
#include "providers/bedrock_test_support.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quro::providers::bedrock {
namespace {

using namespace std::chrono_literals;
namespace testkit = quroui::testkit;

TEST(AwsCredentialsFromConfig, PresenceOfBothKeysDecides) {
  using Static = AwsCredentials::StaticKeys;
  using Profile = AwsCredentials::Profile;
  using Chain = AwsCredentials::DefaultChain;
  struct Case {
    const char* name;
    config::BedrockConfig table;
    AwsCredentials expected;
  };
  const std::vector<Case> cases = {
      {"both keys and a profile: the keys",
       {"eu-west-1", "AK", "SK", std::nullopt, "work"},
       {Static{"AK", "SK", std::nullopt}}},
      {"session token kept with both keys",
       {std::nullopt, "AK", "SK", "TOK", std::nullopt},
       {Static{"AK", "SK", "TOK"}}},
      {"empty keys are still keys",
       {std::nullopt, "", "", std::nullopt, "work"},
       {Static{"", "", std::nullopt}}},
      {"key id without secret, with a profile",
       {std::nullopt, "AK", std::nullopt, "TOK", "work"},
       {Profile{"work"}}},
      {"secret without key id",
       {std::nullopt, std::nullopt, "SK", std::nullopt, std::nullopt},
       {Chain{}}},
      {"only a session token",
       {std::nullopt, std::nullopt, std::nullopt, "TOK", std::nullopt},
       {Chain{}}},
      {"nothing", {}, {Chain{}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(credentials_from_config(c.table), c.expected) << c.name;
  }
}

TEST(AwsCredentialsForRequest, StaticKeysAreUsedAsTheyAre) {
  base::async_test::BackgroundLoop loop;
  auto keys = loop.run(credentials_for_request({AwsCredentials::StaticKeys{"AK", "SK", "TOK"}}));
  ASSERT_TRUE(keys) << keys.error().display();
  EXPECT_EQ(keys->access_key_id, "AK");
  EXPECT_EQ(keys->secret_access_key, "SK");
  EXPECT_EQ(keys->session_token, "TOK");
  EXPECT_FALSE(keys->expiry);
  EXPECT_EQ(keys->provider_name, "qurors");
}

// The process's own environment, read on the blocking pool: a credentials
// file named by AWS_SHARED_CREDENTIALS_FILE, and its absence.
TEST(AwsCredentialsForRequest, ProfilesResolveOnTheBlockingPoolFromTheProcessEnvironment) {
  testkit::TempDir dir("aws_credentials_env");
  const auto file = dir.path() / "creds";
  std::ofstream(file) << "[work]\naws_access_key_id = AKWORK\naws_secret_access_key = SKWORK\n";
  testkit::ScopedEnv home("HOME", dir.path().string());
  testkit::ScopedEnv creds("AWS_SHARED_CREDENTIALS_FILE", file.string());
  testkit::ScopedEnv config("AWS_CONFIG_FILE", (dir.path() / "none").string());
  testkit::ScopedEnv key("AWS_ACCESS_KEY_ID", "AKENV");
  testkit::ScopedEnv secret("AWS_SECRET_ACCESS_KEY", "SKENV");
  testkit::ScopedEnv token("AWS_SESSION_TOKEN", std::nullopt);
  testkit::ScopedEnv security("AWS_SECURITY_TOKEN", std::nullopt);
  testkit::ScopedEnv profile("AWS_PROFILE", std::nullopt);
  base::async_test::BackgroundLoop loop;

  auto named = loop.run(credentials_for_request({AwsCredentials::Profile{"work"}}));
  ASSERT_TRUE(named) << named.error().display();
  EXPECT_EQ(named->access_key_id, "AKWORK");
  EXPECT_EQ(named->provider_name, "qurors-sdk");

  auto chain = loop.run(credentials_for_request({AwsCredentials::DefaultChain{}}));
  ASSERT_TRUE(chain) << chain.error().display();
  EXPECT_EQ(chain->access_key_id, "AKENV");

  testkit::ScopedEnv no_key("AWS_ACCESS_KEY_ID", std::nullopt);
  auto nothing = loop.run(credentials_for_request({AwsCredentials::DefaultChain{}}));
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().display(),
            "Connection error: No AWS credentials found. Set "
            "AWS_ACCESS_KEY_ID/AWS_SECRET_ACCESS_KEY, AWS_PROFILE, or configure credentials in "
            "~/.aws/credentials");
}

TEST(AwsIni, ReadsAsPythonsConfigParserDoes) {
  struct Case {
    const char* name;
    std::string text;
    std::map<std::string, std::map<std::string, std::string>> expected;
  };
  const std::vector<Case> cases = {
      {"delimiters, blanks, key case",
       "[a]\nKey One = v 1 \nk2:x=y\nk3 =  \n",
       {{"a", {{"key one", "v 1"}, {"k2", "x=y"}, {"k3", ""}}}}},
      {"continuation lines, a blank line inside, a comment skipped",
       "[a]\nk = first\n  second\n\n  third\n  # not a line\n  fourth\n\nother = 1\n",
       {{"a", {{"k", "first\nsecond\n\nthird\nfourth"}, {"other", "1"}}}}},
      {"DEFAULT values reach every section, which may override them",
       "[DEFAULT]\nk = base\nz = 1\n[a]\n[b]\nk = own\n",
       {{"a", {{"k", "base"}, {"z", "1"}}}, {"b", {{"k", "own"}, {"z", "1"}}}}},
      {"header up to the last bracket, CR and CRLF line ends",
       "[a]b] trailing\r\nk=1\r[c]\nk=2",
       {{"a]b", {{"k", "1"}}}, {"c", {{"k", "2"}}}}},
      {"a deeper-indented key line continues the value above it",
       "[a]\nk = 1\n  k3 = 2\n",
       {{"a", {{"k", "1\nk3 = 2"}}}}},
      {"indented keys at one level are keys, not continuations",
       "[a]\n  k1 = 1\n  k2 = 2\n",
       {{"a", {{"k1", "1"}, {"k2", "2"}}}}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_aws_ini(c.text);
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error();
    std::map<std::string, std::map<std::string, std::string>> got;
    for (const auto& section : *parsed) got[section.name] = section.values;
    EXPECT_EQ(got, c.expected) << c.name;
  }

  const std::vector<std::pair<std::string, std::string>> refused = {
      {"k = v\n[a]\n", "line 1: no section header before it"},
      {"[a]\nk = 1\n[a]\n", "line 3: section given twice"},
      {"[a]\nk = 1\nK = 2\n", "line 3: key given twice in its section"},
      {"[a]\njust words\nk = 1\n", "line 2: not a key and value"},
      {"[a]\n= value\n", "line 2: not a key and value"},
      {"[]\n", "line 1: no section header before it"},
      {"[a]\nk = \xff\n", "not valid UTF-8"},
  };
  for (const auto& [text, error] : refused) {
    auto parsed = parse_aws_ini(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), error) << text;
  }
}

// One home directory with AWS files, an environment and perhaps a
// configured profile; our chain and botocore's must find the same keys, or
// both find none, or both fail.
struct AwsChainCase {
  const char* name;
  std::map<std::string, std::string> files;  // relative to HOME
  std::map<std::string, std::string> env;
  std::optional<std::string> profile;
  // What we must find (the access key id), "none" or "error"; botocore is
  // checked to agree.
  std::string expected;
};

TEST(AwsCredentialChain, FindsTheKeysBotocoreFinds) {
  if (auto missing = testkit::bedrock::botocore_missing(); !missing.empty())
    GTEST_SKIP() << missing;
  const std::string work_creds =
      "[work]\naws_access_key_id = AKWORK\naws_secret_access_key = SKWORK\n";
  const std::vector<AwsChainCase> cases = {
      {"environment keys with a session token",
       {},
       {{"AWS_ACCESS_KEY_ID", "AKENV"},
        {"AWS_SECRET_ACCESS_KEY", "SKENV"},
        {"AWS_SESSION_TOKEN", "TOKENV"}},
       std::nullopt,
       "AKENV"},
      {"environment key id without a secret",
       {},
       {{"AWS_ACCESS_KEY_ID", "AKENV"}},
       std::nullopt,
       "error"},
      {"empty environment key id falls through to the file",
       {{".aws/credentials", "[default]\naws_access_key_id=AKDEF\naws_secret_access_key=SKDEF\n"}},
       {{"AWS_ACCESS_KEY_ID", ""}, {"AWS_SECRET_ACCESS_KEY", "SKENV"}},
       std::nullopt,
       "AKDEF"},
      {"default profile: comments, colon, upper-case keys, indentation, CRLF",
       {{".aws/credentials",
         "# mine\r\n; also mine\r\n[default]\r\n  AWS_ACCESS_KEY_ID : AKDEF\r\n"
         "  aws_secret_access_key=SK=DEF\r\n  aws_session_token = TOKDEF\r\n"}},
       {},
       std::nullopt,
       "AKDEF"},
      {"AWS_PROFILE picks a section, environment keys still win",
       {{".aws/credentials", work_creds}},
       {{"AWS_PROFILE", "work"},
        {"AWS_ACCESS_KEY_ID", "AKENV"},
        {"AWS_SECRET_ACCESS_KEY", "SKENV"}},
       std::nullopt,
       "AKENV"},
      {"AWS_PROFILE picks a section",
       {{".aws/credentials", work_creds}},
       {{"AWS_PROFILE", "work"}},
       std::nullopt,
       "AKWORK"},
      {"AWS_PROFILE naming no profile",
       {{".aws/credentials", work_creds}},
       {{"AWS_PROFILE", "missing"},
        {"AWS_ACCESS_KEY_ID", "AKENV"},
        {"AWS_SECRET_ACCESS_KEY", "SKENV"}},
       std::nullopt,
       "error"},
      {"configured profile skips environment keys",
       {{".aws/credentials", work_creds}},
       {{"AWS_ACCESS_KEY_ID", "AKENV"}, {"AWS_SECRET_ACCESS_KEY", "SKENV"}},
       "work",
       "AKWORK"},
      {"configured profile that does not exist",
       {{".aws/credentials", work_creds}},
       {},
       "other",
       "error"},
      {"config file profile sections, quoted names",
       {{".aws/config",
         "[profile   work]\naws_access_key_id=AKCFG\naws_secret_access_key=SKCFG\n"
         "[profile 'my work']\naws_access_key_id=AKQUOTED\naws_secret_access_key=SKQ\n"}},
       {},
       "my work",
       "AKQUOTED"},
      {"config file [default] and [profile default]: the later wins",
       {{".aws/config",
         "[default]\naws_access_key_id=AK1\naws_secret_access_key=S1\n"
         "[profile default]\naws_access_key_id=AK2\naws_secret_access_key=S2\n"}},
       {},
       std::nullopt,
       "AK2"},
      {"credentials file beats config file",
       {{".aws/credentials", work_creds},
        {".aws/config", "[profile work]\naws_access_key_id=AKCFG\naws_secret_access_key=SKCFG\n"}},
       {{"AWS_PROFILE", "work"}},
       std::nullopt,
       "AKWORK"},
      {"credentials file profile without keys defers to config",
       {{".aws/credentials", "[work]\nregion = us-west-2\n"},
        {".aws/config", "[profile work]\naws_access_key_id=AKCFG\naws_secret_access_key=SKCFG\n"}},
       {},
       "work",
       "AKCFG"},
      {"partial keys in the credentials file",
       {{".aws/credentials", "[default]\naws_access_key_id = AKDEF\n"}},
       {},
       std::nullopt,
       "error"},
      {"partial keys in the config file",
       {{".aws/config", "[default]\naws_access_key_id = AKDEF\n"}},
       {},
       std::nullopt,
       "error"},
      {"files named by the environment, with ~",
       {{"elsewhere/c", work_creds},
        {"elsewhere/k", "[profile x]\naws_access_key_id=AKX\naws_secret_access_key=SKX\n"}},
       {{"AWS_SHARED_CREDENTIALS_FILE", "~/elsewhere/c"},
        {"AWS_CONFIG_FILE", "~/elsewhere/k"},
        {"AWS_PROFILE", "x"}},
       std::nullopt,
       "AKX"},
      {"DEFAULT section values inherited by a profile",
       {{".aws/credentials",
         "[DEFAULT]\naws_secret_access_key = SKBASE\n[work]\naws_access_key_id=AKW\n"}},
       {},
       "work",
       "AKW"},
      {"continuation lines inside a key",
       {{".aws/credentials",
         "[default]\naws_access_key_id = AKML\naws_secret_access_key = part1\n  part2\n"}},
       {},
       std::nullopt,
       "AKML"},
      {"an unparseable credentials file fails even with environment keys",
       {{".aws/credentials", "aws_access_key_id = AK\n"}},
       {{"AWS_ACCESS_KEY_ID", "AKENV"}, {"AWS_SECRET_ACCESS_KEY", "SKENV"}},
       std::nullopt,
       "error"},
      {"a section given twice",
       {{".aws/credentials", "[default]\n[default]\n"}},
       {},
       std::nullopt,
       "error"},
      {"a config file that is not UTF-8",
       {{".aws/config", "[default]\nregion = \xff\n"}},
       {},
       std::nullopt,
       "error"},
      {"nothing anywhere", {}, {}, std::nullopt, "none"},
      {"a profile with a role only has no keys",
       {{".aws/config", "[default]\nregion = us-east-1\n"}},
       {},
       std::nullopt,
       "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir home("aws_chain");
    for (const auto& [relative, content] : c.files) {
      const auto path = home.path() / relative;
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << content;
    }
    AwsEnvironment env{c.env};
    env.vars["HOME"] = home.path().string();

    auto ours = resolve_aws_credentials(c.profile, env);
    std::string our_kind;
    if (ours) {
      our_kind = ours->access_key_id;
      EXPECT_EQ(ours->provider_name, "qurors-sdk");
    } else if (ours.error().message().starts_with("No AWS credentials found.")) {
      our_kind = "none";
    } else {
      our_kind = "error";
      EXPECT_TRUE(ours.error().message().starts_with("AWS credential error: "))
          << ours.error().display();
    }
    EXPECT_EQ(our_kind, c.expected) << (ours ? "" : ours.error().display());

    std::vector<std::string> argv = {"/usr/bin/env", "-i", "AWS_EC2_METADATA_DISABLED=true"};
    for (const auto& [name, value] : env.vars) argv.push_back(name + "=" + value);
    argv.push_back(testkit::bedrock::kSystemPython);
    argv.push_back(testkit::bedrock::bedrock_script("bedrock_credentials_reference.py"));
    if (c.profile) argv.push_back(*c.profile);
    auto reference = testkit::run_process(argv, 60s);
    ASSERT_EQ(reference.status, 0) << reference.err;
    const base::Json theirs = base::Json::parse(reference.out);
    if (theirs.contains("error")) {
      EXPECT_EQ(our_kind, "error") << "botocore: " << theirs.dump();
    } else if (theirs.contains("none")) {
      EXPECT_EQ(our_kind, "none") << "botocore found nothing";
    } else {
      ASSERT_TRUE(ours) << ours.error().display() << " / botocore: " << theirs.dump();
      EXPECT_EQ(ours->access_key_id, theirs["access_key"].get<std::string>());
      EXPECT_EQ(ours->secret_access_key, theirs["secret_key"].get<std::string>());
      EXPECT_EQ(ours->session_token.value_or("<none>"),
                theirs["token"].is_string() ? theirs["token"].get<std::string>() : "<none>");
    }
  }
}

}  // namespace
}  // namespace quro::providers::bedrock
