// Temporary files and uploads through the file service, in a scratch
// temporary directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <set>
#include <sstream>

#include "base/testing.h"
#include "quroui_file/service.h"
#include "quroui_file/write_test_support.h"
#include "quroui_realtime/recording_broadcaster.h"
#include "support/temp_dir.h"

namespace quroui::file {
namespace {
namespace fs = std::filesystem;
using base::testing::run_task;
using Kind = FileError::Kind;
using test_files::mode_of;
using test_files::slurp;

class UploadTest : public test_files::ServiceFixture {
 protected:
  UploadTest() : ServiceFixture("quroui_file_upload") {
    fs::create_directories(elsewhere_);
    service_ = make_service({base_ / "root"});
  }

  fs::path elsewhere_ = base_ / "elsewhere";
  std::shared_ptr<FileService> service_;
};

// --- temporary files -----------------------------------------------------------

TEST_F(UploadTest, ATempFileIsMadeEmptyInAPrivateFolder) {
  auto first = run_task(service_->create_temp_file("notes.txt"));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, p(tmp_ / "quroui/notes.txt"));
  EXPECT_EQ(mode_of(tmp_ / "quroui"), 0700);
  std::ofstream(*first) << "written meanwhile";
  // The same name again: the same path, emptied.
  auto second = run_task(service_->create_temp_file("notes.txt"));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(slurp(*second), "");
  EXPECT_TRUE(events_->events().empty());
}

TEST_F(UploadTest, TempFileNamesAreChecked) {
  struct Case {
    std::string name;
    Kind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"..", Kind::BadRequest, "file name '..' contains invalid traversal patterns"},
      {std::string("a\0b", 3), Kind::BadRequest,
       "file name '" + std::string("a\0b", 3) + "' contains invalid traversal patterns"},
      {"a/b", Kind::BadRequest, "file name 'a/b' must not contain path separators"},
      {"a\\b", Kind::BadRequest, "file name 'a\\b' must not contain path separators"},
      // Passes both tests, and then the folder itself cannot be opened as a file.
      {"", Kind::Internal,
       "cannot create temp file '" + p(tmp_) + "/quroui/': No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto result = run_task(service_->create_temp_file(c.name));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_EQ(result.error().message(), c.message);
  }
}

// A refused folder is the user's to set right: the answer says which one
// and why (not a bare internal error), and so does the log.
void expect_answered_and_logged(const FileError& error, const base::testing::LogCapture& logs,
                                const std::string& why) {
  const auto answer = error.to_api_error();
  EXPECT_EQ(answer.status(), 500);
  EXPECT_EQ(answer.code(), "INTERNAL_ERROR");
  EXPECT_EQ(answer.public_message(), why);
  const auto logged = logs.with_message("refusing an unsafe temporary folder");
  ASSERT_EQ(logged.size(), 1u) << logs.all_text();
  EXPECT_EQ(logged[0].level, "warning");
  EXPECT_EQ(logged[0].fields.value("reason", ""), why);
}

// The temporary directory is shared: what another user (or anyone) put at
// "quroui" or at an upload folder's name is not used.
TEST_F(UploadTest, AFolderThatIsALinkOrNoFolderIsRefused) {
  struct Case {
    std::string name;
    fs::path planted;  // relative to the temporary directory
    bool is_link;      // a link to `elsewhere`, else a plain file
  };
  const std::vector<Case> cases = {
      {"quroui is a link to a folder", "quroui", true},
      {"quroui is a file", "quroui", false},
      {"the conversation folder is a link", "quroui/c1", true},
      {"the conversation folder is a file", "quroui/c1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp_ / "quroui");
    fs::create_directories((tmp_ / c.planted).parent_path());
    if (c.is_link) {
      fs::create_directory_symlink(elsewhere_, tmp_ / c.planted);
    } else {
      std::ofstream(tmp_ / c.planted) << "planted";
    }
    base::testing::LogCapture logs;
    auto upload = run_task(service_->create_upload_file("a.txt", "data", "c1"));
    ASSERT_FALSE(upload.has_value());
    EXPECT_EQ(upload.error().kind(), Kind::Refused);
    const std::string why = "cannot create upload directory: '" + p(tmp_ / c.planted) +
                            "' is a link or not a folder; refusing to use it";
    EXPECT_EQ(upload.error().message(), why);
    expect_answered_and_logged(upload.error(), logs, why);
    if (c.planted == "quroui") {
      auto temp = run_task(service_->create_temp_file("t.txt"));
      ASSERT_FALSE(temp.has_value());
      EXPECT_TRUE(temp.error().message().starts_with("cannot create temp directory: '" +
                                                     p(tmp_ / "quroui") + "' is a link"))
          << temp.error().message();
    }
    EXPECT_TRUE(fs::is_empty(elsewhere_));
    EXPECT_EQ(fs::is_symlink(tmp_ / c.planted), c.is_link);
  }
}

TEST_F(UploadTest, AFolderOfAnotherUserIsRefused) {
  fs::create_directories(tmp_ / "quroui");
  if (::chown((tmp_ / "quroui").c_str(), 65534, 65534) != 0) {
    GTEST_SKIP() << "handing a folder to another user needs privileges";
  }
  base::testing::LogCapture logs;
  auto upload = run_task(service_->create_upload_file("a.txt", "data", std::nullopt));
  ASSERT_FALSE(upload.has_value());
  const std::string why = "cannot create upload directory: '" + p(tmp_ / "quroui") +
                          "' belongs to another user (uid 65534); refusing to use it";
  EXPECT_EQ(upload.error().message(), why);
  expect_answered_and_logged(upload.error(), logs, why);
  EXPECT_TRUE(fs::is_empty(tmp_ / "quroui"));
}

TEST_F(UploadTest, AnOwnFolderOpenToOthersIsClosed) {
  fs::create_directories(tmp_ / "quroui/general");
  ::chmod((tmp_ / "quroui").c_str(), 0777);
  ::chmod((tmp_ / "quroui/general").c_str(), 0755);
  ASSERT_TRUE(run_task(service_->create_upload_file("a.txt", "data", std::nullopt)).has_value());
  EXPECT_EQ(mode_of(tmp_ / "quroui"), 0700);
  EXPECT_EQ(mode_of(tmp_ / "quroui/general"), 0700);
}

// --- uploads -------------------------------------------------------------------

TEST_F(UploadTest, UploadsOfOneNameGetNumberedNamesAndNeverReplaceAFile) {
  const std::vector<std::string> expected = {"a.txt", "a(2).txt", "a(3).txt"};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const std::string data = "upload " + std::to_string(i);
    auto stored = run_task(service_->create_upload_file("a.txt", data, "c1"));
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
    EXPECT_EQ(*stored, p(tmp_ / "quroui/c1" / expected[i]));
    EXPECT_EQ(slurp(*stored), data);
  }
  EXPECT_EQ(slurp(tmp_ / "quroui/c1/a.txt"), "upload 0");
  EXPECT_EQ(mode_of(tmp_ / "quroui/c1"), 0700);
  EXPECT_TRUE(events_->events().empty());
}

TEST_F(UploadTest, NumbersGoBetweenStemAndExtension) {
  struct Case {
    std::string name;
    std::string second;
  };
  const std::vector<Case> cases = {
      {"report.pdf", "report(2).pdf"}, {"archive.tar.gz", "archive.tar(2).gz"}, {".env", ".env(2)"},
      {"README", "README(2)"},         {"trailing.", "trailing(2)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(run_task(service_->create_upload_file(c.name, "1", std::nullopt)).has_value());
    auto second = run_task(service_->create_upload_file(c.name, "2", std::nullopt));
    ASSERT_TRUE(second.has_value()) << second.error().message();
    EXPECT_EQ(*second, p(tmp_ / "quroui/general" / c.second));
  }
}

TEST_F(UploadTest, WithoutAConversationUploadsGoToGeneral) {
  for (const auto& id : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto stored = run_task(service_->create_upload_file("x.bin", "x", id));
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
    EXPECT_EQ(fs::path(*stored).parent_path(), tmp_ / "quroui/general");
  }
}

TEST_F(UploadTest, TheNameSearchEndsAtTheThousandth) {
  fs::create_directories(tmp_ / "quroui/c1");
  std::ofstream(tmp_ / "quroui/c1/a.txt") << "taken";
  for (int n = 2; n < 1000; ++n) {
    std::ofstream(tmp_ / "quroui/c1" / ("a(" + std::to_string(n) + ").txt")) << "taken";
  }
  auto last = run_task(service_->create_upload_file("a.txt", "last", "c1"));
  ASSERT_TRUE(last.has_value()) << last.error().message();
  EXPECT_EQ(*last, p(tmp_ / "quroui/c1/a(1000).txt"));
  auto none = run_task(service_->create_upload_file("a.txt", "none", "c1"));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), Kind::Internal);
  EXPECT_EQ(none.error().message(), "too many name collisions for upload file 'a.txt'");
  EXPECT_FALSE(fs::exists(tmp_ / "quroui/c1/a(1001).txt"));
}

