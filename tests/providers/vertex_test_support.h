// Shared pieces of the Vertex provider and Google token tests: a throwaway
// RSA key made at test time, the Python token endpoint (PyJWT checks every
// assertion), credential files, and a capture of every log line so that a
// test can show that no credential reached the logs.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/logging.h"
#include "http/io_thread.h"
#include "support/child_process.h"
#include "support/http_client.h"
#include "support/loopback_http_server.h"
#include "support/temp_dir.h"

namespace quro::providers::vertex_testing {

using quroui::testkit::IoThread;
using quroui::testkit::LoopbackHttpServer;
using quroui::testkit::TempDir;

inline constexpr const char* kPython = "/usr/bin/python3";
inline const std::string kMockScript =
    std::string(QUROUI_SOURCE_DIR) + "/tests/providers/vertex_token_mock.py";
inline constexpr const char* kAccountEmail = "vertex-test@proj-1.iam.gserviceaccount.com";
inline constexpr const char* kAccessToken = "ya29.test-access-9f3c1e";
inline constexpr const char* kClientId = "764086051850-adc.apps.googleusercontent.com";
inline constexpr const char* kClientSecret = "d-FL95Q19q7MQmFpd7hHD0Ty ~/+";
inline constexpr const char* kRefreshToken = "1//0gRefresh-Token_value.test";

// Why the token endpoint cannot run here, or nullopt when it can.
inline std::optional<std::string> token_mock_unavailable() {
  if (!std::filesystem::exists(kPython)) return std::string(kPython) + " is missing";
  if (quroui::testkit::run_process({kPython, "-c", "import jwt"}).status != 0) {
    return std::string("python3-jwt is not installed");
  }
  return std::nullopt;
}

// A 2048-bit RSA key made once per test run.
struct RsaTestKey {
  std::string private_pem;  // PKCS#8 "PRIVATE KEY"
  std::string public_pem;   // SubjectPublicKeyInfo "PUBLIC KEY"
  // A line from the middle of the private key, for leak checks.
  std::string private_line;
};

inline const RsaTestKey& rsa_test_key() {
  static const RsaTestKey key = [] {
    RsaTestKey made;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(EVP_RSA_gen(2048), EVP_PKEY_free);
    if (!pkey) throw std::runtime_error("RSA key generation failed");
    auto to_text = [](auto write) {
      std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
      write(bio.get());
      char* data = nullptr;
      long size = BIO_get_mem_data(bio.get(), &data);
      return std::string(data, static_cast<std::size_t>(size));
    };
    made.private_pem = to_text([&](BIO* bio) {
      PEM_write_bio_PrivateKey(bio, pkey.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    made.public_pem = to_text([&](BIO* bio) { PEM_write_bio_PUBKEY(bio, pkey.get()); });
    const auto second_line = made.private_pem.find('\n', made.private_pem.find('\n') + 1) + 1;
    made.private_line = made.private_pem.substr(second_line, 64);
    return made;
  }();
  return key;
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A service-account key file as Google issues them (more members than are
// read).
inline std::string key_file_json(const std::string& private_pem, const std::string& token_uri) {
  return base::Json{{"type", "service_account"},
                    {"project_id", "proj-1"},
                    {"private_key_id", "0123456789abcdef"},
                    {"private_key", private_pem},
                    {"client_email", kAccountEmail},
                    {"client_id", "109876543210"},
                    {"auth_uri", "https://accounts.google.com/o/oauth2/auth"},
                    {"token_uri", token_uri}}
      .dump(2);
}

// An application default credentials file as `gcloud auth
// application-default login` writes it.
inline std::string adc_file_json() {
  return base::Json{{"client_id", kClientId},
                    {"client_secret", kClientSecret},
                    {"refresh_token", kRefreshToken},
                    {"type", "authorized_user"}}
      .dump(2);
}

// The Python token endpoint, running for the object's lifetime.
class TokenMock {
 public:
  explicit TokenMock(std::vector<std::string> extra_args = {},
                     const std::filesystem::path& public_key_file = {}) {
    std::vector<std::string> argv = {
        kPython,           kMockScript,   "--public-key",    public_key_file.string(),
        "--client-email",  kAccountEmail, "--client-id",     kClientId,
        "--client-secret", kClientSecret, "--refresh-token", kRefreshToken};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    child_.emplace(std::move(argv));
    const bool started = child_->wait_for_output(
        [](const std::string& out) { return out.find('\n') != std::string::npos; },
        std::chrono::seconds(20));
    const std::string& out = child_->out();
    if (!started || !out.starts_with("PORT ")) {
      throw std::runtime_error("token mock did not start: " + out + child_->err());
    }
    port_ = static_cast<std::uint16_t>(std::stoi(out.substr(5)));
  }

  std::uint16_t port() const { return port_; }
  std::string token_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/token"; }

  // {"token_requests", "refused", "reasons"}.
  base::Json stats() const {
    return base::Json::parse(quroui::testkit::http_request(port_, "GET", "/stats").body);
  }

 private:
  std::optional<quroui::testkit::ChildProcess> child_;
  std::uint16_t port_ = 0;
};

// Every log line, at every level, while the object lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) {
    base::log::install({base::log::Output{sink_, *base::log::Filter::parse("trace", true)}});
  }
  ~LogCapture() { base::log::uninstall(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return sink_->text(); }

 private:
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::string text() {
      std::lock_guard lock(mutex_);
      return captured_;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      captured_.append(msg.payload.data(), msg.payload.size());
      captured_.push_back('\n');
    }
    void flush_() override {}

   private:
    std::string captured_;
  };
  std::shared_ptr<Sink> sink_;
};

// The secrets of these tests, none of which may appear in a log line or an
// error text.
inline std::vector<std::string> test_secrets() {
  return {rsa_test_key().private_line, kClientSecret, kRefreshToken, kAccessToken};
}

inline void expect_no_secret(const std::string& text, const std::string& where) {
  for (const auto& secret : test_secrets()) {
    EXPECT_EQ(text.find(secret), std::string::npos) << where << " holds a credential";
  }
}

}  // namespace quro::providers::vertex_testing
