// Checks the stored-secret format against an independent implementation
// (Node's built-in crypto, tests/crypto_interop/interop.mjs) in both
// directions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/hex.h"
#include "quroui_common/crypto.h"
#include "support/child_process.h"

namespace quroui::common {
namespace {

// Runs the Node side of the check with `args`.
testkit::ProcessResult run_interop(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {
      "node", std::string(QUROUI_SOURCE_DIR) + "/tests/crypto_interop/interop.mjs"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testkit::run_process(std::move(argv));
}

class CryptoInteropTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::find_executable("node")) GTEST_SKIP() << "node not on PATH";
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
    const auto node = run_interop({"decrypt", base::hex_lower(key), *stored});
    ASSERT_EQ(node.status, 0) << *stored;
    EXPECT_EQ(node.out, plaintext);
  }
}

TEST_F(CryptoInteropTest, WeDecryptWhatNodeEncrypts) {
  const auto key = derive_encryption_key("interop-secret");
  for (const auto& plaintext : kPlaintexts) {
    const auto node = run_interop({"encrypt", base::hex_lower(key), plaintext});
    ASSERT_EQ(node.status, 0);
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
    const auto node = run_interop({"derive", secret});
    ASSERT_EQ(node.status, 0);
    EXPECT_EQ(node.out, base::hex_lower(derive_encryption_key(secret))) << secret;
  }
}

}  // namespace
}  // namespace quroui::common