TEST_F(UploadTest, ConcurrentUploadsOfOneNameLandInDifferentFiles) {
  boost::asio::io_context io;
  std::vector<FileResult<std::string>> results;
  const int uploads = 8;
  for (int i = 0; i < uploads; ++i) {
    boost::asio::co_spawn(
        io, service_->create_upload_file("same.txt", "upload " + std::to_string(i), "c1"),
        [&results](std::exception_ptr, FileResult<std::string> r) {
          results.push_back(std::move(r));
        });
  }
  io.run();
  ASSERT_EQ(results.size(), static_cast<std::size_t>(uploads));
  std::set<std::string> paths;
  std::set<std::string> contents;
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value()) << r.error().message();
    paths.insert(*r);
    contents.insert(slurp(*r));
  }
  EXPECT_EQ(paths.size(), results.size());
  EXPECT_EQ(contents.size(), results.size());
}

TEST_F(UploadTest, BadNamesAndConversationIdsAreRefusedBeforeAnythingIsMade) {
  struct Case {
    std::string name;
    std::optional<std::string> conversation;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt, "file name must not be empty"},
      {"..", std::nullopt, "file name '..' contains invalid traversal patterns"},
      {"a/b.txt", std::nullopt, "file name 'a/b.txt' must not contain path separators"},
      {"a\\b.txt", "c1", "file name 'a\\b.txt' must not contain path separators"},
      {"a.txt", "../x", "conversation id '../x' contains invalid characters"},
      {"a.txt", "..", "conversation id '..' contains invalid characters"},
      {"a.txt", "x/y", "conversation id 'x/y' contains invalid characters"},
      {"a.txt", "x\\y", "conversation id 'x\\y' contains invalid characters"},
      {"a.txt", std::string("x\0y", 3),
       "conversation id '" + std::string("x\0y", 3) + "' contains invalid characters"},
      {"a.txt", ".", "conversation id '.' contains invalid characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto result = run_task(service_->create_upload_file(c.name, "data", c.conversation));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), Kind::BadRequest);
    EXPECT_EQ(result.error().message(), c.message);
  }
  EXPECT_TRUE(fs::is_empty(tmp_));
}

}  // namespace
}  // namespace quroui::file
