// The /api/skills routes of a local-mode server over a scratch data
// directory and a fake HOME: listings, deletion, imports from directories
// and from hostile archives, exports into another tool's folder, the
// custom external paths and the market switch, the assistant texts kept as
// files, and the lookup of skills for an agent.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "server_process.h"
#include "support/child_process.h"
#include "support/scoped_env.h"

namespace e2e {
namespace skills_api_e2e {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using quroui::testkit::ScopedEnv;

void write_api_skill(const fs::path& dir, const std::string& name) {
  fs::create_directories(dir);
  std::ofstream(dir / "SKILL.md") << "---\nname: " << name << "\ndescription: about " << name
                                  << "\n---\nbody\n";
}

std::string api_file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string error_text(const HttpResult& r) {
  Json body = Json::parse(r.body, nullptr, false);
  return body.is_object() ? body.value("error", "") : r.body;
}

// A bare {"success":true} answer.
void expect_done(const HttpResult& r) {
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Json::parse(r.body, nullptr, false), Json::parse(R"({"success":true})")) << r.body;
}

// A server with its own HOME and no outside built-in tree or catalog.
class SkillsApiTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_);
    start();
  }

  void start() {
    server_.reset();
    server_.emplace(ServerProcess::local(data_));
    // The routes are mounted once the module states are built.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (server_->call("GET", "/api/skills/paths").status != 200 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  HttpResult call(const std::string& method, const std::string& target,
                  const std::string& body = {}) {
    return server_->call(method, target, body);
  }
  HttpResult post(const std::string& target, const Json& body) {
    return call("POST", target, body.dump());
  }

  TempDir dir_{"e2e-skills-api"};
  fs::path data_ = dir_.path() / "data";
  fs::path home_ = dir_.path() / "home";
  ScopedEnv home_env_{"HOME", home_.string()};
  ScopedEnv no_builtin_{"QUROUI_BUILTIN_SKILLS_PATH", std::nullopt};
  ScopedEnv no_catalog_{"PELLIX_VANTREL_CATALOG_URL", std::nullopt};
  std::optional<ServerProcess> server_;
};

