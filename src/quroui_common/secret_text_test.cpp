#include "quroui_common/secret_text.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace quroui::common {
namespace {

const auto kKey = derive_encryption_key("secret-text-test");

TEST(SecretText, MaskKeepsThePrefixUpToTheLastDashWithFourCharactersAfterIt) {
  struct Case {
    std::string key;
    std::string masked;
  };
  const Case cases[] = {
      {"", "***"},
      {"abc", "***abc"},
      {"abcd", "***abcd"},
      {"abcdefgh", "***efgh"},
      {"sk-ant-abcdef123456", "sk-ant-***3456"},
      // The last "-" has only two characters after it: the earlier one counts.
      {"sk-abcdefgh-xy", "sk-***h-xy"},
      // No earlier "-" and the last has two after it: no prefix at all.
      {"abcdefgh-xy", "***h-xy"},
      // Exactly four after the "-".
      {"key-wxyz", "key-***wxyz"},
      // Multi-byte characters are counted whole and never cut.
      {"k-\u20ac\u20ac\u20ac\u20ac\u20ac", "k-***\u20ac\u20ac\u20ac\u20ac"},
      {"\u20ac\u20ac", "***\u20ac\u20ac"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_api_key(c.key), c.masked) << c.key;
}

TEST(SecretText, SealedValuesRoundTripAndOlderClearValuesReadAsThemselves) {
  auto sealed = seal_secret("AKIA/secret+value", kKey);
  ASSERT_TRUE(sealed) << sealed.error().message();
  EXPECT_TRUE(sealed->starts_with("enc:"));
  EXPECT_EQ(sealed->find("AKIA"), std::string::npos);
  EXPECT_NE(*sealed, *seal_secret("AKIA/secret+value", kKey));  // fresh nonce each time

  auto clear = unseal_secret(*sealed, kKey);
  ASSERT_TRUE(clear);
  EXPECT_EQ(*clear, "AKIA/secret+value");

  auto empty = seal_secret("", kKey);
  ASSERT_TRUE(empty);
  EXPECT_EQ(unseal_secret(*empty, kKey).value_or("x"), "");

  EXPECT_EQ(unseal_secret("plain-old-secret", kKey).value_or("x"), "plain-old-secret");
}

TEST(SecretText, ASealedValueUnderAnotherKeyOrDamagedFailsToUnseal) {
  auto sealed = seal_secret("s3cr3t", kKey);
  ASSERT_TRUE(sealed);
  const auto other = derive_encryption_key("another");
  auto wrong = unseal_secret(*sealed, other);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), CryptoError::Kind::DecryptionFailed);
  auto garbled = unseal_secret("enc:not base64!", kKey);
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error().kind(), CryptoError::Kind::InvalidBase64);
}

}  // namespace
}  // namespace quroui::common
