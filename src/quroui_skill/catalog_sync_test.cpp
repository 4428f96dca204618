#include "quroui_skill/catalog_sync.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "support/temp_dir.h"

namespace quroui::skill {
namespace {

namespace fs = std::filesystem;
using base::Json;

TEST(VantrelCatalog, PayloadShapesAndItemFields) {
  struct Case {
    const char* label;
    const char* payload;
    // "name|description|auto|document" per skill, or the error text.
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"bare array", R"([{"name":"a","description":"d"}])", {"a|d|0|-"}},
      {"skills member", R"({"skills":[{"name":"a"}]})", {"a|a|0|-"}},
      {"data array", R"({"data":[{"name":"a"}]})", {"a|a|0|-"}},
      {"data.skills", R"({"data":{"skills":[{"name":"a"}]}})", {"a|a|0|-"}},
      {"none", R"({"items":[]})", {"error:Vantrel catalog response did not contain skills"}},
      {"not an object", R"(7)", {"error:Vantrel catalog response did not contain skills"}},
      {"null skills", R"({"skills":null})", {"error:Vantrel catalog skills must be an array"}},
      {"object skills", R"({"skills":{}})", {"error:Vantrel catalog skills must be an array"}},
      {"id summary auto",
       R"([{"id":"  spaced  ","summary":"sum","auto":true}])",
       {"spaced|sum|1|-"}},
      {"number name falls to id", R"([{"name":5,"id":"x"}])", {"x|x|0|-"}},
      {"skipped items", R"([3,{"name":"  "},{"description":"x"},{"slug":"ok"}])", {"ok|ok|0|-"}},
      {"blank document is absent",
       R"([{"name":"a","document":"  ","content":"text"}])",
       {"a|a|0|-"}},
      {"inline document kept", R"([{"name":"a","skillMd":" doc "}])", {"a|a|0| doc "}},
      {"traversal fails all",
       R"([{"name":"ok"},{"name":"../x"}])",
       {"error:Path traversal detected: ../x"}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_vantrel_catalog_payload(Json::parse(c.payload));
    std::vector<std::string> seen;
    if (!parsed) {
      const auto& e = parsed.error();
      seen.push_back("error:" + (e.kind() == extension::ExtensionError::Kind::InvalidRequest
                                     ? e.detail()
                                     : e.message()));
    } else {
      for (const auto& s : parsed->skills) {
        seen.push_back(s.name + "|" + s.description + "|" + (s.auto_inject ? "1" : "0") + "|" +
                       s.document.value_or("-"));
      }
    }
    EXPECT_EQ(seen, c.expected) << c.label;
  }
}

TEST(VantrelCatalog, DocumentUrlsAndContents) {
  EXPECT_EQ(vantrel_document_url("http://h/api/catalog//", "s").value(), "http://h/api/s/document");
  EXPECT_EQ(vantrel_document_url("http://h/api/list/", "s").value(),
            "http://h/api/list/s/document");
  EXPECT_FALSE(vantrel_document_url("http://h/", "a/b"));
  EXPECT_EQ(extract_vantrel_document_content(Json("bare")), "bare");
  EXPECT_EQ(extract_vantrel_document_content(Json::parse(R"({"markdown":"m"})")), "m");
  EXPECT_EQ(extract_vantrel_document_content(Json::parse(R"({"data":{"skillMd":"x"}})")), "x");
  EXPECT_EQ(extract_vantrel_document_content(Json::parse(R"({"data":"s"})")), "s");
  EXPECT_EQ(extract_vantrel_document_content(Json::parse(R"({"data":3})")), std::nullopt);
  EXPECT_EQ(extract_vantrel_document_content(Json::parse(R"({"content":""})")), "");
}

TEST(VantrelCatalog, ErrorMessagesAreSummarisedAndRedacted) {
  struct Case {
    int status;
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      {401, R"({"code":"bad_key","data":{"message":"key sk-live123 rejected"}})",
       "Vantrel request returned HTTP 401 Unauthorized: bad_key: key [REDACTED] rejected"},
      {404, "", "Vantrel request returned HTTP 404 Not Found"},
      {500, "  \n ", "Vantrel request returned HTTP 500 Internal Server Error"},
      {500, R"({"message":""})",
       R"(Vantrel request returned HTTP 500 Internal Server Error: {"message":""})"},
      {502, "line one\n\nline  two",
       "Vantrel request returned HTTP 502 Bad Gateway: line one line two"},
      {403, R"(token "pk_abc"; and (sk-x))",
       R"(Vantrel request returned HTTP 403 Forbidden: token "[REDACTED]"; and (sk-x))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vantrel_http_error_message(c.status, c.body), c.expected) << c.body;
  }
  const std::string long_body(1000, 'x');
  EXPECT_EQ(vantrel_http_error_message(500, long_body),
            "Vantrel request returned HTTP 500 Internal Server Error: " + std::string(240, 'x'));
}

TEST(VantrelCatalog, LoggedUrlsLoseUserinfoAndQuery) {
  EXPECT_EQ(vantrel_loggable_url("https://u:secret@h:8/p/catalog?token=x#f"),
            "https://h:8/p/catalog");
  EXPECT_EQ(vantrel_loggable_url("http://h/p"), "http://h/p");
  EXPECT_EQ(vantrel_loggable_url("http://user@h"), "http://h");
}

TEST(VantrelCatalog, CacheFilesAndCounts) {
  testkit::TempDir dir;
  extension::SkillPaths paths;
  paths.builtin_skills_dir = dir.path() / "builtin";
  VantrelCatalog catalog{
      {{"b", "B", "---\nname: b\ndescription: B\n---\n", true}, {"a", "A", std::nullopt, false}}};
  auto written = materialize_vantrel_catalog(paths, catalog);
  ASSERT_TRUE(written);
  ASSERT_EQ(written->skills.size(), 2u);
  EXPECT_EQ(written->skills[0].name, "a");
  ASSERT_EQ(written->auto_skills.size(), 1u);
  EXPECT_EQ(written->auto_skills[0].path, "vantrel/b/SKILL.md");
  std::ifstream meta(paths.builtin_skills_dir / "vantrel" / "b" / ".pellix-vantrel.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(meta), {}), "{\n  \"auto_inject\": true\n}");
  EXPECT_FALSE(fs::exists(paths.builtin_skills_dir / "vantrel" / "a" / "SKILL.md"));
  EXPECT_TRUE(fs::exists(paths.builtin_skills_dir / "vantrel" / "a" / ".pellix-vantrel.json"));
}

}  // namespace
}  // namespace quroui::skill
