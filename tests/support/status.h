// Checks of the platform library's error status after a failing call.
#ifndef TESTS_SUPPORT_STATUS_H_
#define TESTS_SUPPORT_STATUS_H_

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "lib/error_status.h"

namespace sandbox {

// The failure recorded code and module, at a real line.
inline void ExpectStatus(int code, const char *module) {
  EXPECT_EQ(KLIBCErrorGet(), code);
  EXPECT_STREQ(KLIBCErrorGetFile(), module);
  EXPECT_GT(KLIBCErrorGetLine(), 0);
}

// The recorded status as its log suffix prints it, without the brackets:
// "0x0D00 proc_popen:84". Tables of failure sites compare it whole.
inline std::string StatusText() {
  char sz[96];
  snprintf(sz, sizeof sz, "0x%04X %s:%d", KLIBCErrorGet(), KLIBCErrorGetFileText(),
           KLIBCErrorGetLine());
  return sz;
}

// Builds the text StatusText gives for a failure at a known site.
inline std::string StatusText(int code, const char *module, int line) {
  char sz[96];
  snprintf(sz, sizeof sz, "0x%04X %s:%d", code, module, line);
  return sz;
}

}  // namespace sandbox

#endif  // TESTS_SUPPORT_STATUS_H_
