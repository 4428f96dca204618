#include "quroui_system/error.h"

#include <gtest/gtest.h>

#include <vector>

namespace quroui::system {
namespace {

// One row per kind: the display text, then what an HTTP client receives.
TEST(SystemError, DisplayTextsAndHttpAnswers) {
  struct Case {
    SystemError error;
    const char* display;
    unsigned status;
    const char* body;
  };
  const std::vector<Case> cases = {
      {SystemError::NotFound("Provider p1 not found"), "Not found: Provider p1 not found", 404,
       R"({"success":false,"error":"Provider p1 not found","code":"NOT_FOUND"})"},
      {SystemError::BadRequest("Unsupported managed ACP tool 'x'"),
       "Bad request: Unsupported managed ACP tool 'x'", 400,
       R"({"success":false,"error":"Unsupported managed ACP tool 'x'","code":"BAD_REQUEST"})"},
      {SystemError::Conflict("name taken"), "Conflict: name taken", 409,
       R"({"success":false,"error":"name taken","code":"CONFLICT"})"},
      // The last three keep their message for the log; the client reads
      // only the fixed public text.
      {SystemError::Internal("disk full"), "Internal error: disk full", 500,
       R"({"success":false,"error":"Internal server error.","code":"INTERNAL_ERROR"})"},
      {SystemError::BadGateway("upstream 502"), "Bad gateway: upstream 502", 502,
       R"({"success":false,"error":"Upstream service unavailable.","code":"BAD_GATEWAY"})"},
      {SystemError::Timeout("no answer"), "Request timeout: no answer", 504,
       R"({"success":false,"error":"Request timed out.","code":"GATEWAY_TIMEOUT"})"},
      {SystemError::UnprocessableEntity("bad model"), "Unprocessable entity: bad model", 422,
       R"({"success":false,"error":"bad model","code":"UNPROCESSABLE_ENTITY"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.to_string(), c.display);
    const auto api = c.error.to_api_error();
    // The carried message, never the display text, travels into the ApiError.
    EXPECT_EQ(api.message(), c.error.message());
    const auto response = api.into_response();
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
  }
}

TEST(SystemError, FromDatabaseErrors) {
  struct Case {
    db::DbError error;
    SystemError expected;
  };
  const std::vector<Case> cases = {
      {db::DbError::Query(db::SqlError::database(1, "no such table: providers")),
       SystemError::Internal("Database error: no such table: providers (code 1)")},
      {db::DbError::Migration(db::MigrateError::version_mismatch(3)),
       SystemError::Internal(
           "Migration error: migration 3 was previously applied but has been modified")},
      {db::DbError::NotFound("Provider p1 not found"),
       SystemError::NotFound("Provider p1 not found")},
      {db::DbError::Conflict("provider name exists"),
       SystemError::Conflict("provider name exists")},
      {db::DbError::Init("pool closed"), SystemError::Internal("Database init error: pool closed")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.message());
    EXPECT_EQ(SystemError::from_db(c.error), c.expected);
  }
}

TEST(SystemError, FromCryptoErrors) {
  using common::CryptoError;
  struct Case {
    CryptoError error;
    SystemError::Kind kind;
  };
  const std::vector<Case> cases = {
      {CryptoError::invalid_key_length(32, 16), SystemError::Kind::BadRequest},
      {CryptoError::invalid_base64("Invalid padding"), SystemError::Kind::BadRequest},
      {CryptoError::ciphertext_too_short(), SystemError::Kind::BadRequest},
      {CryptoError::decryption_failed(), SystemError::Kind::BadRequest},
      {CryptoError::cipher_init("boom"), SystemError::Kind::Internal},
      {CryptoError::rng("no entropy"), SystemError::Kind::Internal},
      {CryptoError::encryption("bad"), SystemError::Kind::Internal},
      {CryptoError::invalid_utf8("x"), SystemError::Kind::Internal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.message());
    const auto converted = SystemError::from_crypto(c.error);
    EXPECT_EQ(converted.kind(), c.kind);
    EXPECT_EQ(converted.message(), c.error.message());
  }
  // What a client reads for the two cases that matter most.
  EXPECT_EQ(
      SystemError::from_crypto(CryptoError::decryption_failed())
          .to_api_error()
          .into_response()
          .body,
      R"({"success":false,"error":"Decryption failed: invalid key or corrupted data","code":"BAD_REQUEST"})");
  EXPECT_EQ(SystemError::from_crypto(CryptoError::encryption("bad"))
                .to_api_error()
                .into_response()
                .status,
            500u);
}

}  // namespace
}  // namespace quroui::system