TEST_F(SkillsApiTest, ListingsPutCustomSkillsFirstNewestFirst) {
  auto autos = success_data(call("GET", "/api/skills/builtin-auto"), true);
  ASSERT_EQ(autos.size(), 1u) << autos.dump();
  EXPECT_EQ(autos[0]["name"], "pellix-skills");
  EXPECT_EQ(autos[0]["location"], "auto-inject/pellix-skills/SKILL.md");

  write_api_skill(data_ / "skills" / "older", "older");
  write_api_skill(data_ / "skills" / "newer", "newer");
  struct timespec old_times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (data_ / "skills" / "older").c_str(), old_times, 0), 0);
  auto listed = success_data(call("GET", "/api/skills"), true);
  ASSERT_EQ(listed.size(), 4u) << listed.dump();
  std::vector<std::string> names;
  for (const auto& item : listed) names.push_back(item["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"newer", "older", "pellix-config", "pellix-skills"}));
  EXPECT_FALSE(listed[0].contains("relative_location"));
  EXPECT_EQ(listed[0]["source"], "custom");
  EXPECT_EQ(listed[0]["is_custom"], true);
  EXPECT_EQ(listed[0]["location"], (data_ / "skills" / "newer").string());
  EXPECT_EQ(listed[2]["relative_location"], "pellix-config/SKILL.md");
  EXPECT_EQ(listed[3]["relative_location"], "auto-inject/pellix-skills/SKILL.md");
  EXPECT_EQ(listed[3]["source"], "builtin");
}

TEST_F(SkillsApiTest, DeletionRefusesBuiltinsUnknownNamesAndTraversal) {
  struct Case {
    const char* target;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {"/api/skills/pellix-config", 400, "Cannot delete built-in skill: pellix-config"},
      {"/api/skills/pellix-skills", 400, "Cannot delete built-in skill: pellix-skills"},
      {"/api/skills/nope", 404, "Skill not found: nope"},
      {"/api/skills/a%2Fb", 400, "Path traversal detected: a/b"},
      {"/api/skills/a%5Cb", 400, "Path traversal detected: a\\b"},
      {"/api/skills/.", 400, "Path traversal detected: ."},
  };
  for (const auto& c : cases) {
    auto r = call("DELETE", c.target);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    EXPECT_EQ(error_text(r), c.error) << c.target;
  }
  EXPECT_TRUE(fs::exists(data_ / "builtin-skills" / "pellix-config" / "SKILL.md"));
  // A linked user skill: the link goes, what it points at stays.
  write_api_skill(dir_.path() / "elsewhere", "linked");
  fs::create_directories(data_ / "skills");
  fs::create_directory_symlink(dir_.path() / "elsewhere", data_ / "skills" / "linked");
  expect_done(call("DELETE", "/api/skills/linked"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(data_ / "skills" / "linked")));
  EXPECT_TRUE(fs::exists(dir_.path() / "elsewhere" / "SKILL.md"));
  // A fixed path without DELETE is no skill name.
  EXPECT_EQ(call("DELETE", "/api/skills/paths").status, 405);
}

TEST_F(SkillsApiTest, ParentDirectoryImportLinksEverySkillSorted) {
  const fs::path parent = dir_.path() / "parent";
  write_api_skill(parent / "c-dir", "charlie");
  write_api_skill(parent / "a-dir", "alpha");
  write_api_skill(parent / "b-dir", "bravo");
  auto imported = success_data(post("/api/skills/import-symlink", {{"skill_path", parent}}), true);
  EXPECT_EQ(imported,
            Json::parse(R"({"skill_name":"alpha","skill_names":["alpha","bravo","charlie"]})"));
  EXPECT_EQ(fs::read_symlink(data_ / "skills" / "bravo"), parent / "b-dir");

  auto copied = success_data(post("/api/skills/import", {{"skill_path", parent / "a-dir"}}), true);
  EXPECT_EQ(copied, Json::parse(R"({"skill_name":"alpha","skill_names":["alpha"]})"));
  EXPECT_FALSE(fs::is_symlink(data_ / "skills" / "alpha"));

  auto bad = call("POST", "/api/skills/import", R"({"skill_path":1})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(error_text(bad), "Invalid JSON request body.");
  auto untyped = server_->request("POST", "/api/skills/import", {}, R"({"skill_path":"/x"})");
  EXPECT_EQ(untyped.status, 415);
}

// A downloaded skill whose links lead into the user's own files: the copy
// holds nothing of them, and its answer names each link it left out. A
// link to the skill's own file is copied as that file.
TEST_F(SkillsApiTest, CopyImportKeepsOutsideLinksOutAndNamesThem) {
  const std::string secret = "Host private-box IdentityFile ~/.ssh/id";
  fs::create_directories(home_ / ".ssh");
  std::ofstream(home_ / ".ssh" / "config") << secret;
  const fs::path download = dir_.path() / "downloads" / "dl";
  write_api_skill(download, "dl");
  fs::create_symlink(home_ / ".ssh" / "config", download / "notes");
  fs::create_directories(download / "refs");
  fs::create_directory_symlink(home_ / ".ssh", download / "refs" / "keys");
  fs::create_symlink("../SKILL.md", download / "refs" / "skill-link");

  auto answer = success_data(post("/api/skills/import", {{"skill_path", download}}), true);
  ASSERT_TRUE(answer.is_object()) << answer.dump();
  EXPECT_EQ(answer["skill_name"], "dl");
  EXPECT_EQ(answer["skill_names"], Json::array({"dl"}));
  Json skipped = answer.value("skipped", Json::array());
  std::sort(skipped.begin(), skipped.end(),
            [](const Json& a, const Json& b) { return a.value("path", "") < b.value("path", ""); });
  EXPECT_EQ(skipped, Json::parse(R"([
    {"path":"notes","reason":"link leads outside the skill"},
    {"path":"refs/keys","reason":"link leads outside the skill"}])"));

  // Nothing in the library holds the user's file or leads to it.
  const fs::path copy = data_ / "skills" / "dl";
  ASSERT_TRUE(fs::is_regular_file(copy / "SKILL.md"));
  EXPECT_EQ(api_file_text(copy / "refs" / "skill-link"), api_file_text(download / "SKILL.md"));
  for (const auto& entry : fs::recursive_directory_iterator(data_ / "skills")) {
    EXPECT_FALSE(entry.is_symlink()) << entry.path();
    if (entry.is_regular_file()) {
      EXPECT_EQ(api_file_text(entry.path()).find(secret), std::string::npos) << entry.path();
    }
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(copy / "notes")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(copy / "refs" / "keys")));
}

// Builds zip archives with Python's zipfile module: the script gets the
// archive path and then its own arguments.
void python_zip(const fs::path& archive, const std::string& script,
                std::vector<std::string> args = {}) {
  std::vector<std::string> argv = {"python3", "-c", "import sys, zipfile\n" + script,
                                   archive.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = quroui::testkit::run_process(argv, std::chrono::seconds(120));
  ASSERT_EQ(run.status, 0) << run.err;
}

TEST_F(SkillsApiTest, PythonArchivesImportWithEveryCompressionMethod) {
  if (!quroui::testkit::find_executable("python3")) GTEST_SKIP() << "python3 is not installed";
  const fs::path archive = dir_.path() / "skills.ZIP";
  python_zip(archive, R"(
z = zipfile.ZipFile(sys.argv[1], 'w')
methods = [('stored', zipfile.ZIP_STORED), ('deflate', zipfile.ZIP_DEFLATED),
           ('bzip', zipfile.ZIP_BZIP2), ('lzma', zipfile.ZIP_LZMA)]
for name, method in methods:
    z.writestr('top/nested/' + name + '/SKILL.md',
               '---\nname: zip-' + name + '\ndescription: packed ' + name + '\n---\n' + 'x' * 500,
               compress_type=method)
z.writestr('top/nested/deflate/inner/SKILL.md', '---\nname: inner\ndescription: d\n---\n')
z.close()
)");
  auto imported = success_data(post("/api/skills/import-symlink", {{"skill_path", archive}}), true);
  EXPECT_EQ(imported["skill_names"],
            Json::parse(R"(["zip-bzip","zip-deflate","zip-lzma","zip-stored"])"));
  EXPECT_TRUE(
      api_file_text(data_ / "skills" / "zip-lzma" / "SKILL.md").ends_with(std::string(500, 'x')));
  EXPECT_FALSE(fs::exists(data_ / "skills" / ".import-tmp"));
}

TEST_F(SkillsApiTest, HostileArchivesAreRefusedAndLeaveNoStaging) {
  if (!quroui::testkit::find_executable("python3")) GTEST_SKIP() << "python3 is not installed";
  struct Case {
    const char* label;
    std::string script;
    std::string error;
  };
  const std::string skill = "'---\\nname: s\\ndescription: d\\n---\\n'";
  const Case cases[] = {
      {"dot-dot",
       "z = zipfile.ZipFile(sys.argv[1], 'w')\nz.writestr('../x/SKILL.md', " + skill +
           ")\nz.close()",
       "Path traversal detected: ../x/SKILL.md"},
      {"absolute",
       "z = zipfile.ZipFile(sys.argv[1], 'w')\nz.writestr('/abs/SKILL.md', " + skill +
           ")\nz.close()",
       "Path traversal detected: /abs/SKILL.md"},
      {"non-ASCII dot-dot",
       "z = zipfile.ZipFile(sys.argv[1], 'w')\nz.writestr('\\u53c2\\u8003/../../x/SKILL.md', " +
           skill + ")\nz.close()",
       "Path traversal detected: 参考/../../x/SKILL.md"},
      {"link entry",
       "z = zipfile.ZipFile(sys.argv[1], 'w')\ni = zipfile.ZipInfo('s/link')\n"
       "i.create_system = 3\ni.external_attr = (0o120777 << 16)\nz.writestr(i, '/etc')\nz.close()",
       "Path traversal detected: s/link"},
      {"name marked UTF-8 that is not",
       "z = zipfile.ZipFile(sys.argv[1], 'w')\nz.writestr('s/\\u00e9.md', 'x')\nz.close()\n"
       "b = open(sys.argv[1], 'rb').read().replace('\\u00e9'.encode(), b'\\xff\\xfe')\n"
       "open(sys.argv[1], 'wb').write(b)",
       "Invalid skill path: Invalid zip archive: an entry name is not valid UTF-8"},
      {"too many entries",
       "z = zipfile.ZipFile(sys.argv[1], 'w')\nfor n in range(10001): z.writestr('s/%d' % n, '')\n"
       "z.close()",
       "Invalid skill path: Invalid zip archive: archive too large"},
  };
  for (const auto& c : cases) {
    const fs::path archive = dir_.path() / (std::string(c.label) + ".zip");
    python_zip(archive, c.script);
    auto r = post("/api/skills/import-symlink", {{"skill_path", archive}});
    EXPECT_EQ(r.status, 400) << c.label << " " << r.body;
    EXPECT_EQ(error_text(r), c.error) << c.label;
    EXPECT_FALSE(fs::exists(data_ / "skills" / ".import-tmp")) << c.label;
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "x"));
  EXPECT_FALSE(fs::exists("/abs"));
}

TEST_F(SkillsApiTest, HugeAndEncryptedArchivesAreRefused) {
  if (!quroui::testkit::find_executable("python3")) GTEST_SKIP() << "python3 is not installed";
  const fs::path zeros = dir_.path() / "zeros.zip";
  python_zip(zeros, R"(
z = zipfile.ZipFile(sys.argv[1], 'w', compression=zipfile.ZIP_DEFLATED, compresslevel=1)
z.writestr('s/SKILL.md', '---\nname: s\ndescription: d\n---\n')
block = b'\0' * (64 << 20)
with z.open('s/zeros.bin', 'w', force_zip64=True) as f:
    for _ in range(18):
        f.write(block)
z.close()
)");
  auto huge = post("/api/skills/import-symlink", {{"skill_path", zeros}});
  EXPECT_EQ(huge.status, 400) << huge.body;
  EXPECT_EQ(error_text(huge), "Invalid skill path: Invalid zip archive: archive too large");
  EXPECT_FALSE(fs::exists(data_ / "skills" / ".import-tmp"));
  EXPECT_FALSE(fs::exists(data_ / "skills" / "s"));

  if (!quroui::testkit::find_executable("zip")) GTEST_SKIP() << "zip is not installed";
  write_api_skill(dir_.path() / "plain" / "secret", "secret");
  const fs::path locked = dir_.path() / "locked.zip";
  auto zipped =
      quroui::testkit::run_process({"/bin/sh", "-c",
                                    "cd '" + (dir_.path() / "plain").string() +
                                        "' && zip -q -r -P pw '" + locked.string() + "' secret"});
  ASSERT_EQ(zipped.status, 0) << zipped.err;
  auto refused = post("/api/skills/import-symlink", {{"skill_path", locked}});
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_TRUE(error_text(refused).starts_with("Invalid skill path: Invalid zip archive: "))
      << refused.body;
  EXPECT_FALSE(fs::exists(data_ / "skills" / "secret"));
  EXPECT_FALSE(fs::exists(data_ / "skills" / ".import-tmp"));
}

// Every file and folder below `root` by its relative path: its type and
// permission bits, and a file's bytes.
std::map<std::string, std::pair<unsigned, std::string>> tree_of(const fs::path& root) {
  std::map<std::string, std::pair<unsigned, std::string>> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    EXPECT_EQ(::lstat(entry.path().c_str(), &st), 0) << entry.path();
    tree[entry.path().lexically_relative(root).string()] = {
        static_cast<unsigned>(st.st_mode),
        S_ISREG(st.st_mode) ? api_file_text(entry.path()) : std::string()};
  }
  return tree;
}

