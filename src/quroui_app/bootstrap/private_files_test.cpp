#include "quroui_app/bootstrap/private_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/immutable_file.h"
#include "support/temp_dir.h"

namespace pellixcore::bootstrap {
namespace {

namespace fs = std::filesystem;
using quroui::testkit::Immutable;
using quroui::testkit::TempDir;

// Which entries a start cannot do without are asked, and only those: the
// immutable attribute stands for any reason an entry cannot be written
// (root writes past permission bits).
TEST(CheckDataDirectoryWritable, NamesWhatAStartCannotWriteAndOnlyThat) {
  struct Case {
    std::string name;
    std::string data;                  // each path under the temporary folder
    std::optional<std::string> stuck;  // made immutable
    bool logs_inside;
    std::optional<std::string> named;  // what the refusal names
  };
  const std::vector<Case> cases = {
      {"all writable", "data", std::nullopt, true, std::nullopt},
      {"not made yet", "above/data", std::nullopt, true, std::nullopt},
      {"not made yet, in a folder that cannot be written", "above/data", "above", true, "above"},
      {"the data directory", "data", "data", true, "data"},
      {"the database", "data", "data/pellix-backend.db", true, "data/pellix-backend.db"},
      {"the database's log", "data", "data/pellix-backend.db-wal", true,
       "data/pellix-backend.db-wal"},
      {"the logs folder", "data", "data/logs", true, "data/logs"},
      {"the logs folder while the logs go elsewhere", "data", "data/logs", false, std::nullopt},
      {"the migrate lock, which a start goes on without", "data",
       "data/pellix-backend.db.migrate.lock", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("check-writable");
    const fs::path data = dir.path() / c.data;
    fs::create_directories(data.parent_path());
    if (c.data == "data") {
      fs::create_directories(data / "logs");
      for (const char* file : {"pellix-backend.db", "pellix-backend.db-wal",
                               "pellix-backend.db-shm", "pellix-backend.db.migrate.lock"}) {
        std::ofstream(data / file) << "";
      }
    }
    std::optional<Immutable> stuck;
    if (c.stuck) {
      stuck.emplace(dir.path() / *c.stuck);
      if (!stuck->ok()) GTEST_SKIP() << "the immutable attribute cannot be set here";
    }
    const auto refused = check_data_directory_writable(data, c.logs_inside);
    if (!c.named) {
      EXPECT_FALSE(refused.has_value()) << refused->stderr_line();
      continue;
    }
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->stage(), "data_dir.writable");
    EXPECT_EQ(refused->kind(), BootstrapErrorKind::DataInitFailed);
    EXPECT_TRUE(refused->stderr_line().starts_with(
        "BOOTSTRAP_DATA_INIT_FAILED stage=data_dir.writable path=" +
        (dir.path() / *c.named).string() + " reason=Operation_not_permitted: "))
        << refused->stderr_line();
  }
}

}  // namespace
}  // namespace pellixcore::bootstrap
