#include "quro_config/config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/testing.h"
#include "quro_config/auth.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quro::config {
namespace {

using quroui::testkit::ScopedEnv;
using quroui::testkit::TempDir;
using Strings = std::vector<std::string>;
using Opt = std::optional<std::string>;

constexpr const char* kNoKey =
    "No API key found. Provide via --api-key, config file, environment variable (API_KEY, "
    "ANTHROPIC_API_KEY, or OPENAI_API_KEY), or run 'qurors --login'.";

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A private home (no XDG_CONFIG_HOME), a project directory and no API key in
// the environment.
class ConfigResolveTest : public ::testing::Test {
 protected:
  TempDir home_{"quro-config-home"};
  TempDir project_{"quro-config-project"};
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv xdg_{"XDG_CONFIG_HOME", std::nullopt};
  ScopedEnv api_key_{"API_KEY", std::nullopt};
  ScopedEnv openai_key_{"OPENAI_API_KEY", std::nullopt};
  ScopedEnv anthropic_key_{"ANTHROPIC_API_KEY", std::nullopt};

  std::filesystem::path config_dir() const { return home_.path() / ".config" / "qurors"; }
  std::filesystem::path project_file() const { return project_.path() / ".qurors.toml"; }
  void write_global(std::string_view text) { write_file(config_dir() / "config.toml", text); }
  void write_project(std::string_view text) { write_file(project_file(), text); }

