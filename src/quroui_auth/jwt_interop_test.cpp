// Our session tokens against an independent implementation (Debian's
// python3-jwt) in both directions. Skipped where the tool is missing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "quroui_auth/jwt.h"
#include "support/child_process.h"

namespace quroui::auth {
namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr std::int64_t kNowS = 1'700'000'000;

// Runs the PyJWT side of the check with `args`.
testkit::ProcessResult run_pyjwt(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {
      kPython, std::string(QUROUI_SOURCE_DIR) + "/src/quroui_auth/testdata/jwt_interop.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testkit::run_process(std::move(argv));
}

class JwtInteropTest : public testing::Test {
 protected:
  void SetUp() override {
    if (testkit::run_process({kPython, "-c", "import jwt"}).status != 0) {
      GTEST_SKIP() << "python3-jwt is not installed";
    }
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
    ASSERT_EQ(r.status, 0) << r.out;
    auto claims = base::Json::parse(r.out);
    EXPECT_EQ(claims["user_id"], "user_0193");
    EXPECT_EQ(claims["username"],
              "al\xC3\xAF"
              "ce");
    EXPECT_EQ(claims["iat"], kNowS);
    EXPECT_EQ(claims["exp"], kNowS + 86400);
    EXPECT_EQ(claims["iss"], "quroui");
    EXPECT_EQ(claims["aud"], "quroui-webui");
    EXPECT_TRUE(claims["jti"].is_string());

    auto wrong = run_pyjwt({"verify", secret + "x", *token, std::to_string(kNowS)});
    EXPECT_EQ(wrong.status, 1) << wrong.out;
  }
}

TEST_F(JwtInteropTest, WeAcceptPyJwtTokens) {
  auto r = run_pyjwt(
      {"sign", "shared", "u7", "bob", std::to_string(kNowS), std::to_string(kNowS + 86400)});
  ASSERT_EQ(r.status, 0) << r.out;
  JwtService jwt("shared", JwtOptions{clock_, nullptr});
  auto claims = jwt.verify(r.out);
  ASSERT_TRUE(claims) << claims.error().message();
  EXPECT_EQ(*claims, (TokenPayload{"u7", "bob", static_cast<std::uint64_t>(kNowS),
                                   static_cast<std::uint64_t>(kNowS + 86400), "quroui",
                                   "quroui-webui", std::nullopt}));
  EXPECT_FALSE(JwtService("other", JwtOptions{clock_, nullptr}).verify(r.out));

  // Expired by PyJWT's clock, beyond our leeway, is expired for us too.
  auto old = run_pyjwt(
      {"sign", "shared", "u7", "bob", std::to_string(kNowS - 90000), std::to_string(kNowS - 61)});
  ASSERT_EQ(old.status, 0);
  EXPECT_EQ(jwt.verify(old.out).error(), AuthError::TokenExpired());
}

}  // namespace
}  // namespace quroui::auth
