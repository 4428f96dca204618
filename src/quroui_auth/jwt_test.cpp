#include "quroui_auth/jwt.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdlib.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "quroui_auth/test_support.h"
#include "support/temp_dir.h"

namespace quroui::auth {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kT0 = 1'700'000'000'000;  // ms

std::string b64url(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(n);
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// A token made by hand: the given header and claims, signed with `md`
// (nullptr: an empty signature).
std::string forge(std::string_view header, std::string_view claims, std::string_view secret,
                  const EVP_MD* md = EVP_sha256()) {
  std::string signing = b64url(header) + "." + b64url(claims);
  std::string sig;
  if (md != nullptr) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    HMAC(md, secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(signing.data()), signing.size(), mac, &len);
    sig.assign(reinterpret_cast<char*>(mac), len);
  }
  return signing + "." + b64url(sig);
}

std::string claims(std::int64_t exp_s, std::string_view iss = "quroui",
                   std::string_view aud = "quroui-webui") {
  return fmt::format(
      R"({{"user_id":"u1","username":"alice","iat":{},"exp":{},"iss":"{}","aud":"{}"}})",
      exp_s - 86400, exp_s, iss, aud);
}

class JwtTest : public testing::Test {
 protected:
  std::atomic<std::int64_t> now_{kT0};
  Clock clock_ = [this] { return now_.load(); };
  JwtService jwt_{"test-secret", JwtOptions{clock_, nullptr}};
};

TEST_F(JwtTest, SignsTheClaimsAndVerifiesThem) {
  auto token = jwt_.sign("u1", "alice");
  ASSERT_TRUE(token);
  auto claims = jwt_.verify(*token);
  ASSERT_TRUE(claims) << claims.error().message();
  ASSERT_TRUE(claims->jti.has_value());
  EXPECT_EQ(claims->jti->size(), 32u);
  EXPECT_EQ(*claims, (TokenPayload{"u1", "alice", 1'700'000'000, 1'700'086'400, "quroui",
                                   "quroui-webui", claims->jti}));
  // The header is the standard one and the claims keep their order.
  const auto dot = token->find('.');
  EXPECT_EQ(token->substr(0, dot), b64url(R"({"typ":"JWT","alg":"HS256"})"));
}

TEST_F(JwtTest, VerificationTable) {
  const std::int64_t exp = kT0 / 1000 + 86400;
  const std::string header = R"({"typ":"JWT","alg":"HS256"})";
  const std::string good = forge(header, claims(exp), "test-secret");
  std::string tampered = good;
  tampered[good.find('.') + 5] ^= 1;  // one bit of the claims

  using K = AuthError::Kind;
  struct Case {
    const char* name;
    std::string token;
    std::int64_t at_s;  // the clock when verifying
    std::optional<K> failure;
    const char* reason;  // for TokenInvalid: a part of the reason
  };
  const Case cases[] = {
      {"valid", good, kT0 / 1000, std::nullopt, ""},
      {"60 s past exp", good, exp + 60, std::nullopt, ""},
      {"61 s past exp", good, exp + 61, K::TokenExpired, ""},
      {"wrong issuer", forge(header, claims(exp, "other"), "test-secret"), kT0 / 1000,
       K::TokenInvalid, "InvalidIssuer"},
      {"wrong audience", forge(header, claims(exp, "quroui", "other"), "test-secret"), kT0 / 1000,
       K::TokenInvalid, "InvalidAudience"},
      {"other secret", forge(header, claims(exp), "other-secret"), kT0 / 1000, K::TokenInvalid,
       "InvalidSignature"},
      {"tampered claims", tampered, kT0 / 1000, K::TokenInvalid, "JWT verification failed"},
      {"HS384", forge(R"({"typ":"JWT","alg":"HS384"})", claims(exp), "test-secret", EVP_sha384()),
       kT0 / 1000, K::TokenInvalid, "InvalidAlgorithm"},
      {"unsigned", forge(R"({"typ":"JWT","alg":"none"})", claims(exp), "test-secret", nullptr),
       kT0 / 1000, K::TokenInvalid, "InvalidAlgorithm"},
      {"RS256 header", forge(R"({"typ":"JWT","alg":"RS256"})", claims(exp), "test-secret"),
       kT0 / 1000, K::TokenInvalid, "InvalidAlgorithm"},
      {"missing claim",
       forge(header,
             R"({"user_id":"u1","iat":1,"exp":99999999999,"iss":"quroui","aud":"quroui-webui"})",
             "test-secret"),
       kT0 / 1000, K::TokenInvalid, "missing field `username`"},
      {"no exp",
       forge(header,
             R"({"user_id":"u1","username":"a","iat":1,"iss":"quroui","aud":"quroui-webui"})",
             "test-secret"),
       kT0 / 1000, K::TokenInvalid, "exp"},
      {"negative iat",
       forge(
           header,
           R"({"user_id":"u1","username":"a","iat":-1,"exp":99999999999,"iss":"quroui","aud":"quroui-webui"})",
           "test-secret"),
       kT0 / 1000, K::TokenInvalid, "JWT verification failed"},
      {"two segments", good.substr(0, good.rfind('.')), kT0 / 1000, K::TokenInvalid,
       "InvalidToken"},
      {"garbage", "not a token", kT0 / 1000, K::TokenInvalid, "JWT verification failed"},
  };
  for (const auto& c : cases) {
    now_ = c.at_s * 1000;
    auto r = jwt_.verify(c.token);
    if (!c.failure) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), *c.failure) << c.name << ": " << r.error().message();
    EXPECT_NE(r.error().message().find(c.reason), std::string::npos)
        << c.name << ": " << r.error().message();
  }
}

