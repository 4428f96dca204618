// QR-code login as a real browser performs it: the desktop host (local mode)
// asks the server for a one-time token, a headless Chromium opens the QR page
// with it, and the page's own script trades the token for a session.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "headless_chromium.h"
#include "server_process.h"
#include "support/child_process.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::string unescape_html(std::string text) {
  static const std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
  for (const auto& [entity, plain] : kEntities) {
    for (auto pos = text.find(entity); pos != std::string::npos;
         pos = text.find(entity, pos + plain.size())) {
      text.replace(pos, entity.size(), plain);
    }
  }
  return text;
}

// The status line of the QR page: its look (class) and its text.
struct StatusLine {
  std::string look;
  std::string text;
};

std::optional<StatusLine> status_line(const std::string& dom) {
  static const std::regex kStatus(R"re(<p id="status"(?: class="([^"]*)")?>([^<]*)</p>)re");
  std::smatch m;
  if (!std::regex_search(dom, m, kStatus)) return std::nullopt;
  return StatusLine{m[1].str(), unescape_html(m[2].str())};
}

// The body of a JSON answer as Chromium shows it: the text of its <pre>.
std::optional<Json> shown_json(const std::string& dom) {
  static const std::regex kPre(R"re(<pre[^>]*>([\s\S]*?)</pre>)re");
  std::smatch m;
  if (!std::regex_search(dom, m, kPre)) return std::nullopt;
  Json value = Json::parse(unescape_html(m[1].str()), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

const std::vector<std::pair<std::string, std::string>> kJson = {
    {"Content-Type", "application/json"}};

class QrLoginPage : public testing::Test {
 protected:
  void SetUp() override {
    const auto chromium = quroui::testkit::find_executable("chromium");
    ASSERT_TRUE(chromium)
        << "chromium was not found on PATH; the QR login page is tested in headless Chromium, "
           "which scripts/setup.sh installs";
    chromium_ = chromium->string();
    server_.emplace(ServerProcess::local(dir_.path() / "data"));
  }

  std::string url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + target;
  }

  // Asks for a QR token as the desktop host does.
  std::string generate_token() {
    auto res = server_->request("POST", "/api/webui/generate-qr-token");
    EXPECT_EQ(res.status, 200) << res.body;
    Json body = Json::parse(res.body, nullptr, false);
    if (body.is_discarded() || !body.contains("data")) return {};
    EXPECT_EQ(body["success"], true);
    std::string token = body["data"].value("token", "");
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}"))) << token;
    return token;
  }

  // Opens `target` in the browser profile `profile` and checks the run ended
  // by itself.
  std::string open(const std::string& target, const std::string& profile) {
    auto run = dump_dom(chromium_, dir_.path() / profile, url(target));
    EXPECT_FALSE(run.timed_out) << "Chromium did not finish; its log:\n" << run.log;
    EXPECT_EQ(run.status, 0) << run.log;
    return run.dom;
  }

  Json system_user() {
    auto res = server_->get("/api/auth/internal/users/system");
    EXPECT_EQ(res.status, 200) << res.body;
    Json body = Json::parse(res.body, nullptr, false);
    return body.is_discarded() ? Json() : body["data"];
  }

  TempDir dir_;
  std::string chromium_;
  std::optional<ServerProcess> server_;
};

TEST_F(QrLoginPage, PageLogsTheBrowserInAndSpendsTheToken) {
  // The desktop host names the administrator account; a QR login always
  // opens a session of that account.
  auto renamed = server_->request("POST", "/api/webui/change-username", kJson,
                                  R"({"new_username":"qr-owner"})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  ASSERT_TRUE(system_user()["last_login"].is_null());
  auto anonymous = server_->get("/api/auth/user");
  ASSERT_EQ(anonymous.status, 401) << anonymous.body;

  const std::string token = generate_token();
  ASSERT_FALSE(token.empty());

  const std::string dom = open("/qr-login?token=" + token, "profile");
  auto status = status_line(dom);
  ASSERT_TRUE(status) << dom;
  EXPECT_EQ(status->text, "Login successful! Redirecting...") << dom;
  EXPECT_EQ(status->look, "success");

  // The server spent the token on the page's request and recorded the login.
  auto again =
      server_->request("POST", "/api/auth/qr-login", kJson, R"({"qr_token":")" + token + R"("})");
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.body,
            R"({"success":false,"error":"QR token already used","code":"UNAUTHORIZED"})");
  EXPECT_TRUE(system_user()["last_login"].is_number_integer());

  // The session cookie (HttpOnly, so out of the page's reach) stayed in the
  // browser profile, and the server accepts it as the administrator's session.
  const std::string me = open("/api/auth/user", "profile");
  auto shown = shown_json(me);
  ASSERT_TRUE(shown) << me;
  EXPECT_EQ(*shown, Json::parse(R"({"success":true,"user":{"id":"system_default_user",
                                                            "username":"qr-owner"}})"));
}

TEST_F(QrLoginPage, PageShowsWhyItCouldNotLogIn) {
  const std::string spent = generate_token();
  auto login =
      server_->request("POST", "/api/auth/qr-login", kJson, R"({"qr_token":")" + spent + R"("})");
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string live = generate_token();
  ASSERT_FALSE(spent.empty());
  ASSERT_FALSE(live.empty());

  struct Case {
    std::string name;
    std::string target;
    std::string text;
  };
  const Case cases[] = {
      {"no token", "/qr-login", "Error: No token provided"},
      {"empty token", "/qr-login?token=", "Error: No token provided"},
      {"token never issued (a live one in upper case)", "/qr-login?token=" + upper(live),
       "Login failed: Invalid QR token"},
      {"token already spent", "/qr-login?token=" + spent, "Login failed: QR token already used"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dom = open(c.target, "profile-" + std::to_string(n++));
    auto status = status_line(dom);
    ASSERT_TRUE(status) << dom;
    EXPECT_EQ(status->text, c.text) << dom;
    EXPECT_EQ(status->look, "error");
  }
}

}  // namespace
}  // namespace e2e
