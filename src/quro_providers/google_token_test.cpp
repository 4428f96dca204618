// Google access tokens: the readers of the key file, the credentials file
// and the token answer, the RS256 assertion, the cache's margin, and whole
// fetches against a token endpoint that verifies each assertion with PyJWT.
#include "quro_providers/google_token.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "providers/vertex_test_support.h"
#include "quro_providers/retry.h"
#include "support/scoped_env.h"

namespace quro::providers {
namespace {

namespace vt = vertex_testing;
using vt::IoThread;
using vt::LoopbackHttpServer;
using vt::TempDir;

// ---------------------------------------------------------------------------
// Readers

TEST(GoogleTokenReaders, KeyFileTakesItsThreeMembersAndIgnoresTheRest) {
  auto key = read_service_account_key(vt::key_file_json("PEM", "https://oauth2.example/token"));
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key->client_email, vt::kAccountEmail);
  EXPECT_EQ(key->private_key, "PEM");
  EXPECT_EQ(key->token_uri, "https://oauth2.example/token");
}

// The reason a reader gives for `text`; empty when the text reads.
template <class Read>
std::string reason_of(Read read, std::string_view text) {
  auto record = read(text);
  return record ? std::string() : record.error();
}
using ReasonOf = std::string (*)(std::string_view);
constexpr ReasonOf kKeyFile = [](std::string_view t) {
  return reason_of(read_service_account_key, t);
};
constexpr ReasonOf kCredentials = [](std::string_view t) {
  return reason_of(read_adc_credentials, t);
};
constexpr ReasonOf kTokenAnswer = [](std::string_view t) {
  return reason_of(read_token_response, t);
};

// Every fault the JSON parser and the record reader report, each with a
// secret where the reader's own message would carry a value, a key or the
// text it stopped at.
TEST(GoogleTokenReaders, ReasonsNameTheFaultButNeverQuoteAValue) {
  const std::string secret = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC-secret";
  const std::string number = "987654321";
  struct Case {
    ReasonOf reader;
    std::string text;
    std::string reason;
  };
  const std::vector<Case> cases = {
      // Syntax faults: the library quotes the token it stopped at.
      {kKeyFile, R"({"private_key":")" + secret,
       "invalid JSON at line 1, column 56: unterminated string"},
      {kKeyFile, R"({"private_key":")" + secret + "\x02\"}",
       "invalid JSON at line 1, column 56: unescaped control character in a string"},
      {kTokenAnswer, R"({"access_token":")" + secret + "\xFF\"}",
       "invalid JSON at line 1, column 57: invalid UTF-8 in a string"},
      {kKeyFile, R"({"private_key":")" + secret + R"(\q"})",
       "invalid JSON at line 1, column 57: invalid escape in a string"},
      {kKeyFile, R"({"private_key":"\u12)" + secret + "\"}",
       "invalid JSON at line 1, column 21: invalid escape in a string"},
      {kKeyFile, R"({"private_key":"\ud800)" + secret + "\"}",
       "invalid JSON at line 1, column 23: invalid escape in a string"},
      {kKeyFile, R"({"private_key":)" + secret + "}",
       "invalid JSON at line 1, column 16: invalid literal"},
      {kKeyFile, R"({"private_key":-)" + secret + "}",
       "invalid JSON at line 1, column 17: invalid number"},
      {kTokenAnswer, R"({"access_token":"t","expires_in":)" + number + "e99999}",
       "invalid JSON: number out of range"},
      {kKeyFile, "\xEF\xBB" + secret, "invalid JSON at line 1, column 3: invalid byte order mark"},
      {kKeyFile, R"({"private_key":"k"} ")" + secret + "\"",
       "invalid JSON at line 1, column 61: trailing characters"},
      {kKeyFile, "{\"" + secret + "\" " + number + "}",
       "invalid JSON at line 1, column 52: unexpected token"},
      {kKeyFile, "{\n  \"private_key\": \"k\",\n  \"" + secret + "\":",
       "invalid JSON at line 3, column 45: unexpected end of input"},
      {kKeyFile, std::string(200, '[') + "\"" + secret + "\"", "invalid JSON: nested too deeply"},
      // A key file that is one JSON string, with what the reader's own
      // message puts around a value inside it.
      {kKeyFile, "\"" + secret + "\"", "invalid type: string, expected struct ServiceAccountKey"},
      {kKeyFile, "\"" + secret + "; last read: '\"",
       "invalid type: string, expected struct ServiceAccountKey"},
      {kKeyFile, "\"" + secret + R"(\", expected a string")",
       "invalid type: string, expected struct ServiceAccountKey"},
      // A field of the wrong kind, each kind.
      {kKeyFile, R"({"client_email":"a","private_key":)" + number + R"(,"token_uri":"u"})",
       "invalid type: integer, expected a string at /private_key"},
      {kKeyFile, R"({"client_email":"a","private_key":9876.54321,"token_uri":"u"})",
       "invalid type: floating point, expected a string at /private_key"},
      {kKeyFile, R"({"client_email":"a","private_key":true,"token_uri":"u"})",
       "invalid type: boolean, expected a string at /private_key"},
      {kKeyFile, R"({"client_email":"a","private_key":null,"token_uri":"u"})",
       "invalid type: null, expected a string at /private_key"},
      {kKeyFile, R"({"client_email":"a","private_key":[")" + secret + R"("],"token_uri":"u"})",
       "invalid type: sequence, expected a string at /private_key"},
      {kKeyFile, R"({"client_email":"a","private_key":{")" + secret + R"(":1},"token_uri":"u"})",
       "invalid type: map, expected a string at /private_key"},
      {kCredentials, R"({"client_id":"i","client_secret":)" + number + R"(,"refresh_token":"r"})",
       "invalid type: integer, expected a string at /client_secret"},
      {kTokenAnswer, R"({"access_token":"t","expires_in":")" + secret + "; last read:\"}",
       "invalid type: string, expected u64 at /expires_in"},
      {kTokenAnswer, R"({"access_token":"t","expires_in":-)" + number + "}",
       "invalid value: integer, expected u64 at /expires_in"},
      // Missing and duplicated fields, next to a key of the text's own.
      {kKeyFile, "{\"" + secret + R"(":"x","client_email":"a","private_key":")" + secret + "\"}",
       "missing field `token_uri`"},
      {kKeyFile,
       R"({"client_email":"a","client_email":")" + secret +
           R"(","private_key":"k","token_uri":"u"})",
       "duplicate field `client_email`"},
      // The array form: too short, too long, an element of the wrong kind.
      {kKeyFile, R"(["a",")" + secret + "\"]",
       "invalid length 2, expected struct ServiceAccountKey with 3 elements"},
      {kKeyFile, R"(["a",")" + secret + R"(","u",")" + secret + "\"]",
       "invalid length 4, expected fewer elements in array"},
      {kTokenAnswer, R"(["t",")" + secret + "\"]", "invalid type: string, expected u64 at /1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string reason = c.reader(c.text);
    EXPECT_EQ(reason, c.reason);
    for (std::string_view quoted :
         {std::string_view(secret), std::string_view("MIIE"), std::string_view(number)}) {
      EXPECT_EQ(reason.find(quoted), std::string::npos) << reason;
    }
  }
}