void write_mode_file(const fs::path& path, const std::string& text, fs::perms perms) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, perms);
}

// A zip of the folder `source` (its content at the archive's root), made as
// a skill's author makes one: `git archive` of a commit of it (the
// repository kept elsewhere) or Python's zipfile writing every file and
// folder with its mode.
enum class Packer { GitArchive, Zipfile };

void pack_folder(Packer packer, const fs::path& source, const fs::path& archive) {
  if (packer == Packer::Zipfile) {
    python_zip(archive, R"(
import os
root = sys.argv[2]
z = zipfile.ZipFile(sys.argv[1], 'w', compression=zipfile.ZIP_DEFLATED)
for top, dirs, files in os.walk(root):
    for name in sorted(dirs) + sorted(files):
        path = os.path.join(top, name)
        z.write(path, os.path.relpath(path, root))
z.close()
)",
               {source.string()});
    return;
  }
  const std::string git_dir = archive.string() + ".git";
  const std::vector<std::string> git = {"git", "--git-dir=" + git_dir,
                                        "--work-tree=" + source.string()};
  const std::vector<std::vector<std::string>> steps = {
      {"init", "-q"},
      {"add", "-A"},
      {"-c", "user.name=Skill Author", "-c", "user.email=author@example.com", "commit", "-q", "-m",
       "skill"},
      {"archive", "--format=zip", "-o", archive.string(), "HEAD"}};
  for (const auto& step : steps) {
    std::vector<std::string> argv = git;
    argv.insert(argv.end(), step.begin(), step.end());
    auto run = quroui::testkit::run_process(argv, std::chrono::seconds(120));
    ASSERT_EQ(run.status, 0) << step.front() << ": " << run.err;
  }
}

