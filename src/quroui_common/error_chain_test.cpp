#include "quroui_common/error_chain.h"

#include <gtest/gtest.h>

#include <vector>

namespace quroui::common {
namespace {

TEST(ErrorChain, JoinsErrorAndCausesNearestFirst) {
  struct Case {
    std::string error;
    std::vector<std::string> causes;
    std::string text;
  };
  const Case cases[] = {
      {"A", {"B", "C"}, "A: B: C"},
      {"A", {}, "A"},
      {"failed to open database", {"disk I/O error"}, "failed to open database: disk I/O error"},
      {"", {"B"}, ": B"},  // texts are joined as they are, empty ones included
  };
  for (const auto& c : cases) {
    const ErrorChain chain(c.error, c.causes);
    EXPECT_EQ(chain.text(), c.text);
    EXPECT_EQ(fmt::format("{}", chain), c.text);
  }
}

}  // namespace
}  // namespace quroui::common