TEST(GoogleTokenReaders, CredentialsFileNeedsAllThreeMembers) {
  auto adc = read_adc_credentials(vt::adc_file_json());
  ASSERT_TRUE(adc) << adc.error();
  EXPECT_EQ(adc->client_id, vt::kClientId);
  EXPECT_EQ(adc->client_secret, vt::kClientSecret);
  EXPECT_EQ(adc->refresh_token, vt::kRefreshToken);

  auto no_id = read_adc_credentials(R"({"client_secret":"s","refresh_token":"r"})");
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error(), "missing field `client_id`");
  // A service-account key in the credentials file's place (it has a
  // client_id of its own).
  auto key_in_place = read_adc_credentials(vt::key_file_json("PEM", "https://t/token"));
  ASSERT_FALSE(key_in_place);
  EXPECT_EQ(key_in_place.error(), "missing field `client_secret`");
}

TEST(GoogleTokenReaders, TokenAnswers) {
  struct Case {
    std::string text;
    std::optional<GoogleTokenResponse> token;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {R"({"access_token":"tok","expires_in":1800,"token_type":"Bearer"})",
       GoogleTokenResponse{"tok", 1800}, ""},
      {R"({"access_token":"tok"})", GoogleTokenResponse{"tok", 3600}, ""},
      {R"({"error":"invalid_grant","error_description":"Invalid JWT Signature."})", std::nullopt,
       "missing field `access_token`"},
      {R"({"access_token":"tok","expires_in":-5})", std::nullopt,
       "invalid value: integer, expected u64 at /expires_in"},
      {"<html>Bad Gateway</html>", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto token = read_token_response(c.text);
    if (c.token) {
      ASSERT_TRUE(token) << token.error();
      EXPECT_EQ(token->access_token, c.token->access_token);
      EXPECT_EQ(token->expires_in, c.token->expires_in);
    } else {
      ASSERT_FALSE(token);
      if (!c.reason.empty()) {
        EXPECT_EQ(token.error(), c.reason);
      }
      EXPECT_FALSE(token.error().empty());
    }
  }
}

// ---------------------------------------------------------------------------
// The assertion

TEST(GoogleTokenAssertion, ClaimsAreForTheKeysOwnEndpointForAnHour) {
  const ServiceAccountKey key{vt::kAccountEmail, "PEM", "https://oauth2.example/token"};
  const JwtClaims claims = service_account_claims(key, 1'700'000'000);
  EXPECT_EQ(claims, (JwtClaims{vt::kAccountEmail, "https://www.googleapis.com/auth/cloud-platform",
                               "https://oauth2.example/token", 1'700'000'000, 1'700'003'600}));
  // Written in declared order, not sorted.
  EXPECT_EQ(base::write_json(claims),
            std::string(R"({"iss":")") + vt::kAccountEmail +
                R"(","scope":"https://www.googleapis.com/auth/cloud-platform",)"
                R"("aud":"https://oauth2.example/token","iat":1700000000,"exp":1700003600})");
}

TEST(GoogleTokenAssertion, PyJwtVerifiesOurAssertion) {
  if (auto why = vt::token_mock_unavailable()) GTEST_SKIP() << *why;
  TempDir dir("google_token_test");
  vt::write_text(dir / "public.pem", vt::rsa_test_key().public_pem);
  const ServiceAccountKey key{vt::kAccountEmail, vt::rsa_test_key().private_pem, "https://t/token"};
  auto jwt = sign_assertion(service_account_claims(key, 1'700'000'000), key.private_key);
  ASSERT_TRUE(jwt) << jwt.error().display();

  const std::string check =
      "import jwt, json, sys\n"
      "key = open(sys.argv[1], 'rb').read()\n"
      "header = jwt.get_unverified_header(sys.argv[2])\n"
      "claims = jwt.decode(sys.argv[2], key, algorithms=['RS256'], audience='https://t/token',\n"
      "                    options={'verify_exp': False, 'verify_iat': False})\n"
      "print(json.dumps({'header': header, 'claims': claims}))\n";
  auto r =
      quroui::testkit::run_process({vt::kPython, "-c", check, (dir / "public.pem").string(), *jwt});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto decoded = base::Json::parse(r.out);
  EXPECT_EQ(decoded["header"], (base::Json{{"alg", "RS256"}, {"typ", "JWT"}}));
  EXPECT_EQ(decoded["claims"]["iss"], vt::kAccountEmail);
  EXPECT_EQ(decoded["claims"]["exp"], 1'700'003'600);

  // One changed byte of the signed part and the signature no longer holds.
  std::string forged = *jwt;
  forged[forged.find('.') + 5] ^= 1;
  auto refused = quroui::testkit::run_process(
      {vt::kPython, "-c", check, (dir / "public.pem").string(), forged});
  EXPECT_NE(refused.status, 0);
}

std::string google_ec_private_pem() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string google_encrypted_private_pem() {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(
      BIO_new_mem_buf(vt::rsa_test_key().private_pem.data(),
                      static_cast<int>(vt::rsa_test_key().private_pem.size())),
      BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  char passphrase[] = "correct horse";
  PEM_write_bio_PKCS8PrivateKey(out.get(), key.get(), EVP_aes_256_cbc(), passphrase,
                                sizeof passphrase - 1, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

TEST(GoogleTokenAssertion, UnusableKeysAreInvalidRsaKeys) {
  const JwtClaims claims{"a", "s", "u", 1, 3601};
  const std::string pem = vt::rsa_test_key().private_pem;
  struct Case {
    std::string name;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"not PEM", "this is not a key"},
      {"base64 without the armour", pem.substr(pem.find('\n') + 1, 200)},
      {"cut short", pem.substr(0, pem.size() / 2)},
      {"an EC key", google_ec_private_pem()},
      // Encrypted: refused without asking anyone for a passphrase.
      {"encrypted", google_encrypted_private_pem()},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto jwt = sign_assertion(claims, c.key);
    ASSERT_FALSE(jwt);
    EXPECT_EQ(jwt.error().kind(), ProviderError::Kind::Connection);
    EXPECT_TRUE(jwt.error().message().starts_with("Invalid RSA key: ")) << jwt.error().message();
    EXPECT_GT(jwt.error().message().size(), std::string("Invalid RSA key: ").size());
    vt::expect_no_secret(jwt.error().display(), "the error");
  }
}

TEST(GoogleTokenForm, EncodesAsFormsAre) {
  EXPECT_EQ(
      form_encode({{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"},
                   {"assertion", "aa.bb-_.cc"}}),
      "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=aa.bb-_.cc");
  EXPECT_EQ(form_encode({{"k y", "a b+c/d~e*f&g=h\xC3\xA9"}, {"empty", ""}}),
            "k+y=a+b%2Bc%2Fd%7Ee*f%26g%3Dh%C3%A9&empty=");
}

// ---------------------------------------------------------------------------
// The cache

TEST(GoogleTokenCacheTest, ATokenWithSixtySecondsLeftOrLessIsNotUsed) {
  TokenCache cache;
  EXPECT_EQ(cache.usable(1000), std::nullopt);
  cache.store("tok", 1000, 3600);
  ASSERT_TRUE(cache.entry());
  EXPECT_EQ(cache.entry()->expires_at, 4600u);
  EXPECT_EQ(cache.usable(4600 - 61), "tok");
  EXPECT_EQ(cache.usable(4600 - 60), std::nullopt);
  EXPECT_EQ(cache.usable(5000), std::nullopt);
  // A new token replaces the old one whatever their expiries.
  cache.store("newer", 2000, 100);
  EXPECT_EQ(cache.usable(2000), "newer");
  // A lifetime too large to add up saturates instead of wrapping around.
  cache.store("forever", 2000, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(cache.usable(std::numeric_limits<std::uint64_t>::max() - 61), "forever");
}

// ---------------------------------------------------------------------------
// Fetches

HttpLimits google_test_limits() {
  HttpLimits limits;
  limits.connect_timeout = std::chrono::seconds(5);
  limits.idle_timeout = std::chrono::milliseconds(500);
  return limits;
}

// A private HOME, the captured logs, and a key pair on disk; every test
// ends by checking that no credential reached a log line.
class GoogleTokenFetch : public testing::Test {
 protected:
  void TearDown() override { vt::expect_no_secret(logs_.text(), "the logs"); }

  std::string key_file(const std::string& token_uri, const std::string& pem) {
    const auto path = dir_ / "key.json";
    vt::write_text(path, vt::key_file_json(pem, token_uri));
    return path.string();
  }
  std::filesystem::path public_key_file() {
    const auto path = dir_ / "public.pem";
    vt::write_text(path, vt::rsa_test_key().public_pem);
    return path;
  }
  std::filesystem::path adc_path() const {
    return dir_ / ".config/gcloud/application_default_credentials.json";
  }
  GoogleAccessTokens tokens(VertexCredentialSource source,
                            std::string adc_url = "http://127.0.0.1:9/token") {
    return GoogleAccessTokens(std::move(source), make_provider_client(google_test_limits()),
                              std::move(adc_url));
  }
  // The cached token expires `seconds` from now (give or take the test's
  // own duration).
  static void expect_cached_for(const GoogleAccessTokens& t, std::uint64_t seconds) {
    ASSERT_TRUE(t.cache().entry());
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    EXPECT_NEAR(static_cast<double>(t.cache().entry()->expires_at),
                static_cast<double>(now) + static_cast<double>(seconds), 5.0);
  }
  std::expected<std::string, ProviderError> get(const GoogleAccessTokens& t) {
    return io_.run(t.get_access_token());
  }

  TempDir dir_{"google_token_test"};
  quroui::testkit::ScopedEnv home_{"HOME", dir_.path().string()};
  vt::LogCapture logs_;
  IoThread io_;
};

TEST_F(GoogleTokenFetch, KeyFileTokenIsFetchedOnceAndThenServedFromTheCache) {
  if (auto why = vt::token_mock_unavailable()) GTEST_SKIP() << *why;
  vt::TokenMock mock({"--access-token", vt::kAccessToken, "--expires-in", "3599"},
                     public_key_file());
  GoogleAccessTokens t = tokens(VertexCredentialSource{
      VertexCredentialSource::KeyFile{key_file(mock.token_url(), vt::rsa_test_key().private_pem)}});

  auto first = get(t);
  ASSERT_TRUE(first) << first.error().display() << "\n" << mock.stats().dump();
  EXPECT_EQ(*first, vt::kAccessToken);
  auto second = get(t);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, vt::kAccessToken);

  const auto stats = mock.stats();
  EXPECT_EQ(stats["token_requests"], 1) << stats.dump();
  EXPECT_EQ(stats["refused"], 0) << stats.dump();
  expect_cached_for(t, 3599);
}

TEST_F(GoogleTokenFetch, AnErrorAnswerOfTheTokenEndpointIsATokenParseError) {
  if (auto why = vt::token_mock_unavailable()) GTEST_SKIP() << *why;
  vt::TokenMock mock({"--always-refuse"}, public_key_file());
  GoogleAccessTokens t = tokens(VertexCredentialSource{
      VertexCredentialSource::KeyFile{key_file(mock.token_url(), vt::rsa_test_key().private_pem)}});

  auto token = get(t);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error(),
            ProviderError::connection("Token parse error: missing field `access_token`"));
  EXPECT_EQ(mock.stats()["token_requests"], 1);
  EXPECT_FALSE(t.cache().entry());
}

TEST_F(GoogleTokenFetch, ANonPemKeyFailsBeforeAnyTraffic) {
  if (auto why = vt::token_mock_unavailable()) GTEST_SKIP() << *why;
  vt::TokenMock mock({}, public_key_file());
  GoogleAccessTokens t = tokens(VertexCredentialSource{
      VertexCredentialSource::KeyFile{key_file(mock.token_url(), "not a PEM key")}});

  auto token = get(t);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().kind(), ProviderError::Kind::Connection);
  EXPECT_TRUE(token.error().message().starts_with("Invalid RSA key: ")) << token.error().message();
  EXPECT_EQ(mock.stats()["token_requests"], 0);
}

TEST_F(GoogleTokenFetch, KeyFileProblemsNameTheStep) {
  const std::string good =
      vt::key_file_json(vt::rsa_test_key().private_pem, "http://127.0.0.1:9/t");
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nullopt: no file
    std::string error;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, "Failed to read key file: No such file or directory (os error 2)"},
      {"not UTF-8", "{\"client_email\":\"\xFF\"}",
       "Failed to read key file: stream did not contain valid UTF-8"},
      {"not a key", R"({"type":"authorized_user"})",
       "Failed to parse key file: missing field `client_email`"},
      {"not JSON", "client_email=a", ""},
      // Token endpoint not listening.
      {"unreachable", good, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir_ / ("key-" + std::to_string(&c - cases.data()) + ".json");
    if (c.content) vt::write_text(path, *c.content);
    auto token =
        get(tokens(VertexCredentialSource{VertexCredentialSource::KeyFile{path.string()}}));
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().kind(), ProviderError::Kind::Connection);
    if (!c.error.empty()) {
      EXPECT_EQ(token.error().message(), c.error);
    }
    if (c.name == "not JSON") {
      EXPECT_TRUE(token.error().message().starts_with("Failed to parse key file: "));
    }
    if (c.name == "unreachable") {
      EXPECT_TRUE(token.error().message().starts_with("Token exchange error: "))
          << token.error().message();
    }
    vt::expect_no_secret(token.error().display(), "the error");
  }
}

TEST_F(GoogleTokenFetch, ASilentTokenEndpointFailsWithinTheIdleLimit) {
  // Takes the request and never answers.
  LoopbackHttpServer* hanging_server = nullptr;
  LoopbackHttpServer hanging([&hanging_server](int, const LoopbackHttpServer::Request&) {
    hanging_server->wait_for_stop();
  });
  hanging_server = &hanging;
  GoogleAccessTokens t = tokens(VertexCredentialSource{VertexCredentialSource::KeyFile{
      key_file(hanging.url("/token"), vt::rsa_test_key().private_pem)}});
  auto token = get(t);
  ASSERT_FALSE(token);
  EXPECT_TRUE(token.error().message().starts_with("Token exchange error: "))
      << token.error().message();
  ASSERT_EQ(hanging.heads().size(), 1u);
}

TEST_F(GoogleTokenFetch, ApplicationDefaultCredentialsUseTheRefreshGrant) {
  if (auto why = vt::token_mock_unavailable()) GTEST_SKIP() << *why;
  vt::TokenMock mock({"--access-token", vt::kAccessToken, "--no-expires-in"}, public_key_file());
  vt::write_text(adc_path(), vt::adc_file_json());
  GoogleAccessTokens t = tokens(
      VertexCredentialSource{VertexCredentialSource::ApplicationDefault{}}, mock.token_url());

  auto token = get(t);
  ASSERT_TRUE(token) << token.error().display() << "\n" << mock.stats().dump();
  EXPECT_EQ(*token, vt::kAccessToken);
  EXPECT_EQ(mock.stats()["refused"], 0);
  // No "expires_in": cached for an hour.
  expect_cached_for(t, 3600);
}

TEST_F(GoogleTokenFetch, ApplicationDefaultCredentialsProblems) {
  const std::string path = adc_path().string();
  struct Case {
    std::string name;
    std::optional<std::string> content;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt,
       "Failed to read ADC at " + path +
           ": No such file or directory (os error 2). Run 'gcloud auth application-default "
           "login'."},
      {"a key file", vt::key_file_json("PEM", "https://t/token"),
       "Failed to parse ADC: missing field `client_secret`"},
      // The refresh endpoint is not listening.
      {"unreachable", vt::adc_file_json(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(adc_path());
    if (c.content) vt::write_text(adc_path(), *c.content);
    auto token = get(tokens(VertexCredentialSource{VertexCredentialSource::ApplicationDefault{}}));
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().kind(), ProviderError::Kind::Connection);
    if (!c.error.empty()) {
      EXPECT_EQ(token.error().message(), c.error);
    } else {
      EXPECT_TRUE(token.error().message().starts_with("ADC token refresh error: "))
          << token.error().message();
    }
    vt::expect_no_secret(token.error().display(), "the error");
  }
}

}  // namespace
}  // namespace quro::providers