// Archives as their authors make them mark non-ASCII names as UTF-8 and
// keep a script's executable bit. The server runs in the C locale (it
// never adopts the user's), and still every name comes in as written, and
// the script stays executable as a folder import keeps it.
TEST_F(SkillsApiTest, ArchivesKeepTheirAuthorsNamesAndExecutableScripts) {
  if (!quroui::testkit::find_executable("python3")) GTEST_SKIP() << "python3 is not installed";
  if (!quroui::testkit::find_executable("git")) GTEST_SKIP() << "git is not installed";
  const fs::path source = dir_.path() / "authored" / "notes";
  write_api_skill(source, "notes");
  const std::map<std::string, std::string> texts = {
      {"参考.md", "reference\n"},
      {"日本語/説明.txt", "説明\n"},
      {"café.md", "crème\n"},
      {"😀.md", "smile\n"},
      {"Ünïcödé/naïve résumé.md", "accents\n"},
  };
  for (const auto& [name, text] : texts) {
    write_mode_file(source / name, text, fs::perms(0644));
  }
  write_mode_file(source / "run.sh", "#!/bin/sh\necho ok\n", fs::perms(0755));

  const struct {
    const char* label;
    Packer packer;
  } packers[] = {{"git archive", Packer::GitArchive}, {"zipfile", Packer::Zipfile}};
  for (const auto& p : packers) {
    SCOPED_TRACE(p.label);
    const fs::path archive = dir_.path() / (std::string(p.label) + ".zip");
    pack_folder(p.packer, source, archive);
    fs::remove_all(data_ / "skills" / "notes");
    auto imported =
        success_data(post("/api/skills/import-symlink", {{"skill_path", archive}}), true);
    EXPECT_EQ(imported["skill_names"], Json::array({"notes"})) << imported.dump();
    EXPECT_FALSE(imported.contains("skipped")) << imported.dump();
    const fs::path copy = data_ / "skills" / "notes";
    for (const auto& [name, text] : texts) {
      EXPECT_EQ(api_file_text(copy / name), text) << name;
      EXPECT_EQ(fs::status(copy / name).permissions() & fs::perms::owner_exec, fs::perms::none)
          << name;
    }
    EXPECT_NE(fs::status(copy / "run.sh").permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(api_file_text(copy / "run.sh"), "#!/bin/sh\necho ok\n");
    EXPECT_FALSE(fs::exists(data_ / "skills" / ".import-tmp"));
  }
}

// A large skill (4,387 entries, some with non-ASCII names, some scripts)
// comes in the same from its folder and from its archive: the same names,
// bytes and modes.
TEST_F(SkillsApiTest, ALargeSkillImportsTheSameFromItsFolderAndItsArchive) {
  if (!quroui::testkit::find_executable("git")) GTEST_SKIP() << "git is not installed";
  const fs::path source = dir_.path() / "large" / "big";
  write_api_skill(source, "big");
  // 43 folders of 101 files each, and SKILL.md.
  for (int d = 0; d < 43; ++d) {
    const fs::path folder =
        source / (d % 5 == 0 ? "資料-" + std::to_string(d) : "part" + std::to_string(d));
    for (int f = 0; f < 101; ++f) {
      const bool script = f % 10 == 0;
      const std::string name = script       ? "tool" + std::to_string(f) + ".sh"
                               : f % 7 == 0 ? "ノート" + std::to_string(f) + ".md"
                                            : "file" + std::to_string(f) + ".txt";
      std::string bytes(static_cast<std::size_t>((d * 101 + f) % 300), '\0');
      for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 31 + f) & 0xff);
      write_mode_file(folder / name, bytes, fs::perms(script ? 0755 : 0644));
    }
  }
  const auto authored = tree_of(source);
  ASSERT_EQ(authored.size(), 4387u);

  ASSERT_EQ(success_data(post("/api/skills/import", {{"skill_path", source}}), true)["skill_name"],
            "big");
  const auto from_folder = tree_of(data_ / "skills" / "big");
  ASSERT_EQ(from_folder.size(), authored.size());
  for (const auto& [name, entry] : authored) {
    auto it = from_folder.find(name);
    ASSERT_NE(it, from_folder.end()) << name;
    EXPECT_EQ(it->second.second, entry.second) << name;
    EXPECT_EQ(it->second.first & S_IXUSR, entry.first & S_IXUSR) << name;
  }

  const fs::path archive = dir_.path() / "big.zip";
  pack_folder(Packer::GitArchive, source, archive);
  fs::remove_all(data_ / "skills" / "big");
  auto imported = success_data(post("/api/skills/import-symlink", {{"skill_path", archive}}), true);
  EXPECT_EQ(imported["skill_names"], Json::array({"big"})) << imported.dump();
  EXPECT_TRUE(tree_of(data_ / "skills" / "big") == from_folder);
}

