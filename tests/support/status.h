// Checks of the platform library's error status after a failing call.
#ifndef TESTS_SUPPORT_STATUS_H_
#define TESTS_SUPPORT_STATUS_H_

#include <gtest/gtest.h>

#include "lib/error_status.h"

namespace sandbox {

// The failure recorded code and module, at a real line.
inline void ExpectStatus(int code, const char *module) {
  EXPECT_EQ(KLIBCErrorGet(), code);
  EXPECT_STREQ(KLIBCErrorGetFile(), module);
  EXPECT_GT(KLIBCErrorGetLine(), 0);
}

}  // namespace sandbox

#endif  // TESTS_SUPPORT_STATUS_H_
