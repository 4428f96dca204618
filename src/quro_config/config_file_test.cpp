#include "quro_config/config_file.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace quro::config {
namespace {

using compact::CompactionLevel;

ConfigFile read_ok(std::string_view text) {
  auto read = parse_config_file(text);
  EXPECT_TRUE(read.has_value()) << text << "\n=> " << read.error().message();
  return read ? *read : ConfigFile{};
}

TEST(ConfigFileTest, EmptyDocumentGivesEveryDefault) {
  const ConfigFile c = read_ok("");
  EXPECT_EQ(c, ConfigFile{});

  EXPECT_EQ(c.default_config.provider, "anthropic");
  EXPECT_FALSE(c.default_config.model);
  EXPECT_EQ(c.default_config.max_tokens, 8192u);
  EXPECT_FALSE(c.default_config.max_turns);
  EXPECT_FALSE(c.default_config.system_prompt);
  EXPECT_TRUE(c.providers.empty());
  EXPECT_TRUE(c.profiles.empty());
  EXPECT_FALSE(c.tools.auto_approve);
  EXPECT_EQ(c.tools.allow_list, (std::vector<std::string>{"Read", "Grep", "Glob"}));
  EXPECT_TRUE(c.tools.skills.deny.empty());
  EXPECT_TRUE(c.tools.skills.allow.empty());
  EXPECT_TRUE(c.session.enabled);
  EXPECT_EQ(c.session.directory, ".qurors/sessions");
  EXPECT_EQ(c.session.max_sessions, 20u);

  const CompactConfig& k = c.compact;
  EXPECT_EQ(k.context_window, 200000u);
  EXPECT_EQ(k.output_reserve, 20000u);
  EXPECT_EQ(k.autocompact_buffer, 13000u);
  EXPECT_EQ(k.emergency_buffer, 3000u);
  EXPECT_EQ(k.max_failures, 3u);
  EXPECT_EQ(k.micro_keep_recent, 5u);
  EXPECT_EQ(k.micro_gap_seconds, 3600u);
  EXPECT_EQ(k.compactable_tools,
            (std::vector<std::string>{"Read", "ExecCommand", "Grep", "Glob", "Write", "Edit"}));
  EXPECT_FALSE(k.autocompact_threshold_pct);
  EXPECT_TRUE(k.enabled);
  EXPECT_FALSE(k.cache_diagnostics);
  EXPECT_EQ(k.compaction, CompactionLevel::Safe);
  EXPECT_FALSE(k.toon);
  EXPECT_EQ(autocompact_threshold(k), 167000u);

  EXPECT_TRUE(c.plan.enabled);
  EXPECT_EQ(c.plan.plan_directory, ".qurors/plans");
  EXPECT_EQ(c.shell.default_shell, "auto");
  EXPECT_EQ(c.file_cache.max_entries, 100u);
  EXPECT_EQ(c.file_cache.max_size_bytes, 26214400u);
  EXPECT_TRUE(c.file_cache.enabled);
  EXPECT_TRUE(c.hooks.pre_tool_use.empty());
  EXPECT_TRUE(c.hooks.post_tool_use.empty());
  EXPECT_TRUE(c.hooks.stop.empty());
  EXPECT_FALSE(c.bedrock);
  EXPECT_FALSE(c.vertex);
  EXPECT_FALSE(c.auth);
  EXPECT_TRUE(c.mcp.servers.empty());
  EXPECT_EQ(c.logging, LoggingConfig{});
  EXPECT_FALSE(c.logging.enabled || c.logging.level || c.logging.dir);
}

TEST(ConfigFileTest, ReadsAFullDocument) {
  const ConfigFile c = read_ok(R"(
temperature_everywhere = 1
[default]
provider = "work"
model = "m1"
max_tokens = 1000
max_turns = 12
system_prompt = "be brief"
temperature = 0.3

[providers.work]
provider = "openai"
base_url = "http://127.0.0.1:9"
prompt_caching = false
[providers.work.compat]
sanitize_schema = false
effort_levels = ["high"]
unknown_switch = true
[providers.empty]

[profiles.fast]
extends = "base"
max_tokens = 64
mcp_servers = []
[profiles.none]

[tools]
auto_approve = true
allow_list = []
[tools.skills]
deny = ["a*"]

[compact]
compaction = "full"
autocompact_threshold_pct = 80
context_window = 100000
toon = true

[shell]
default = "/bin/zsh"

[[hooks.pre_tool_use]]
name = "fmt"
command = "make fmt"
tool_match = ["Write", "Edit"]
timeout_ms = 500
[[hooks.pre_tool_use]]
name = "lint"
command = "make lint"
[[hooks.stop]]
name = "bye"
command = "true"

[auth]
[bedrock]
[vertex]
region = "europe-west4"

[mcp.servers.files]
transport = "stdio"
command = "npx"
args = ["-y", "server"]
env = { ROOT = "/tmp" }
deferred = false
[mcp.servers.remote]
transport = "streamable-http"
url = "http://127.0.0.1:1/mcp"
startup_timeout_ms = 100

[logging]
level = "debug"

[future_table]
anything = [1, "two"]
)");
  EXPECT_EQ(c.default_config.provider, "work");
  EXPECT_EQ(c.default_config.model, "m1");
  EXPECT_EQ(c.default_config.max_tokens, 1000u);
  ASSERT_TRUE(c.default_config.max_turns);
  EXPECT_EQ(*c.default_config.max_turns, 12u);
  EXPECT_EQ(c.default_config.system_prompt, "be brief");

  const ProviderConfig& work = c.providers.at("work");
  EXPECT_EQ(work.provider, "openai");
  EXPECT_FALSE(work.model);
  EXPECT_EQ(work.prompt_caching, false);
  ASSERT_TRUE(work.compat);
  // An explicit false is kept apart from an absent switch.
  EXPECT_EQ(work.compat->sanitize_schema, false);
  EXPECT_FALSE(work.compat->merge_same_role);
  EXPECT_EQ(work.compat->effort_levels, std::vector<std::string>{"high"});
  EXPECT_EQ(c.providers.at("empty"), ProviderConfig{});

  EXPECT_EQ(c.profiles.at("fast").extends, "base");
  EXPECT_EQ(c.profiles.at("fast").max_tokens, 64u);
  EXPECT_EQ(c.profiles.at("fast").mcp_servers, std::vector<std::string>{});
  EXPECT_EQ(c.profiles.at("none"), ProfileConfig{});

  EXPECT_TRUE(c.tools.auto_approve);
  EXPECT_TRUE(c.tools.allow_list.empty());
  EXPECT_EQ(c.tools.skills.deny, std::vector<std::string>{"a*"});
  EXPECT_EQ(c.compact.compaction, CompactionLevel::Full);
  EXPECT_TRUE(c.compact.toon);
  EXPECT_EQ(autocompact_threshold(c.compact), 80000u);
  EXPECT_EQ(c.compact.output_reserve, 20000u);
  EXPECT_EQ(c.shell.default_shell, "/bin/zsh");

  ASSERT_EQ(c.hooks.pre_tool_use.size(), 2u);
  EXPECT_EQ(c.hooks.pre_tool_use[0].name, "fmt");
  EXPECT_EQ(c.hooks.pre_tool_use[0].tool_match, (std::vector<std::string>{"Write", "Edit"}));
  EXPECT_EQ(c.hooks.pre_tool_use[0].timeout_ms, 500u);
  EXPECT_EQ(c.hooks.pre_tool_use[1].timeout_ms, 30000u);
  EXPECT_TRUE(c.hooks.post_tool_use.empty());
  ASSERT_EQ(c.hooks.stop.size(), 1u);

  // Present but empty tables are configured, with their defaults.
  EXPECT_EQ(c.auth, AuthConfig{});
  EXPECT_FALSE(c.auth->auth_url.empty());
  EXPECT_EQ(c.auth->client_id, default_client_id());
  EXPECT_EQ(c.bedrock, BedrockConfig{});
  ASSERT_TRUE(c.vertex);
  EXPECT_EQ(c.vertex->region, "europe-west4");
  EXPECT_FALSE(c.vertex->project_id);

  const McpServerConfig& files = c.mcp.servers.at("files");
  EXPECT_EQ(files.transport, TransportType::Stdio);
  EXPECT_EQ(files.args, (std::vector<std::string>{"-y", "server"}));
  EXPECT_EQ(files.env->at("ROOT"), "/tmp");
  EXPECT_EQ(files.deferred, false);
  EXPECT_FALSE(files.headers);
  EXPECT_EQ(c.mcp.servers.at("remote").transport, TransportType::StreamableHttp);
  EXPECT_EQ(c.mcp.servers.at("remote").startup_timeout_ms, 100u);
  EXPECT_EQ(c.logging.level, "debug");
  EXPECT_FALSE(c.logging.enabled);
}

TEST(ConfigFileTest, AutocompactThreshold) {
  struct Case {
    std::uint64_t window, reserve, buffer;
    std::optional<std::uint8_t> pct;
    std::uint64_t want;
  };
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  for (const Case& t : std::vector<Case>{
           {200000, 20000, 13000, std::nullopt, 167000},
           {100000, 20000, 13000, 80, 80000},
           {10000, 20000, 13000, std::nullopt, 0},  // each subtraction stops at 0
           {30000, 20000, 13000, std::nullopt, 0},
           {199, 0, 0, 50, 99},  // integer arithmetic rounds down
           {1000, 0, 0, 255, 2550},
           {max, 0, 0, 100, max},
       }) {
    CompactConfig c;
    c.context_window = t.window;
    c.output_reserve = t.reserve;
    c.autocompact_buffer = t.buffer;
    c.autocompact_threshold_pct = t.pct;
    EXPECT_EQ(autocompact_threshold(c), t.want) << t.window;
  }
}

TEST(ConfigFileTest, BadDocumentsFailWhole) {
  struct Case {
    const char* text;
    const char* detail;
    const char* key;
  };
  for (const Case& t : std::vector<Case>{
           {"[[hooks.pre_tool_use]]\nname = \"x\"", "missing field `command`",
            "hooks.pre_tool_use[0]"},
           {"[[hooks.post_tool_use]]\ncommand = \"x\"", "missing field `name`",
            "hooks.post_tool_use[0]"},
           {"[mcp.servers.a]\ncommand = \"x\"", "missing field `transport`", "mcp.servers.a"},
           {"[mcp.servers.a]\ntransport = \"streamable_http\"",
            "unknown variant `streamable_http`, expected one of `stdio`, `sse`, `streamable-http`",
            "mcp.servers.a.transport"},
           {"[compact]\ncompaction = \"Safe\"",
            "unknown variant `Safe`, expected one of `off`, `safe`, `full`", "compact.compaction"},
           {"[compact]\nautocompact_threshold_pct = 300",
            "invalid value: integer `300`, expected u8", "compact.autocompact_threshold_pct"},
           {"[compact]\nautocompact_threshold_pct = -1", "invalid value: integer `-1`, expected u8",
            "compact.autocompact_threshold_pct"},
           {"[default]\nmax_tokens = 4294967296",
            "invalid value: integer `4294967296`, expected u32", "default.max_tokens"},
           {"[session]\nmax_sessions = -3", "invalid value: integer `-3`, expected usize",
            "session.max_sessions"},
           {"[[hooks.stop]]\nname = \"a\"\ncommand = \"b\"\ntimeout_ms = 1.5",
            "invalid type: floating point `1.5`, expected u64", "hooks.stop[0].timeout_ms"},
           {"default = 5", "invalid type: integer `5`, expected struct DefaultConfig", "default"},
           {"[mcp]\nservers = [1]", "invalid type: sequence, expected a map", "mcp.servers"},
           {"[tools]\nallow_list = \"Read\"", "invalid type: string, expected a sequence",
            "tools.allow_list"},
           {"[tools]\nallow_list = [\"Read\", 2]", "invalid type: integer `2`, expected a string",
            "tools.allow_list[1]"},
           {"[default]\nmodel = 1979-05-27", "invalid type: datetime, expected a string",
            "default.model"},
           {"[profiles.p.compat]\nsanitize_schema = \"yes\"",
            "invalid type: string, expected a boolean", "profiles.p.compat.sanitize_schema"},
           {"[providers.\"my provider\"]\nmodel = 3",
            "invalid type: integer `3`, expected a string", "providers.\"my provider\".model"},
       }) {
    auto read = parse_config_file(t.text);
    ASSERT_FALSE(read.has_value()) << t.text;
    EXPECT_EQ(read.error().detail, t.detail) << t.text;
    EXPECT_EQ(read.error().key, t.key) << t.text;
    EXPECT_GT(read.error().line, 0u) << t.text;
  }
}

TEST(ConfigFileTest, SyntaxAndNumberRangeErrors) {
  struct Case {
    const char* text;
    const char* detail;  // empty: the parser's own words
  };
  for (const Case& t : std::vector<Case>{
           {"[default]\nmax_turns = 99999999999999999999", "integer number overflowed"},
           {"[default]\nmax_turns = -99999999999999999999", "integer number overflowed"},
           {"[compact]\ncontext_window = 1e400", "floating-point number overflowed"},
           {"[default\nprovider = \"x\"", ""},
           {"a = 1\na = 2", ""},
       }) {
    auto read = parse_config_file(t.text);
    ASSERT_FALSE(read.has_value()) << t.text;
    EXPECT_TRUE(read.error().key.empty());
    if (*t.detail != '\0') {
      EXPECT_EQ(read.error().detail, t.detail);
    }
    EXPECT_TRUE(read.error().message().starts_with("TOML parse error at line "))
        << read.error().message();
  }
}

TEST(ConfigFileTest, ErrorMessageNamesKeyAndPosition) {
  auto read =
      parse_config_file("[default]\nprovider = \"openai\"\n\n[compact]\n  compaction = \"max\"\n");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(),
            "unknown variant `max`, expected one of `off`, `safe`, `full` for key "
            "`compact.compaction` at line 5, column 16");
}

