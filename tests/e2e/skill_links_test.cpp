// Skills at conversation creation on a local-mode server: the built-in
// skills marked for automatic injection (from QUROUI_BUILTIN_SKILLS_PATH)
// join the enabled ones in the stored list, and each of them is linked into
// the new automatic workspace where the backend's command-line tool looks.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "server_process.h"
#include "support/scoped_env.h"

namespace e2e {
namespace skill_links_e2e {

namespace fs = std::filesystem;
using Json = nlohmann::json;

void write_skill(const fs::path& dir) {
  fs::create_directories(dir);
  std::ofstream(dir / "SKILL.md") << "---\nname: " << dir.filename().string()
                                  << "\ndescription: a test skill\n---\n";
}

HttpResult post_json(ServerProcess& server, const std::string& target, const std::string& body) {
  auto r = server.request("POST", target, {{"Content-Type", "application/json"}}, body);
  server.out();
  server.err();
  return r;
}

TEST(SkillLinksE2e, CreationLinksEnabledAndAutoInjectedSkillsIntoTheAutoWorkspace) {
  TempDir dir("e2e-skill-links");
  const fs::path data = dir / "data";
  const fs::path shipped = dir / "shipped";
  write_skill(shipped / "auto-inject" / "helper");
  write_skill(shipped / "auto-inject" / "excluded");
  write_skill(data / "skills" / "alpha");
  quroui::testkit::ScopedEnv env("QUROUI_BUILTIN_SKILLS_PATH", shipped.string());
  auto server = ServerProcess::local(data);

  // The port is announced before the database is ready.
  HttpResult created;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    created = post_json(server, "/api/conversations",
                        R"({"type":"acp","extra":{"backend":"claude",)"
                        R"("enabled_skills":["alpha","unknown"],)"
                        R"("exclude_auto_inject_skills":["excluded"]}})");
    if (created.status == 201) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(created.status, 201) << created.body;

  const Json data_json = Json::parse(created.body)["data"];
  EXPECT_EQ(data_json["extra"]["skills"], (Json{"alpha", "helper", "unknown"}));
  const fs::path workspace = data_json["extra"]["workspace"].get<std::string>();
  const fs::path links = workspace / ".claude" / "skills";
  EXPECT_EQ(fs::read_symlink(links / "alpha"), data / "skills" / "alpha");
  EXPECT_EQ(fs::read_symlink(links / "helper"), shipped / "auto-inject" / "helper");
  EXPECT_FALSE(fs::exists(fs::symlink_status(links / "unknown")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(links / "excluded")));
}

}  // namespace skill_links_e2e
}  // namespace e2e