TEST_F(JwtTest, RevokedTokensAreRefusedWhateverElseIsWrong) {
  auto token = jwt_.sign("u1", "alice");
  auto other = jwt_.sign("u2", "bob");
  jwt_.blacklist_token("this is no token");  // harmless
  EXPECT_TRUE(jwt_.verify(*token));
  auto shared = std::make_shared<JwtService>("test-secret", JwtOptions{clock_, nullptr});
  auto check = token_check(shared);
  EXPECT_TRUE(check(*token));
  shared->blacklist_token(*token);
  EXPECT_FALSE(check(*token));
  EXPECT_FALSE(check("garbage"));

  jwt_.blacklist_token(*token);
  EXPECT_EQ(jwt_.verify(*token).error(), AuthError::TokenBlacklisted());
  EXPECT_TRUE(jwt_.verify(*other));

  now_ += (86400 + 61) * 1000;  // expired as well
  EXPECT_EQ(jwt_.verify(*token).error(), AuthError::TokenBlacklisted());

  // Another spelling of the same signature bytes (stray bits in the last
  // symbol) is not a way around the revocation.
  now_ = kT0;
  std::string respelled = *token;
  char& last = respelled.back();
  last = last == 'A' ? 'B' : static_cast<char>(last ^ 1);
  auto r = jwt_.verify(respelled);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AuthError::Kind::TokenInvalid);
}

// Two devices of one user logging in within the same second (the clock
// stands still here) are two sessions: ending one leaves the other.
TEST_F(JwtTest, LoginsInTheSameSecondAreSeparateSessions) {
  auto phone = jwt_.sign("u1", "alice");
  auto laptop = jwt_.sign("u1", "alice");
  ASSERT_TRUE(phone && laptop);
  EXPECT_NE(*phone, *laptop);
  jwt_.blacklist_token(*phone);
  EXPECT_EQ(jwt_.verify(*phone).error(), AuthError::TokenBlacklisted());
  auto claims = jwt_.verify(*laptop);
  ASSERT_TRUE(claims) << claims.error().message();
  EXPECT_EQ(claims->user_id, "u1");
}

