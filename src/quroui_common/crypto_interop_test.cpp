// Checks the stored-secret format against an independent implementation
// (Node's built-in crypto, tests/crypto_interop/interop.mjs) in both
// directions.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/hex.h"
#include "quroui_common/crypto.h"

namespace quroui::common {
namespace {

struct RunResult {
  int exit_code = -1;
  std::string out;
};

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

RunResult run_interop(const std::vector<std::string>& args) {
  std::string command =
      "node " + shell_quote(QUROUI_SOURCE_DIR "/tests/crypto_interop/interop.mjs");
  for (const auto& arg : args) command += " " + shell_quote(arg);
  RunResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), pipe)) > 0) result.out.append(buf, n);
  const int status = ::pclose(pipe);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

class CryptoInteropTest : public testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node not on PATH";
  }
};

const std::string kPlaintexts[] = {
    "",
    "sk-ant-api03-ABCdef_123-xyz",
    "it's \"quoted\" $HOME `x` \\ end",
    "h\xC3\xA9llo \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xF0\x9F\x94\x91 "
    "\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87",
    std::string(3000, 'k'),
};

TEST_F(CryptoInteropTest, NodeDecryptsWhatWeEncrypt) {
  const auto key = derive_encryption_key("interop-secret");
  for (const auto& plaintext : kPlaintexts) {
    auto stored = encrypt_string(plaintext, key);
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
    const RunResult node = run_interop({"decrypt", base::hex_lower(key), *stored});
    ASSERT_EQ(node.exit_code, 0) << *stored;
    EXPECT_EQ(node.out, plaintext);
  }
}

TEST_F(CryptoInteropTest, WeDecryptWhatNodeEncrypts) {
  const auto key = derive_encryption_key("interop-secret");
  for (const auto& plaintext : kPlaintexts) {
    const RunResult node = run_interop({"encrypt", base::hex_lower(key), plaintext});
    ASSERT_EQ(node.exit_code, 0);
    EXPECT_EQ(node.out.size(), 4 * ((plaintext.size() + 28 + 2) / 3));
    auto back = decrypt_string(node.out, key);
    ASSERT_TRUE(back.has_value()) << node.out << ": " << back.error().message();
    EXPECT_EQ(*back, plaintext);
    // And with any other key, it must not open.
    EXPECT_EQ(decrypt_string(node.out, derive_encryption_key("other")).error().kind(),
              CryptoError::Kind::DecryptionFailed);
  }
}

TEST_F(CryptoInteropTest, NodeDerivesTheSameKey) {
  for (const std::string secret : {"", "jwt-secret", " spaced ", "p\xC3\xA4ss"}) {
    const RunResult node = run_interop({"derive", secret});
    ASSERT_EQ(node.exit_code, 0);
    EXPECT_EQ(node.out, base::hex_lower(derive_encryption_key(secret))) << secret;
  }
}

}  // namespace
}  // namespace quroui::common
