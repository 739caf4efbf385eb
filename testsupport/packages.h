// Tests that run a tool from a Debian package (a browser, a Python module).
//
// scripts/setup.sh installs every package the tests need, so a missing one
// in CI is a fault of the machine, not a reason to skip: the test fails when
// CI is set (CI=true, as CI services set it) and is skipped otherwise.
//
//   TEST(Pages, RenderInABrowser) {
//     ZUB_NEED_PACKAGE(!FindChromium().empty(), "chromium");
//     ...
//   }
#pragma once

#include <cstdlib>
#include <string_view>

namespace testsupport {

// Whether the tests run in CI: CI set to anything but "", "0" or "false".
inline bool InCi() {
  const char* ci = std::getenv("CI");
  if (ci == nullptr) return false;
  std::string_view v(ci);
  return !v.empty() && v != "0" && v != "false";
}

}  // namespace testsupport

// Skips (or, in CI, fails) the current test when `have` is false. Use in the
// test body.
#define ZUB_NEED_PACKAGE(have, package)                                           \
  do {                                                                            \
    if (!(have)) {                                                                \
      if (::testsupport::InCi()) {                                                \
        FAIL() << "package " << package << " is not installed (scripts/setup.sh " \
               << "installs it)";                                                 \
      } else {                                                                    \
        GTEST_SKIP() << "package " << package << " is not installed "             \
                     << "(scripts/setup.sh installs it)";                         \
      }                                                                           \
    }                                                                             \
  } while (0)