TEST_F(JwtTest, RotationInvalidatesEarlierTokens) {
  auto before = jwt_.sign("u1", "alice");
  auto secret = jwt_.rotate_secret();
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->size(), 88u);
  EXPECT_EQ(secret->back(), '=');
  auto r = jwt_.verify(*before);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("InvalidSignature"), std::string::npos);
  auto after = jwt_.sign("u1", "alice");
  EXPECT_TRUE(jwt_.verify(*after));
  // Tokens signed under the new secret verify with a service holding it.
  EXPECT_TRUE(JwtService(*secret, JwtOptions{clock_, nullptr}).verify(*after));
}

// A password change ends the sessions before it by their issue time, which
// the caller persists: a service built later with the same secret (a
// restart under a configured JWT_SECRET) still refuses them, a login in the
// very second of the change still counts, and so does every one after.
TEST_F(JwtTest, EndedSessionsStayEndedUnderTheSameSecret) {
  now_ = kT0 + 200;
  auto before = jwt_.sign("u1", "alice");
  ASSERT_TRUE(before);
  // A token of an older version, without "jti", issued a minute earlier.
  const std::string older =
      forge(R"({"typ":"JWT","alg":"HS256"})", claims(kT0 / 1000 + 86400 - 60), "test-secret");
  ASSERT_TRUE(jwt_.verify(older));
  ASSERT_TRUE(jwt_.verify(*before));  // now remembered as verified

  now_ = kT0 + 500;
  const std::int64_t valid_after = jwt_.end_sessions();
  EXPECT_EQ(valid_after, kT0 / 1000 + 1);
  now_ = kT0 + 700;
  auto after = jwt_.sign("u1", "alice");
  ASSERT_TRUE(after);

  JwtService restarted{"test-secret", JwtOptions{clock_, nullptr, valid_after}};
  for (const JwtService* service : std::array<const JwtService*, 2>{&jwt_, &restarted}) {
    SCOPED_TRACE(service == &jwt_ ? "same service" : "after a restart");
    for (const std::string& ended : {*before, older}) {
      auto r = service->verify(ended);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), AuthError::TokenBlacklisted());
    }
    auto kept = service->verify(*after);
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(kept->iat, static_cast<std::uint64_t>(valid_after));
    EXPECT_EQ(kept->exp, static_cast<std::uint64_t>(valid_after + kTokenLifetimeSeconds));
  }
  now_ = kT0 + 5000;
  auto later = restarted.sign("u1", "alice");
  ASSERT_TRUE(later);
  EXPECT_TRUE(restarted.verify(*later));
  // Ending them again never moves the time back.
  JwtService behind{"test-secret", JwtOptions{clock_, nullptr, valid_after + 100}};
  EXPECT_EQ(behind.end_sessions(), valid_after + 100);
}

// A token verified once is answered from memory on later calls; what
// happened since must still count.
TEST_F(JwtTest, ARepeatedTokenStillMeetsRotationRevocationAndExpiry) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> then;
    std::optional<AuthError::Kind> refused;
    const char* detail;  // part of the refusal's text
  };
  const Case cases[] = {
      {"nothing happened", [](const std::string&) {}, std::nullopt, ""},
      {"the secret rotated", [&](const std::string&) { ASSERT_TRUE(jwt_.rotate_secret()); },
       AuthError::Kind::TokenInvalid, "InvalidSignature"},
      {"the token was revoked", [&](const std::string& t) { jwt_.blacklist_token(t); },
       AuthError::Kind::TokenBlacklisted, ""},
      {"60 s past expiry", [&](const std::string&) { now_ += (86400 + 60) * 1000; }, std::nullopt,
       ""},
      {"61 s past expiry", [&](const std::string&) { now_ += (86400 + 61) * 1000; },
       AuthError::Kind::TokenExpired, ""},
      // Last: the ones after it would be dated from the end on.
      {"the sessions were ended", [&](const std::string&) { jwt_.end_sessions(); },
       AuthError::Kind::TokenBlacklisted, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    now_ = kT0;
    auto token = jwt_.sign(std::string("u-") + c.name, "alice");
    ASSERT_TRUE(token);
    ASSERT_TRUE(jwt_.verify(*token));
    ASSERT_TRUE(jwt_.verify(*token));
    c.then(*token);
    auto r = jwt_.verify(*token);
    if (!c.refused) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->user_id, std::string("u-") + c.name);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), *c.refused);
    EXPECT_NE(r.error().message().find(c.detail), std::string::npos) << r.error().message();
  }
}