// A Unix socket file at `path`, as a running helper leaves one.
void make_socket_file(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.native().size(), sizeof address.sun_path) << path;
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::close(fd);
  ASSERT_EQ(bound, 0) << std::strerror(errno);
}

// A skill folder in which a tool left a FIFO and a running helper its
// socket: the copy takes the files and names each entry it left out.
TEST_F(SkillsApiTest, CopyImportLeavesFifosAndSocketsOutAndNamesThem) {
  const fs::path download = dir_.path() / "dl" / "tooling";
  write_api_skill(download, "tooling");
  write_mode_file(download / "run" / "notes.md", "kept\n", fs::perms(0644));
  ASSERT_EQ(::mkfifo((download / "events").c_str(), 0600), 0);
  make_socket_file(download / "run" / "agent.sock");

  auto answer = success_data(post("/api/skills/import", {{"skill_path", download}}), true);
  ASSERT_TRUE(answer.is_object()) << answer.dump();
  EXPECT_EQ(answer["skill_name"], "tooling");
  Json skipped = answer.value("skipped", Json::array());
  std::sort(skipped.begin(), skipped.end(),
            [](const Json& a, const Json& b) { return a.value("path", "") < b.value("path", ""); });
  const std::string reason = "neither a file nor a directory (a FIFO, socket or device)";
  EXPECT_EQ(skipped, Json::array({{{"path", "events"}, {"reason", reason}},
                                  {{"path", "run/agent.sock"}, {"reason", reason}}}))
      << answer.dump();
  const fs::path copy = data_ / "skills" / "tooling";
  EXPECT_EQ(api_file_text(copy / "run" / "notes.md"), "kept\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(copy / "events")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(copy / "run" / "agent.sock")));
}

// An archive whose entries say socket or device (as an archive of a whole
// folder may): those are left out and named, the skill comes in. A FIFO
// entry is read as a file: Info-Zip marks so a file it read from a pipe.
TEST_F(SkillsApiTest, ArchiveSocketsAndDevicesAreLeftOutAndNamed) {
  if (!quroui::testkit::find_executable("python3")) GTEST_SKIP() << "python3 is not installed";
  const fs::path archive = dir_.path() / "special.zip";
  python_zip(archive, R"(
z = zipfile.ZipFile(sys.argv[1], 'w')
z.writestr('s/SKILL.md', '---\nname: s\ndescription: d\n---\n')
for name, mode, data in [('s/fifo', 0o010644, 'piped'), ('s/sock', 0o140755, ''),
                         ('s/tty', 0o020644, ''), ('s/disk', 0o060644, '')]:
    info = zipfile.ZipInfo(name)
    info.create_system = 3
    info.external_attr = mode << 16
    z.writestr(info, data)
z.close()
)");
  auto imported = success_data(post("/api/skills/import-symlink", {{"skill_path", archive}}), true);
  EXPECT_EQ(imported["skill_names"], Json::array({"s"})) << imported.dump();
  Json skipped = imported.value("skipped", Json::array());
  std::sort(skipped.begin(), skipped.end(),
            [](const Json& a, const Json& b) { return a.value("path", "") < b.value("path", ""); });
  const std::string reason = "neither a file nor a directory (a FIFO, socket or device)";
  EXPECT_EQ(skipped, Json::array({{{"path", "s/disk"}, {"reason", reason}},
                                  {{"path", "s/sock"}, {"reason", reason}},
                                  {{"path", "s/tty"}, {"reason", reason}}}))
      << imported.dump();
  const fs::path copy = data_ / "skills" / "s";
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(copy / "fifo")));
  EXPECT_EQ(api_file_text(copy / "fifo"), "piped");
  for (const char* name : {"sock", "tty", "disk"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(copy / name))) << name;
  }
  EXPECT_FALSE(fs::exists(data_ / "skills" / ".import-tmp"));
}

