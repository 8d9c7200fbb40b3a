#include "text/os_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tarno {
namespace {

TEST(OsError, MessageThenNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EISDIR), "Is a directory (os error 21)");
}

}  // namespace
}  // namespace tarno