  CliArgs args() const {
    CliArgs a;
    a.project_dir = project_.path();
    return a;
  }
  Config resolve_ok(const CliArgs& a) {
    auto config = Config::resolve(a);
    EXPECT_TRUE(config.has_value()) << config.error().message();
    return config ? *config : Config{};
  }
  std::string resolve_error(const CliArgs& a) {
    auto config = Config::resolve(a);
    EXPECT_FALSE(config.has_value());
    return config ? std::string() : config.error().message();
  }
};

TEST_F(ConfigResolveTest, ConfigDirectoryFollowsXdgThenHome) {
  const auto home_dir = config_dir();
  struct Case {
    Opt xdg;
    std::filesystem::path want;
  };
  for (const Case& t : std::vector<Case>{
           {std::nullopt, home_dir},
           {"/srv/cfg", "/srv/cfg/qurors"},
           {"relative/cfg", home_dir},  // only an absolute path counts
           {"", home_dir},
       }) {
    ScopedEnv xdg("XDG_CONFIG_HOME", t.xdg);
    EXPECT_EQ(app_config_dir(), t.want) << t.xdg.value_or("(unset)");
    EXPECT_EQ(global_config_path(), t.want / "config.toml");
    EXPECT_EQ(OAuthManager(AuthConfig{}).credentials_path(), t.want / "auth.json");
  }
}

TEST_F(ConfigResolveTest, NoKeyAnywhereFails) { EXPECT_EQ(resolve_error(args()), kNoKey); }

TEST_F(ConfigResolveTest, AnthropicKeyFromEnvironmentGivesTheDefaults) {
  ScopedEnv key("ANTHROPIC_API_KEY", "ak");
  const Config c = resolve_ok(args());
  EXPECT_EQ(c.provider, "anthropic");
  EXPECT_EQ(c.provider_type, ProviderType::Anthropic);
  EXPECT_EQ(c.api_key, "ak");
  EXPECT_EQ(c.model, "claude-sonnet-4-20250514");
  EXPECT_EQ(c.base_url, "https://api.anthropic.com");
  EXPECT_EQ(c.max_tokens, 8192u);
  EXPECT_FALSE(c.max_turns);
  EXPECT_FALSE(c.system_prompt);
  EXPECT_FALSE(c.thinking);
  EXPECT_TRUE(c.prompt_caching);
  EXPECT_EQ(c.tools, ToolsConfig{});
  EXPECT_EQ(c.compact, CompactConfig{});
  EXPECT_EQ(c.shell, ShellConfig{});
  EXPECT_FALSE(c.bedrock);
  EXPECT_TRUE(c.mcp.servers.empty());
}

TEST_F(ConfigResolveTest, ApiKeyOrder) {
  struct Case {
    const char* name;
    const char* provider;
    Opt cli, file, api_key, openai, anthropic;
    bool credentials;
    Opt want;  // nullopt: the "No API key found" error
  };
  const Opt no;
  for (const Case& t : std::vector<Case>{
           {"caller wins", "anthropic", "cli", "file", "api", no, "an", false, "cli"},
           {"file beats environment", "openai", no, "file", "api", "op", no, false, "file"},
           {"API_KEY first", "anthropic", no, no, "api", "op", "an", false, "api"},
           {"API_KEY first for openai", "openai", no, no, "api", "op", "an", false, "api"},
           {"OPENAI_API_KEY for openai", "openai", no, no, no, "op", "an", false, "op"},
           {"ANTHROPIC_API_KEY for anthropic", "anthropic", no, no, no, "op", "an", false, "an"},
           {"no OPENAI_API_KEY for anthropic", "anthropic", no, no, no, "op", no, false, no},
           {"no ANTHROPIC_API_KEY for openai", "openai", no, no, no, no, "an", false, no},
           {"bedrock needs none", "bedrock", no, no, no, no, "an", false, ""},
           {"vertex needs none", "vertex", no, no, no, "op", no, false, ""},
           {"bedrock still takes API_KEY", "bedrock", no, no, "api", no, no, false, "api"},
           {"set but empty counts", "openai", no, no, "", "op", no, false, ""},
           {"stored login", "openai", no, no, no, no, no, true, ""},
           {"stored login after the environment", "anthropic", no, no, no, no, "an", true, "an"},
       }) {
    SCOPED_TRACE(t.name);
    ScopedEnv api("API_KEY", t.api_key), op("OPENAI_API_KEY", t.openai),
        an("ANTHROPIC_API_KEY", t.anthropic);
    std::string doc = std::string("[default]\nprovider = \"") + t.provider + "\"\n";
    if (t.file)
      doc += std::string("[providers.") + t.provider + "]\napi_key = \"" + *t.file + "\"\n";
    write_global(doc);
    std::filesystem::remove(config_dir() / "auth.json");
    if (t.credentials) write_file(config_dir() / "auth.json", "{}");
    CliArgs a = args();
    a.api_key = t.cli;
    auto c = Config::resolve(a);
    if (t.want) {
      ASSERT_TRUE(c.has_value()) << c.error().message();
      EXPECT_EQ(c->api_key, *t.want);
    } else {
      ASSERT_FALSE(c.has_value());
      EXPECT_EQ(c.error().message(), kNoKey);
    }
  }
}

TEST_F(ConfigResolveTest, PerTypeDefaultsAndCompatBases) {
  ScopedEnv key("API_KEY", "k");
  ProviderCompat claude;
  claude.ensure_alternation = true;
  claude.merge_same_role = true;
  claude.auto_tool_id = true;
  claude.supports_thinking = true;
  claude.supports_effort = false;
  ProviderCompat bedrock = claude;
  bedrock.sanitize_schema = true;
  struct Case {
    const char* provider;
    ProviderType type;
    const char* base_url;
    const char* model;
    bool caching;
    ProviderCompat compat;
  };
  for (const Case& t : std::vector<Case>{
           {"anthropic", ProviderType::Anthropic, "https://api.anthropic.com",
            "claude-sonnet-4-20250514", true, claude},
           {"openai", ProviderType::OpenAi, "https://api.openai.com", "gpt-4o", false,
            ProviderCompat::openai_defaults()},
           {"bedrock", ProviderType::Bedrock, "", "anthropic.claude-sonnet-4-20250514-v1:0", false,
            bedrock},
           {"vertex", ProviderType::Vertex, "", "claude-sonnet-4@20250514", false, claude},
       }) {
    CliArgs a = args();
    a.provider = t.provider;
    const Config c = resolve_ok(a);
    EXPECT_EQ(c.provider_type, t.type) << t.provider;
    EXPECT_EQ(c.base_url, t.base_url) << t.provider;
    EXPECT_EQ(c.model, t.model) << t.provider;
    EXPECT_EQ(c.prompt_caching, t.caching) << t.provider;
    EXPECT_EQ(c.compat, t.compat) << t.provider;
  }
}

TEST_F(ConfigResolveTest, SectionCompatAndCachingOverlayTheBase) {
  ScopedEnv key("API_KEY", "k");
  write_global(R"(
[providers.anthropic]
prompt_caching = false
[providers.anthropic.compat]
merge_same_role = false
strip_patterns = ["<x>"]
)");
  const Config c = resolve_ok(args());
  EXPECT_FALSE(c.prompt_caching);
  EXPECT_EQ(c.compat.merge_same_role, false);
  EXPECT_EQ(c.compat.strip_patterns, Strings{"<x>"});
  EXPECT_EQ(c.compat.ensure_alternation, true);
  EXPECT_FALSE(c.compat.merge_assistant_messages);  // unset by both stays unset
}

TEST_F(ConfigResolveTest, CallerOverridesWin) {
  ScopedEnv key("API_KEY", "k");
  write_global(R"(
[default]
model = "file-model"
max_tokens = 100
max_turns = 3
system_prompt = "file prompt"
[providers.anthropic]
base_url = "http://file"
)");
  CliArgs a = args();
  Config c = resolve_ok(a);
  EXPECT_EQ(c.model, "file-model");
  EXPECT_EQ(c.base_url, "http://file");
  EXPECT_EQ(c.max_tokens, 100u);
  EXPECT_EQ(c.max_turns, 3u);
  EXPECT_EQ(c.system_prompt, "file prompt");
  EXPECT_FALSE(c.tools.auto_approve);

  a.model = "cli-model";
  a.base_url = "http://cli";
  a.max_tokens = 7;
  a.max_turns = 9;
  a.system_prompt = "cli prompt";
  a.auto_approve = true;
  c = resolve_ok(a);
  EXPECT_EQ(c.model, "cli-model");
  EXPECT_EQ(c.base_url, "http://cli");
  EXPECT_EQ(c.max_tokens, 7u);
  EXPECT_EQ(c.max_turns, 9u);
  EXPECT_EQ(c.system_prompt, "cli prompt");
  EXPECT_TRUE(c.tools.auto_approve);
}

TEST_F(ConfigResolveTest, ProjectValuesEqualToDefaultsLeaveGlobalInForce) {
  ScopedEnv key("API_KEY", "k");
  write_global("[default]\nprovider = \"openai\"\nmax_tokens = 1000\n[shell]\ndefault = \"zsh\"\n");
  write_project(
      "[default]\nprovider = \"anthropic\"\nmax_tokens = 8192\n[shell]\ndefault = \"auto\"\n");
  Config c = resolve_ok(args());
  EXPECT_EQ(c.provider, "openai");
  EXPECT_EQ(c.max_tokens, 1000u);
  EXPECT_EQ(c.shell.default_shell, "zsh");

  write_project("[default]\nprovider = \"vertex\"\nmax_tokens = 50\n[shell]\ndefault = \"sh\"\n");
  c = resolve_ok(args());
  EXPECT_EQ(c.provider, "vertex");
  EXPECT_EQ(c.max_tokens, 50u);
  EXPECT_EQ(c.shell.default_shell, "sh");
}

TEST_F(ConfigResolveTest, ProviderEntriesMergeAcrossFiles) {
  write_global("[providers.openai]\nmodel = \"g-model\"\nbase_url = \"http://g\"\n");
  write_project(
      "[default]\nprovider = \"openai\"\n[providers.openai]\napi_key = \"p-key\"\n"
      "base_url = \"http://p\"\n");
  const Config c = resolve_ok(args());
  EXPECT_EQ(c.model, "g-model");
  EXPECT_EQ(c.api_key, "p-key");
  EXPECT_EQ(c.base_url, "http://p");
}

TEST_F(ConfigResolveTest, BrokenProjectFileIsIgnoredAfterOneWarning) {
  ScopedEnv key("API_KEY", "env-key");
  write_global(
      "[default]\nprovider = \"openai\"\nmodel = \"g\"\n[providers.openai]\n"
      "api_key = \"sk-GLOBAL-SECRET\"\n");
  const Config without_project = resolve_ok(args());
  EXPECT_EQ(without_project.api_key, "sk-GLOBAL-SECRET");

  write_project(
      "[providers.openai]\napi_key = \"sk-PROJECT-SECRET\"\nmodel = [\"sk-PROJECT-SECRET\"]\n");
  base::testing::LogCapture logs;
  const Config with_broken = resolve_ok(args());
  EXPECT_EQ(with_broken, without_project);

  const auto warnings = logs.with_message("failed to parse config file");
  ASSERT_EQ(warnings.size(), 1u) << logs.all_text();
  EXPECT_EQ(warnings[0].level, "warning");
  EXPECT_EQ(warnings[0].target, "quro_config::config");
  EXPECT_EQ(warnings[0].fields.value("path", ""), project_file().string());
  EXPECT_NE(warnings[0].fields.value("error", "").find("providers.openai.model"), std::string::npos)
      << warnings[0].fields.dump();
  EXPECT_EQ(logs.events().size(), 1u) << logs.all_text();
  EXPECT_EQ(logs.all_text().find("SECRET"), std::string::npos) << logs.all_text();
}

TEST_F(ConfigResolveTest, MissingOrUnreadableFilesAreSilent) {
  ScopedEnv key("API_KEY", "k");
  write_global("[default]\nmodel = \"\xff\xfe\"\n");    // not UTF-8: not text
  std::filesystem::create_directories(project_file());  // a directory: not readable as text
  base::testing::LogCapture logs;
  EXPECT_EQ(resolve_ok(args()).model, "claude-sonnet-4-20250514");
  EXPECT_TRUE(logs.events().empty()) << logs.all_text();
}

TEST_F(ConfigResolveTest, ProfileErrors) {
  struct Case {
    const char* doc;
    const char* profile;
    const char* message;
  };
  for (const Case& t : std::vector<Case>{
           {"[profiles.p]\nextends = \"p\"", "p", "Circular profile inheritance detected: p -> p"},
           {"[profiles.a]\nextends = \"b\"\n[profiles.b]\nextends = \"a\"", "a",
            "Circular profile inheritance detected: a -> b -> a"},
           {"[profiles.a]\nextends = \"b\"\n[profiles.b]\nextends = \"c\"\n[profiles.c]\n"
            "extends = \"b\"",
            "a", "Circular profile inheritance detected: a -> b -> c -> b"},
           {"", "fast", "Profile 'fast' not found in config"},
           {"[profiles.a]\nextends = \"ghost\"", "a", "Profile 'ghost' not found in config"},
       }) {
    write_global(t.doc);
    CliArgs a = args();
    a.profile = t.profile;
    a.api_key = "k";
    EXPECT_EQ(resolve_error(a), t.message) << t.doc;
  }
}

TEST(ResolveProfileTest, ChildOverlaysParentAndReplacesCompatWhole) {
  ProviderCompat parent_compat;
  parent_compat.merge_same_role = true;
  ProviderCompat child_compat;
  child_compat.auto_tool_id = false;
  std::map<std::string, ProfileConfig> profiles;
  profiles["base"].provider = "openai";
  profiles["base"].model = "base-model";
  profiles["base"].max_turns = 4;
  profiles["base"].compat = parent_compat;
  profiles["mid"].extends = "base";
  profiles["mid"].model = "mid-model";
  profiles["mid"].mcp_servers = Strings{"a"};
  profiles["top"].extends = "mid";
  profiles["top"].compat = child_compat;
  profiles["top"].shell = "bash";

  std::vector<std::string> visited;
  auto flat = resolve_profile(profiles, "top", visited);
  ASSERT_TRUE(flat.has_value()) << flat.error().message();
  EXPECT_EQ(visited, (Strings{"top", "mid", "base"}));
  EXPECT_EQ(flat->provider, "openai");
  EXPECT_EQ(flat->model, "mid-model");
  EXPECT_EQ(flat->max_turns, 4u);
  EXPECT_EQ(flat->mcp_servers, Strings{"a"});
  EXPECT_EQ(flat->shell, "bash");
  EXPECT_EQ(flat->compat, child_compat);
  EXPECT_FALSE(flat->extends);
}

TEST_F(ConfigResolveTest, ProfileApplication) {
  ScopedEnv key("API_KEY", "env-key");
  write_global(R"(
[default]
model = "default-model"
[providers.anthropic]
model = "section-model"
[profiles.p]
model = "profile-model"
api_key = "profile-key"
base_url = "http://profile"
max_tokens = 77
shell = "bash"
mcp_servers = ["keep"]
[profiles.p.compat]
sanitize_schema = true
[profiles.none]
mcp_servers = []
[mcp.servers.keep]
transport = "stdio"
[mcp.servers.drop]
transport = "sse"
)");
  CliArgs a = args();
  a.profile = "p";
  Config c = resolve_ok(a);
  EXPECT_EQ(c.model, "section-model");  // the selected section beats the profile
  EXPECT_EQ(c.api_key, "profile-key");  // the profile's key beats the environment
  EXPECT_EQ(c.base_url, "http://profile");
  EXPECT_EQ(c.max_tokens, 77u);
  EXPECT_EQ(c.shell.default_shell, "bash");
  EXPECT_EQ(c.compat.sanitize_schema, true);
  EXPECT_EQ(c.compat.ensure_alternation, true);
  ASSERT_EQ(c.mcp.servers.size(), 1u);
  EXPECT_TRUE(c.mcp.servers.contains("keep"));

  a.profile = "none";
  c = resolve_ok(a);
  EXPECT_TRUE(c.mcp.servers.empty());
  EXPECT_EQ(c.api_key, "env-key");
}

TEST_F(ConfigResolveTest, ProfileKeyLandsInTheProfilesProvider) {
  ScopedEnv key("OPENAI_API_KEY", "openai-env");
  write_global("[profiles.p]\nprovider = \"anthropic\"\napi_key = \"profile-key\"\n");
  CliArgs a = args();
  a.profile = "p";
  a.provider = "openai";
  const Config c = resolve_ok(a);
  EXPECT_EQ(c.provider_type, ProviderType::OpenAi);
  EXPECT_EQ(c.api_key, "openai-env");
}

TEST_F(ConfigResolveTest, ProviderAliases) {
  ScopedEnv key("API_KEY", "k");
  struct Case {
    const char* name;
    const char* doc;
    Opt provider;  // caller's choice
    Opt message;   // nullopt: resolves
  };
  for (const Case& t : std::vector<Case>{
           {"unknown name", "", "nope",
            "Unknown provider: 'nope'. Expected a built-in provider (anthropic, openai, bedrock, "
            "vertex) or a custom alias defined in [providers.nope]."},
           {"alias without provider", "[providers.work]\nmodel = \"m\"", "work",
            "Provider alias 'work' requires a 'provider' field in [providers.work] that maps to "
            "a built-in type (anthropic, openai, bedrock, vertex)."},
           {"aliases do not chain",
            "[providers.a]\nprovider = \"openai\"\n[providers.b]\nprovider = \"a\"", "b",
            "Provider alias 'b' maps to 'a', which is not a built-in provider. Use one of: "
            "anthropic, openai, bedrock, vertex."},
           {"spellings are exact", "[providers.w]\nprovider = \"OpenAI\"", "w",
            "Provider alias 'w' maps to 'OpenAI', which is not a built-in provider. Use one of: "
            "anthropic, openai, bedrock, vertex."},
           {"profile names an undefined provider", "[profiles.p]\nprovider = \"ghost\"",
            std::nullopt,
            "Provider alias 'ghost' requires a 'provider' field in [providers.ghost] that maps "
            "to a built-in type (anthropic, openai, bedrock, vertex)."},
       }) {
    write_global(t.doc);
    CliArgs a = args();
    a.provider = t.provider;
    if (!t.provider) a.profile = "p";
    EXPECT_EQ(resolve_error(a), *t.message) << t.name;
  }
}

TEST_F(ConfigResolveTest, AliasSectionsAndBuiltInSections) {
  ScopedEnv key("API_KEY", "k");
  write_global(R"(
[providers.openai]
provider = "anthropic"
model = "builtin-model"
base_url = "http://builtin"
[providers.work]
provider = "openai"
model = "alias-model"
[providers.work.compat]
supports_thinking = true
)");
  CliArgs a = args();
  a.provider = "openai";
  Config c = resolve_ok(a);
  EXPECT_EQ(c.provider_type,
            ProviderType::OpenAi);  // `provider` inside a built-in's section is ignored
  EXPECT_EQ(c.model, "builtin-model");

  a.provider = "work";
  c = resolve_ok(a);
  EXPECT_EQ(c.provider, "work");
  EXPECT_EQ(c.provider_type, ProviderType::OpenAi);
  EXPECT_EQ(c.model, "alias-model");        // the alias's own settings win
  EXPECT_EQ(c.base_url, "http://builtin");  // the rest comes from the built-in's section
  EXPECT_FALSE(c.prompt_caching);
  ProviderCompat want = ProviderCompat::openai_defaults();
  want.supports_thinking = true;
  EXPECT_EQ(c.compat, want);
}

TEST_F(ConfigResolveTest, ErrorTextsCarryNoConfiguredKey) {
  write_global(
      "[providers.work]\napi_key = \"sk-SECRET-9\"\n[providers.w2]\n"
      "provider = \"nope\"\napi_key = \"sk-SECRET-9\"\n");
  for (const char* provider : {"work", "w2", "other"}) {
    CliArgs a = args();
    a.provider = provider;
    a.api_key = "sk-SECRET-9";
    EXPECT_EQ(resolve_error(a).find("SECRET"), std::string::npos) << provider;
  }
}

ConfigFile parse(std::string_view text) {
  auto read = parse_config_file(text);
  EXPECT_TRUE(read.has_value()) << read.error().message();
  return read ? *read : ConfigFile{};
}

TEST(MergeConfigFilesTest, TablesMergeByTheirRules) {
  const ConfigFile global = parse(R"(
[default]
model = "g"
max_turns = 5
[profiles.p]
model = "global-p"
[profiles.g]
model = "only-global"
[tools]
allow_list = ["Bash"]
auto_approve = true
[tools.skills]
deny = ["x"]
allow = ["y"]
[session]
directory = "/g/sessions"
max_sessions = 7
[compact]
context_window = 50000
[plan]
plan_directory = "/g/plans"
[file_cache]
max_entries = 1
[[hooks.pre_tool_use]]
name = "g"
command = "g"
[mcp.servers.a]
transport = "stdio"
command = "global-a"
[mcp.servers.b]
transport = "stdio"
[bedrock]
region = "g-region"
[vertex]
region = "g-region"
[logging]
level = "info"
dir = "/g/logs"
)");
  // A project that sets only defaults changes nothing.
  EXPECT_EQ(merge_config_files(global, ConfigFile{}), global);

  const ConfigFile project = parse(R"(
[default]
system_prompt = "p"
[profiles.p]
max_tokens = 3
[tools.skills]
deny = ["x", "z"]
[session]
enabled = false
max_sessions = 9
[compact]
enabled = false
[plan]
enabled = false
[file_cache]
max_size_bytes = 5
[[hooks.pre_tool_use]]
name = "p"
command = "p"
[[hooks.stop]]
name = "s"
command = "s"
[mcp.servers.a]
transport = "sse"
[vertex]
project_id = "p-proj"
[logging]
level = "trace"
enabled = false
)");
  const ConfigFile m = merge_config_files(global, project);
  EXPECT_EQ(m.default_config.model, "g");
  EXPECT_EQ(m.default_config.max_turns, 5u);
  EXPECT_EQ(m.default_config.system_prompt, "p");
  // A project profile replaces the global one whole.
  EXPECT_FALSE(m.profiles.at("p").model);
  EXPECT_EQ(m.profiles.at("p").max_tokens, 3u);
  EXPECT_EQ(m.profiles.at("g").model, "only-global");
  // The default allow-list with auto-approval off keeps the global tools.
  EXPECT_EQ(m.tools.allow_list, Strings{"Bash"});
  EXPECT_TRUE(m.tools.auto_approve);
  EXPECT_EQ(m.tools.skills.deny, (Strings{"x", "x", "z"}));
  EXPECT_EQ(m.tools.skills.allow, Strings{"y"});
  // Default session directory: global directory, project count, both enabled.
  EXPECT_EQ(m.session.directory, "/g/sessions");
  EXPECT_EQ(m.session.max_sessions, 9u);
  EXPECT_FALSE(m.session.enabled);
  // Compaction or plans switched off in the project: the project's table whole.
  EXPECT_EQ(m.compact, project.compact);
  EXPECT_EQ(m.plan, project.plan);
  EXPECT_EQ(m.file_cache, project.file_cache);
  ASSERT_EQ(m.hooks.pre_tool_use.size(), 2u);
  EXPECT_EQ(m.hooks.pre_tool_use[0].name, "g");
  EXPECT_EQ(m.hooks.pre_tool_use[1].name, "p");
  EXPECT_EQ(m.hooks.stop.size(), 1u);
  EXPECT_EQ(m.mcp.servers.at("a").transport, TransportType::Sse);
  EXPECT_FALSE(m.mcp.servers.at("a").command);
  EXPECT_TRUE(m.mcp.servers.contains("b"));
  EXPECT_EQ(m.bedrock, global.bedrock);
  EXPECT_EQ(m.vertex, project.vertex);  // a project table replaces the global one
  EXPECT_EQ(m.logging.level, "trace");
  EXPECT_EQ(m.logging.enabled, false);
  EXPECT_EQ(m.logging.dir, "/g/logs");
}

TEST(MergeConfigFilesTest, ProjectToolsAndSessionsWinWhenChanged) {
  const ConfigFile global = parse(
      "[tools]\nallow_list = [\"Bash\"]\nauto_approve = true\n[session]\nmax_sessions = 7\n"
      "enabled = false\n");
  struct Case {
    const char* project;
    Strings allow_list;
    bool auto_approve;
  };
  for (const Case& t : std::vector<Case>{
           {"[tools]\nallow_list = []", {}, true},
           {"[tools]\nallow_list = [\"Read\", \"Glob\", \"Grep\"]", {"Read", "Glob", "Grep"}, true},
           {"[tools]\nauto_approve = true", {"Read", "Grep", "Glob"}, true},
       }) {
    const ConfigFile m = merge_config_files(global, parse(t.project));
    EXPECT_EQ(m.tools.allow_list, t.allow_list) << t.project;
    EXPECT_EQ(m.tools.auto_approve, t.auto_approve) << t.project;
  }
  // Saving stays off when either file turns it off.
  ConfigFile m = merge_config_files(global, parse("[session]\nmax_sessions = 9\n"));
  EXPECT_FALSE(m.session.enabled);
  EXPECT_EQ(m.session.max_sessions, 9u);
  m = merge_config_files(global, parse("[session]\ndirectory = \"p\"\nmax_sessions = 20\n"));
  EXPECT_EQ(m.session.directory, "p");
  EXPECT_EQ(m.session.max_sessions, 20u);  // the project's table whole
  EXPECT_TRUE(m.session.enabled);
}

}  // namespace
}  // namespace quro::config