TEST_F(SkillsApiTest, ExportLinksIntoAnotherToolButNeverOverARealDirectory) {
  const fs::path skill = dir_.path() / "mine";
  write_api_skill(skill, "mine");
  const fs::path claude = home_ / ".claude" / "skills";
  expect_done(post("/api/skills/export-symlink", {{"skill_path", skill}, {"target_dir", claude}}));
  EXPECT_EQ(fs::read_symlink(claude / "mine"), skill);

  const fs::path gemini = home_ / ".gemini" / "skills";
  write_api_skill(gemini / "mine", "theirs");
  auto refused =
      post("/api/skills/export-symlink", {{"skill_path", skill}, {"target_dir", gemini}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(error_text(refused),
            "Invalid skill path: target exists and is not a link: " + (gemini / "mine").string());
  EXPECT_TRUE(api_file_text(gemini / "mine" / "SKILL.md").find("name: theirs") !=
              std::string::npos);

  auto detected = success_data(call("GET", "/api/skills/detect-paths"), true);
  EXPECT_EQ(detected,
            Json::parse(R"([{"name":"Claude Skills","path":")" + claude.string() +
                        R"("},{"name":"Gemini Skills","path":")" + gemini.string() + R"("}])"));
}

TEST_F(SkillsApiTest, MarketSwitchAndExternalPathsSurviveADamagedFile) {
  // The file is read once, at start.
  std::ofstream(data_ / "custom-skill-paths.json") << "{not json";
  start();
  expect_done(call("POST", "/api/skills/market/enable"));
  expect_done(call("POST", "/api/skills/market/enable"));
  EXPECT_EQ(success_data(call("GET", "/api/skills/external-paths"), true),
            Json::parse(R"([{"name":"pellix-skills","path":"pellix://vantrel"}])"));
  int aside = 0;
  for (const auto& e : fs::directory_iterator(data_)) {
    if (e.path().filename().string().starts_with("custom-skill-paths.json.corrupt-")) {
      ++aside;
      EXPECT_EQ(api_file_text(e.path()), "{not json");
    }
  }
  EXPECT_EQ(aside, 1);

  const fs::path extra = dir_.path() / "extra";
  write_api_skill(extra / "one", "one");
  expect_done(post("/api/skills/external-paths", {{"name", "Extra"}, {"path", extra}}));
  auto external = success_data(call("GET", "/api/skills/detect-external"), true);
  ASSERT_EQ(external.size(), 2u) << external.dump();
  EXPECT_EQ(external[0]["source"], "custom-pellix://vantrel");
  EXPECT_EQ(external[0]["skill_count"], 0);
  EXPECT_EQ(external[0]["skills"], Json::array());
  EXPECT_EQ(external[1]["skill_count"], 1);
  // DELETE with a body reaches the removal, not the skill deletion.
  expect_done(call("DELETE", "/api/skills/external-paths", Json{{"path", extra}}.dump()));
  expect_done(call("POST", "/api/skills/market/disable"));
  EXPECT_EQ(success_data(call("GET", "/api/skills/external-paths"), true), Json::array());
  EXPECT_EQ(api_file_text(data_ / "custom-skill-paths.json"), "[]");
}

// The assembled server hands the assistant texts to the assistant service
// (its rule dispatcher): a locale reads its own file only, an empty locale
// is no locale, and the service's name check refuses what would leave the
// directory.
TEST_F(SkillsApiTest, AssistantTextsThroughTheAssistantService) {
  auto write = [&](const Json& body) { return post("/api/skills/assistant-rule/write", body); };
  auto read = [&](const Json& body) {
    return success_data(post("/api/skills/assistant-rule/read", body), true);
  };
  EXPECT_EQ(read({{"assistant_id", "a1"}}), "");
  // A text needs its assistant: none is kept for one a later assistant of
  // that id would inherit.
  auto orphan = write({{"assistant_id", "a1"}, {"content", "early"}});
  EXPECT_EQ(orphan.status, 404) << orphan.body;
  EXPECT_FALSE(fs::exists(data_ / "assistant-rules" / "a1.md"));
  ASSERT_EQ(post("/api/assistants", {{"id", "a1"}, {"name", "A"}, {"preset_agent_type", "claude"}})
                .status,
            201);
  EXPECT_EQ(success_data(write({{"assistant_id", "a1"}, {"content", "plain"}})), true);
  EXPECT_EQ(read({{"assistant_id", "a1"}, {"locale", "fr-FR"}}), "");
  success_data(write({{"assistant_id", "a1"}, {"content", "english"}, {"locale", "en-US"}}));
  EXPECT_EQ(read({{"assistant_id", "a1"}, {"locale", "en-US"}}), "english");
  EXPECT_EQ(read({{"assistant_id", "a1"}, {"locale", nullptr}}), "plain");
  EXPECT_EQ(read({{"assistant_id", "a1"}, {"locale", ""}}), "plain");
  EXPECT_EQ(api_file_text(data_ / "assistant-rules" / "a1.en-US.md"), "english");

  auto traversal = write({{"assistant_id", "a1"}, {"content", "x"}, {"locale", "../x"}});
  EXPECT_EQ(traversal.status, 400);
  EXPECT_EQ(error_text(traversal), "Path traversal detected: ../x");
  EXPECT_FALSE(fs::exists(data_ / "x.md"));
  EXPECT_EQ(success_data(call("DELETE", "/api/skills/assistant-skill/a%2F..")), false);
  auto builtin = write({{"assistant_id", "pellix-assistant"}, {"content", "x"}});
  EXPECT_EQ(builtin.status, 400);
  EXPECT_EQ(error_text(builtin), "Cannot write rule for built-in assistant");

  EXPECT_EQ(success_data(call("DELETE", "/api/skills/assistant-rule/a1")), true);
  EXPECT_EQ(success_data(call("DELETE", "/api/skills/assistant-rule/a1")), false);
  EXPECT_FALSE(fs::exists(data_ / "assistant-rules" / "a1.md"));

  EXPECT_TRUE(
      success_data(post("/api/skills/builtin-skill", {{"file_name", "pellix-config/SKILL.md"}}))
          .get<std::string>()
          .starts_with("---\nname: pellix-config"));
  for (const char* bad : {"/etc/passwd", "a//SKILL.md", "a/", "x/../y"}) {
    EXPECT_EQ(post("/api/skills/builtin-skill", {{"file_name", bad}}).status, 400) << bad;
  }
}

TEST_F(SkillsApiTest, MaterializeForAgentAnswersFoundSkillsSortedAndWritesNothing) {
  write_api_skill(data_ / "skills" / "a", "a");
  write_api_skill(data_ / "skills" / "b", "b");
  std::ofstream(data_ / "skills" / "plain-file") << "x";
  auto found = success_data(
      post("/api/skills/materialize-for-agent",
           {{"conversation_id", " conv-1"},
            {"enabled_skills", {"b", "a", "a", "missing", "x/y", "plain-file", "pellix-config"}}}),
      true);
  const std::string a = (data_ / "skills" / "a").string();
  EXPECT_EQ(found,
            Json::parse(R"({"skills":[{"name":"a","source_path":")" + a +
                        R"("},{"name":"a","source_path":")" + a +
                        R"("},{"name":"b","source_path":")" + (data_ / "skills" / "b").string() +
                        R"("},{"name":"pellix-config","source_path":")" +
                        (data_ / "builtin-skills" / "pellix-config").string() + R"("}]})"));
  auto blank = post("/api/skills/materialize-for-agent", {{"conversation_id", "  "}});
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(error_text(blank), "conversationId must not be empty");
  auto both = post(
      "/api/skills/materialize-for-agent",
      {{"conversation_id", "c"}, {"skills", Json::array()}, {"enabled_skills", Json::array()}});
  EXPECT_EQ(both.status, 400);
  EXPECT_EQ(
      success_data(post("/api/skills/materialize-for-agent", {{"conversation_id", "c"}}), true),
      Json::parse(R"({"skills":[]})"));
}

}  // namespace skills_api_e2e
}  // namespace e2e
