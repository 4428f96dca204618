#include "quro_providers/factory.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http/io_thread.h"
#include "quro_providers/provider.h"
#include "support/loopback_http_server.h"
#include "support/scoped_env.h"

namespace quro::providers {
namespace {

using quroui::testkit::IoThread;
using quroui::testkit::LoopbackHttpServer;
using quroui::testkit::ScopedEnv;

config::Config config_of(config::ProviderType type) {
  config::Config config;
  config.provider_type = type;
  return config;
}

TEST(ProviderFactory, BedrockRegionTakesTheFirstPresentSource) {
  struct Case {
    const char* name;
    std::optional<std::string> table_region;
    std::optional<std::string> aws_region;
    std::optional<std::string> aws_default_region;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"table wins", "eu-west-1", "us-west-2", "ap-south-1", "eu-west-1"},
      {"AWS_REGION next", std::nullopt, "us-west-2", "ap-south-1", "us-west-2"},
      {"AWS_DEFAULT_REGION when AWS_REGION is unset", std::nullopt, std::nullopt, "ap-south-1",
       "ap-south-1"},
      {"an empty AWS_REGION still counts", std::nullopt, "", "ap-south-1", ""},
      {"nothing set", std::nullopt, std::nullopt, std::nullopt, "us-east-1"},
  };
  for (const auto& c : cases) {
    ScopedEnv region("AWS_REGION", c.aws_region);
    ScopedEnv default_region("AWS_DEFAULT_REGION", c.aws_default_region);
    auto config = config_of(config::ProviderType::Bedrock);
    if (c.table_region) config.bedrock = config::BedrockConfig{.region = c.table_region};
    EXPECT_EQ(bedrock_region(config), c.expected) << c.name;
  }
}

TEST(ProviderFactory, VertexFillsItsDefaults) {
  auto config = config_of(config::ProviderType::Vertex);
  EXPECT_EQ(vertex_settings(config), (VertexSettings{"", "us-central1", std::nullopt}));
  config.vertex = config::VertexConfig{.project_id = "proj",
                                       .region = "europe-west4",
                                       .credentials_file = "/keys/sa.json",
                                       .service_account_json = "{ignored}"};
  EXPECT_EQ(vertex_settings(config),
            (VertexSettings{"proj", "europe-west4", std::string("/keys/sa.json")}));
}

TEST(ProviderFactory, EveryKindGivesAProvider) {
  for (auto type : {config::ProviderType::Anthropic, config::ProviderType::OpenAi,
                    config::ProviderType::Bedrock, config::ProviderType::Vertex}) {
    EXPECT_NE(create_provider(config_of(type)), nullptr) << base::wire_name(type);
  }
}

// The factory hands the resolved caching switch to the Anthropic provider:
// off means no beta header and no cache_control anywhere in the body.
TEST(ProviderFactory, AnthropicPromptCachingFollowsTheConfiguration) {
  for (bool caching : {false, true}) {
    std::vector<LoopbackHttpServer::Request> seen;
    std::mutex mu;
    LoopbackHttpServer server([&](int fd, const LoopbackHttpServer::Request& request) {
      {
        std::lock_guard lock(mu);
        seen.push_back(request);
      }
      LoopbackHttpServer::send_all(fd, LoopbackHttpServer::head(400, {}, 2) + "no");
    });
    auto config = config_of(config::ProviderType::Anthropic);
    config.api_key = "test-key";
    config.base_url = server.url("");
    config.prompt_caching = caching;
    config.model = "m";
    auto provider = create_provider(config);
    types::LlmRequest request;
    request.model = "m";
    request.system = "sys";
    request.max_tokens = 16;
    request.tools.push_back(types::ToolDef{"Read", "reads", base::Json::object(), false});
    IoThread io;
    auto outcome = io.run([](std::shared_ptr<const LlmProvider> p,
                             types::LlmRequest r) -> base::Task<std::optional<ProviderError>> {
      auto events = co_await p->stream(r);
      if (events) co_return std::nullopt;
      co_return events.error();
    }(provider, request));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->kind(), ProviderError::Kind::Api);
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].head.find("anthropic-beta") != std::string::npos, caching)
        << "caching " << caching;
    EXPECT_EQ(seen[0].body.find("cache_control") != std::string::npos, caching)
        << "caching " << caching;
  }
}

}  // namespace
}  // namespace quro::providers
