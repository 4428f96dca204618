// The remote skill catalog mirrored by a local-mode server, against a
// catalog served on loopback: the on-demand sync and its cache files, an
// error answer carrying a secret, a document that never arrives while a
// listing waits, the 60-second gate, and the sync without a catalog.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "server_process.h"
#include "support/loopback_http_server.h"
#include "support/scoped_env.h"

namespace e2e {
namespace skills_catalog_e2e {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using quroui::testkit::LoopbackHttpServer;
using quroui::testkit::ScopedEnv;

std::string catalog_file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void answer_json(int fd, int status, const std::string& body) {
  LoopbackHttpServer::send_all(
      fd, LoopbackHttpServer::head(status, {"Content-Type: application/json"}, body.size()) + body);
}

// A server whose catalog is `catalog_url`; waits until the routes answer.
ServerProcess catalog_server(const fs::path& data) {
  auto server = ServerProcess::local(data);
  for (int tries = 0; tries < 300; ++tries) {
    if (server.call("GET", "/api/skills/paths").status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return server;
}

std::string catalog_error(const HttpResult& r) {
  Json body = Json::parse(r.body, nullptr, false);
  return body.is_object() ? body.value("error", "") : r.body;
}

TEST(SkillsCatalogE2e, OnDemandSyncWritesTheCacheAndCountsSkills) {
  TempDir dir("e2e-skills-catalog");
  LoopbackHttpServer catalog([](int fd, const LoopbackHttpServer::Request& r) {
    if (r.target == "/v1/catalog/") {
      answer_json(fd, 200,
                  R"({"data":{"skills":[{"name":"inline","description":"has it","autoInject":true,)"
                  R"("document":"---\nname: inline\ndescription: has it\n---\n"},)"
                  R"({"id":" fetched ","summary":"by url"}]}})");
    } else if (r.target == "/v1/fetched/document") {
      answer_json(fd, 200,
                  R"({"data":{"skillMd":"---\nname: fetched\ndescription: by url\n---\n"}})");
    } else {
      answer_json(fd, 404, "{}");
    }
  });
  ScopedEnv url("PELLIX_VANTREL_CATALOG_URL", "  " + catalog.url("/v1/catalog/") + " ");
  ScopedEnv no_builtin("QUROUI_BUILTIN_SKILLS_PATH", std::nullopt);
  auto server = catalog_server(dir / "data");
  auto synced = server.call("POST", "/api/skills/sync-vantrel", "{}");
  EXPECT_EQ(success_data(synced, true), Json::parse(R"({"auto_skills":1,"skills":2})"));
  const fs::path cache = dir / "data" / "builtin-skills" / "vantrel";
  EXPECT_EQ(catalog_file_text(cache / "inline" / ".pellix-vantrel.json"),
            "{\n  \"auto_inject\": true\n}");
  EXPECT_EQ(catalog_file_text(cache / "fetched" / ".pellix-vantrel.json"),
            "{\n  \"auto_inject\": false\n}");
  EXPECT_EQ(catalog_file_text(cache / "fetched" / "SKILL.md"),
            "---\nname: fetched\ndescription: by url\n---\n");

  auto autos = success_data(server.call("GET", "/api/skills/builtin-auto"), true);
  std::vector<std::string> locations;
  for (const auto& a : autos) locations.push_back(a["location"]);
  // By name: "inline" sorts before "pellix-skills".
  EXPECT_EQ(locations, (std::vector<std::string>{"vantrel/inline/SKILL.md",
                                                 "auto-inject/pellix-skills/SKILL.md"}));
  auto body_less = server.request("POST", "/api/skills/sync-vantrel", {}, "");
  EXPECT_EQ(body_less.status, 415);
}

TEST(SkillsCatalogE2e, ErrorAnswersAreRedactedAndForeignRedirectsRefused) {
  TempDir dir("e2e-skills-catalog-error");
  std::atomic<int> foreign_hits{0};
  LoopbackHttpServer elsewhere([&](int fd, const LoopbackHttpServer::Request&) {
    ++foreign_hits;
    answer_json(fd, 200, "[]");
  });
  LoopbackHttpServer catalog([&](int fd, const LoopbackHttpServer::Request& r) {
    if (r.target == "/away") {
      LoopbackHttpServer::send_all(
          fd, LoopbackHttpServer::head(302, {"Location: " + elsewhere.url("/x")}, 0));
      return;
    }
    answer_json(
        fd, 401,
        R"({"code":"unauthorized","data":{"message":"key sk-live-0123456789 is revoked"}})");
  });
  ScopedEnv no_builtin("QUROUI_BUILTIN_SKILLS_PATH", std::nullopt);
  {
    ScopedEnv url("PELLIX_VANTREL_CATALOG_URL", catalog.url("/catalog"));
    auto server = catalog_server(dir / "data");
    auto refused = server.call("POST", "/api/skills/sync-vantrel", "{}");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(catalog_error(refused),
              "Vantrel request returned HTTP 401 Unauthorized: unauthorized: key [REDACTED] is "
              "revoked");
    EXPECT_EQ(server.out().find("sk-live-0123456789"), std::string::npos);
  }
  {
    ScopedEnv url("PELLIX_VANTREL_CATALOG_URL", catalog.url("/away"));
    auto server = catalog_server(dir / "data2");
    auto moved = server.call("POST", "/api/skills/sync-vantrel", "{}");
    EXPECT_EQ(moved.status, 400);
    EXPECT_TRUE(catalog_error(moved).starts_with("Vantrel request failed: ")) << moved.body;
    EXPECT_EQ(foreign_hits.load(), 0);
  }
  {
    ScopedEnv url("PELLIX_VANTREL_CATALOG_URL", "   ");
    auto server = catalog_server(dir / "data3");
    auto unset = server.call("POST", "/api/skills/sync-vantrel", "{}");
    EXPECT_EQ(unset.status, 400);
    EXPECT_EQ(catalog_error(unset), "PELLIX_VANTREL_CATALOG_URL is not configured");
  }
}

TEST(SkillsCatalogE2e, AStalledDocumentDelaysAListingAtMostTheRequestLimit) {
  TempDir dir("e2e-skills-catalog-stall");
  LoopbackHttpServer* self = nullptr;
  LoopbackHttpServer catalog([&](int fd, const LoopbackHttpServer::Request& r) {
    if (!r.target.ends_with("/document")) {
      answer_json(fd, 200, R"([{"name":"slow","description":"never arrives"}])");
      return;
    }
    // The document's head never comes.
    self->wait_for_stop();
  });
  self = &catalog;
  ScopedEnv url("PELLIX_VANTREL_CATALOG_URL", catalog.url("/c?token=hidden"));
  ScopedEnv no_builtin("QUROUI_BUILTIN_SKILLS_PATH", std::nullopt);
  auto server = catalog_server(dir / "data");

  const auto started = std::chrono::steady_clock::now();
  auto listed = server.call("GET", "/api/skills");
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(listed.status, 200);
  // The request limit is 8 s; the stalled document would hold the listing
  // until the test ends.
  EXPECT_LT(waited, std::chrono::seconds(40));
  const std::size_t sent = catalog.heads().size();
  EXPECT_EQ(sent, 2u);

  // Within the minute no listing reaches the catalog again.
  EXPECT_EQ(server.call("GET", "/api/skills").status, 200);
  EXPECT_EQ(server.call("GET", "/api/skills/builtin-auto").status, 200);
  EXPECT_EQ(catalog.heads().size(), sent);
  // The sync ended in the background: the metadata of the slow skill is in
  // the cache, and no logged URL carries the query.
  const fs::path meta =
      dir / "data" / "builtin-skills" / "vantrel" / "slow" / ".pellix-vantrel.json";
  for (int tries = 0; tries < 100 && !fs::exists(meta); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(fs::exists(meta));
  server.wait_for_output(
      [](const std::string& out) {
        return out.find("Vantrel document fetch failed") != std::string::npos;
      },
      std::chrono::seconds(5));
  EXPECT_NE(server.out().find("Vantrel document fetch failed"), std::string::npos);
  EXPECT_EQ(server.out().find("token=hidden"), std::string::npos);
}

}  // namespace skills_catalog_e2e
}  // namespace e2e
