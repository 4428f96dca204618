// Our session tokens against an independent implementation (Debian's
// python3-jwt) in both directions. Skipped where the tool is missing.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/json.h"
#include "quroui_auth/jwt.h"

namespace quroui::auth {
namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr std::int64_t kNowS = 1'700'000'000;

std::string shell_quote(std::string_view arg) {
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

struct RunResult {
  int exit_code = -1;
  std::string out;
};

RunResult run_pyjwt(const std::vector<std::string>& args) {
  std::string command = std::string(kPython) + " " +
                        shell_quote(QUROUI_SOURCE_DIR "/src/quroui_auth/testdata/jwt_interop.py");
  for (const auto& a : args) command += " " + shell_quote(a);
  RunResult r;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) r.out.append(buf, n);
  const int status = ::pclose(pipe);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

class JwtInteropTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::string probe = std::string(kPython) + " -c 'import jwt' >/dev/null 2>&1";
    if (std::system(probe.c_str()) != 0) GTEST_SKIP() << "python3-jwt is not installed";
  }
  Clock clock_ = [] { return kNowS * 1000; };
};

TEST_F(JwtInteropTest, PyJwtAcceptsOurTokens) {
  // Secrets are used as text, never Base64-decoded: a generated one too.
  for (std::string secret : {std::string("plain secret"), generate_jwt_secret()}) {
    JwtService jwt(secret, JwtOptions{clock_, nullptr});
    auto token = jwt.sign("user_0193",
                          "al\xC3\xAF"
                          "ce");
    ASSERT_TRUE(token);
    auto r = run_pyjwt({"verify", secret, *token, std::to_string(kNowS)});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    auto claims = base::Json::parse(r.out);
    EXPECT_EQ(claims["user_id"], "user_0193");
    EXPECT_EQ(claims["username"],
              "al\xC3\xAF"
              "ce");
    EXPECT_EQ(claims["iat"], kNowS);
    EXPECT_EQ(claims["exp"], kNowS + 86400);
    EXPECT_EQ(claims["iss"], "quroui");
    EXPECT_EQ(claims["aud"], "quroui-webui");

    auto wrong = run_pyjwt({"verify", secret + "x", *token, std::to_string(kNowS)});
    EXPECT_EQ(wrong.exit_code, 1) << wrong.out;
  }
}

TEST_F(JwtInteropTest, WeAcceptPyJwtTokens) {
  auto r = run_pyjwt(
      {"sign", "shared", "u7", "bob", std::to_string(kNowS), std::to_string(kNowS + 86400)});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  JwtService jwt("shared", JwtOptions{clock_, nullptr});
  auto claims = jwt.verify(r.out);
  ASSERT_TRUE(claims) << claims.error().message();
  EXPECT_EQ(*claims,
            (TokenPayload{"u7", "bob", static_cast<std::uint64_t>(kNowS),
                          static_cast<std::uint64_t>(kNowS + 86400), "quroui", "quroui-webui"}));
  EXPECT_FALSE(JwtService("other", JwtOptions{clock_, nullptr}).verify(r.out));

  // Expired by PyJWT's clock, beyond our leeway, is expired for us too.
  auto old = run_pyjwt(
      {"sign", "shared", "u7", "bob", std::to_string(kNowS - 90000), std::to_string(kNowS - 61)});
  ASSERT_EQ(old.exit_code, 0);
  EXPECT_EQ(jwt.verify(old.out).error(), AuthError::TokenExpired());
}

}  // namespace
}  // namespace quroui::auth
