/*
 * Checks the process-wide last-failure record. KLIBCErrorSet stores a code, a module name and a
 * line, and the three getters read them back. KLIBC_ERR_FMT with KLIBC_ERR_ARGS prints the record
 * as one bracketed text. Successful calls leave the record alone, so it only means something right
 * after a failure. KLIBC_FAIL fills in the line of its caller.
 */
#include "lib/error_status.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "lib/keyvalue.h"
#include "lib/list.h"
#include "lib/shell.h"

// Relies on nothing having been set earlier in this process. With no record, the module prints as
// empty and the line as 0, giving "[0x0000 :0]".
TEST(ErrorStatus, StartsEmptyAndPrintsWithoutModule) {
  EXPECT_EQ(KLIBCErrorGet(), 0);
  EXPECT_EQ(KLIBCErrorGetFile(), nullptr);
  EXPECT_EQ(KLIBCErrorGetLine(), 0);
  char line[64];
  snprintf(line, sizeof line, KLIBC_ERR_FMT, KLIBC_ERR_ARGS);
  EXPECT_STREQ(line, "[0x0000 :0]");
}

TEST(ErrorStatus, KeepsLastFailureOnly) {
  // The second set replaces all three fields, so nothing of the first record survives.
  KLIBCErrorSet(ERR_OPEN_FAILED, "file_get_key_value", 10);
  KLIBCErrorSet(ERR_OUTPUT_TOO_LONG, "list_dump_2_str", 42);
  EXPECT_EQ(KLIBCErrorGet(), ERR_OUTPUT_TOO_LONG);
  EXPECT_STREQ(KLIBCErrorGetFile(), "list_dump_2_str");
  EXPECT_EQ(KLIBCErrorGetLine(), 42);
}

// The record is meaningful right after a failure only: successful calls do
// not clear it.
TEST(ErrorStatus, SuccessfulCallsLeaveTheLastFailure) {
  char szText[] = "  x  ";
  char szQuoted[16];
  KLIBCErrorSet(ERR_WRITE_FAILED, "file_set_key_value", 12);
  // Each of these calls succeeds, and none of them may touch the record set just above.
  ASSERT_EQ(KLIBCStrTrimSpace(szText, nullptr), 1);
  ASSERT_EQ(KLIBCShellQuote("a", szQuoted, sizeof szQuoted), 3);
  SZ_LIST *pList = KLIBCListAlloc(0);
  ASSERT_NE(pList, nullptr);
  EXPECT_EQ(KLIBCListAppend(&pList, "a"), 0);
  EXPECT_STREQ(KLIBCListGet(pList, 0), "a");
  KLIBCListFree(pList);
  EXPECT_EQ(KLIBCErrorGet(), ERR_WRITE_FAILED);
  EXPECT_STREQ(KLIBCErrorGetFile(), "file_set_key_value");
  EXPECT_EQ(KLIBCErrorGetLine(), 12);
}

// Codes print as four zero-padded upper-case hex digits. For example, ERR_BAD_PARAMETER prints as
// 0x0D00 and ERR_OUTPUT_TOO_LONG as 0xBF00.
TEST(ErrorStatus, FormatsFourUpperCaseDigits) {
  struct {
    int code;
    const char *want;
  } cases[] = {{ERR_BAD_PARAMETER, "[0x0D00 m:7]"}, {ERR_OUTPUT_TOO_LONG, "[0xBF00 m:7]"},
               {ERR_VALUE_TOO_LONG, "[0x0100 m:7]"}};
  for (const auto &c : cases) {
    KLIBCErrorSet(c.code, "m", 7);
    char line[64];
    snprintf(line, sizeof line, KLIBC_ERR_FMT, KLIBC_ERR_ARGS);
    EXPECT_STREQ(line, c.want);
  }
}

TEST(ErrorStatus, FailMacroRecordsCallingLine) {
  // __LINE__ + 1 is the line of the macro call below. The check therefore proves that KLIBC_FAIL
  // records its caller's line and not a line inside the library.
  int expected = __LINE__ + 1;
  KLIBC_FAIL(ERR_FORK_FAILED, "proc_fork");
  EXPECT_EQ(KLIBCErrorGet(), ERR_FORK_FAILED);
  EXPECT_STREQ(KLIBCErrorGetFile(), "proc_fork");
  EXPECT_EQ(KLIBCErrorGetLine(), expected);
}