TEST(ConfigFileTest, WrongKindsNeverEchoConfiguredSecrets) {
  const std::vector<const char*> documents = {
      "[providers]\nopenai = \"sk-SECRET-1\"",
      "[providers.x]\napi_key = [\"sk-SECRET-1\"]",
      "[profiles.p]\napi_key = 4242424242",
      "[mcp.servers.a]\ntransport = \"stdio\"\nenv = \"TOKEN=sk-SECRET-1\"",
      "[mcp.servers.a]\ntransport = \"stdio\"\nenv = { TOKEN = 4242424242 }",
      "[mcp.servers.a]\ntransport = \"sse\"\nheaders = { Authorization = [\"Bearer sk-SECRET-1\"] "
      "}",
      "[mcp.servers.a]\ntransport = \"sse\"\nheaders = { Authorization = 4242424242 }",
      "[bedrock]\nsecret_access_key = 4242424242",
      "[vertex]\nservice_account_json = { k = \"sk-SECRET-1\" }",
      "[mcp.servers.a]\nenv = { TOKEN = \"sk-SECRET-1\" }",
  };
  for (const char* text : documents) {
    auto read = parse_config_file(text);
    ASSERT_FALSE(read.has_value()) << text;
    const std::string message = read.error().message();
    EXPECT_EQ(message.find("SECRET"), std::string::npos) << message;
    EXPECT_EQ(message.find("4242424242"), std::string::npos) << message;
    EXPECT_NE(message.find("for key `"), std::string::npos) << message;
  }
}

TEST(ConfigFileTest, LoggingErrorTexts) {
  const auto denied = std::make_error_code(std::errc::permission_denied);
  const LoggingError dir = LoggingError::create_dir("/var/log/x", denied);
  EXPECT_EQ(dir.kind(), LoggingError::Kind::CreateDir);
  EXPECT_EQ(dir.message(), "failed to create log directory '/var/log/x': " + denied.message());
  EXPECT_EQ(dir.source(), denied);

  const LoggingError appender = LoggingError::appender_init("disk full");
  EXPECT_EQ(appender.message(), "failed to build log file appender: disk full");
  EXPECT_FALSE(appender.source());

  const LoggingError filter = LoggingError::invalid_filter("info,=x", "empty target");
  EXPECT_EQ(filter.message(), "invalid log level filter 'info,=x': empty target");
  EXPECT_FALSE(filter.source());
}

}  // namespace
}  // namespace quro::config
