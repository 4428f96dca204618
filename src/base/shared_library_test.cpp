#include "base/shared_library.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(SharedLibrary, AMissingLibraryIsNamedInItsErrorEveryTime) {
  base::SharedLibrary library("libquroui-no-such-library.so.7");
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto opened = library.open();
    ASSERT_FALSE(opened.has_value());
    EXPECT_NE(opened.error().find("cannot load libquroui-no-such-library.so.7"), std::string::npos)
        << opened.error();
  }
}

TEST(SharedLibrary, AFunctionOfAnOpenedLibraryIsTheLibrarysOwn) {
  base::SharedLibrary library("libm.so.6");
  ASSERT_TRUE(library.open().has_value());
  auto* cbrt = reinterpret_cast<double (*)(double)>(library.symbol("cbrt"));
  EXPECT_DOUBLE_EQ(cbrt(27.0), 3.0);
}

TEST(SharedLibraryDeathTest, AFunctionTheLibraryLacksEndsTheProcessNamingIt) {
  base::SharedLibrary library("libm.so.6");
  EXPECT_DEATH(library.symbol("quroui_no_such_function"), "libm.so.6 lacks quroui_no_such_function");
}

}  // namespace