TEST_F(JwtTest, ClockBeforeTheEpochCannotSign) {
  now_ = -5000;
  auto r = jwt_.sign("u1", "alice");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AuthError::Kind::TokenInvalid);
  EXPECT_TRUE(r.error().detail().starts_with("System clock error: "));
}

TEST(JwtHelpers, TokenHashAndSecretResolution) {
  EXPECT_EQ(token_hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto [generated, fresh] = resolve_jwt_secret(std::nullopt, std::nullopt);
  EXPECT_TRUE(fresh);
  EXPECT_EQ(generated.size(), 88u);
  EXPECT_EQ(generated.back(), '=');
  EXPECT_NE(generated, resolve_jwt_secret(std::nullopt, std::nullopt).first);
  EXPECT_EQ(resolve_jwt_secret("env", "stored"), std::make_pair(std::string("env"), false));
  EXPECT_EQ(resolve_jwt_secret(std::nullopt, "stored"),
            std::make_pair(std::string("stored"), false));
}

// A scratch directory removed at the end.
class RevocationFileTest : public testing::Test {
 protected:
  fs::path file() const { return dir_ / kRevokedTokensFileName; }

  testkit::TempDir dir_{"quroui_auth_revoked"};
  std::atomic<std::int64_t> now_{kT0};
  Clock clock_ = [this] { return now_.load(); };
};

TEST_F(RevocationFileTest, LogoutHoldsAcrossARestart) {
  std::string token;
  {
    auto revoked = RevokedTokens::open(file(), kT0 / 1000);
    ASSERT_TRUE(revoked) << revoked.error();
    JwtService jwt("s", JwtOptions{clock_, *revoked});
    token = *jwt.sign("u1", "alice");
    jwt.blacklist_token(token);
  }
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The file holds digests only, never the token.
  std::ifstream in(file());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text.find(token), std::string::npos);
  EXPECT_NE(text.find(token_hash(token)), std::string::npos);

  auto reopened = RevokedTokens::open(file(), kT0 / 1000 + 10);
  ASSERT_TRUE(reopened) << reopened.error();
  JwtService restarted("s", JwtOptions{clock_, *reopened});
  EXPECT_EQ(restarted.verify(token).error(), AuthError::TokenBlacklisted());

  // Once the token could not verify anyway, its entry is dropped on load.
  auto later = RevokedTokens::open(file(), kT0 / 1000 + 86400 + 61);
  ASSERT_TRUE(later);
  EXPECT_EQ((*later)->size(), 0u);
}

TEST_F(RevocationFileTest, UnreadableFilesAreReportedNotOverwritten) {
  const char* bodies[] = {"{not json", R"({"revoked":[{"token_hash":"abc","expires_at":1}]})",
                          R"([1,2])"};
  for (const char* body : bodies) {
    {
      std::ofstream out(file(), std::ios::trunc);
      out << body;
    }
    auto r = RevokedTokens::open(file(), 0);
    ASSERT_FALSE(r) << body;
    EXPECT_NE(r.error().find(file().string()), std::string::npos) << r.error();
    std::ifstream in(file());
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), body);
  }
}

TEST_F(RevocationFileTest, AFailedWriteStillRevokesInMemory) {
  test_support::LogCapture logs;
  auto revoked = RevokedTokens::open(dir_ / "missing-dir" / "revoked.json", 0);
  ASSERT_TRUE(revoked);
  JwtService jwt("s", JwtOptions{clock_, *revoked});
  auto token = *jwt.sign("u1", "alice");
  jwt.blacklist_token(token);
  EXPECT_EQ(jwt.verify(token).error(), AuthError::TokenBlacklisted());
  EXPECT_EQ(logs.with_message("failed to persist revoked session tokens").size(), 1u);
  EXPECT_EQ(logs.all_text().find(token), std::string::npos);
}

}  // namespace
}  // namespace quroui::auth
