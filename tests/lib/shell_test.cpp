/*
 * Tests KLIBCShellQuote, which wraps text in single quotes and writes each embedded quote as '\''.
 * It returns the quoted length without the NUL, or -1 with an error code and an empty buffer when
 * the result does not fit or the input is null.
 */
#include "lib/shell.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "lib/error_status.h"
#include "tests/support/sandbox.h"

TEST(ShellQuote, QuotesEveryCharacterLiterally) {
  struct {
    const char *in, *want;
  } cases[] = {
      {"", "''"},
      {"/volume1/upd@te", "'/volume1/upd@te'"},
      {"a b", "'a b'"},
      {"it's", "'it'\\''s'"},
      {"$(reboot)`x`;\"", "'$(reboot)`x`;\"'"},
  };
  for (const auto &c : cases) {
    char out[64];
    EXPECT_EQ(KLIBCShellQuote(c.in, out, sizeof out), static_cast<int>(strlen(c.want)));
    EXPECT_STREQ(out, c.want);
  }
}

TEST(ShellQuote, RefusesWhatDoesNotFit) {
  char out[6];
  // 'abc' is 5 characters plus the NUL, exactly 6; "abcd" would need 7.
  EXPECT_EQ(KLIBCShellQuote("abc", out, sizeof out), 5);  // 'abc' + NUL fits exactly
  EXPECT_EQ(KLIBCShellQuote("abcd", out, sizeof out), -1);
  EXPECT_EQ(KLIBCErrorGet(), ERR_VALUE_TOO_LONG);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(KLIBCShellQuote(nullptr, out, sizeof out), -1);
  EXPECT_EQ(KLIBCErrorGet(), ERR_BAD_PARAMETER);
  // Only quotes: the worst case fills the sized buffer to its last byte.
  char worst[KLIBC_SHELL_QUOTED_SIZE(3)];
  // Each quote grows from 1 to 4 characters, so "'''" needs 2 + 3*4 = 14 characters plus the NUL,
  // which is the 15 bytes the macro reserves.
  EXPECT_EQ(KLIBCShellQuote("'''", worst, sizeof worst), static_cast<int>(sizeof worst) - 1);
  EXPECT_STREQ(worst, "''\\'''\\'''\\'''");
}

class ShellQuoteInShell : public SandboxTest {};

// The shell reads the quoted word back as exactly the original text and runs nothing.
TEST_F(ShellQuoteInShell, ShellSeesTheOriginalText) {
  const char *hostile[] = {"a b", "it's", "$(touch /tmp/pwned)", "`touch /tmp/pwned`", "x;touch /tmp/pwned",
                           "\"q\" 'r'\n*"};
  for (const char *h : hostile) {
    char q[256];
    ASSERT_GT(KLIBCShellQuote(h, q, sizeof q), 0);
    std::string cmd = std::string("printf %s ") + q + " > /tmp/out";
    // system() passes cmd to the shell, so a quoting gap would run the embedded touch or split the
    // word.
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    EXPECT_EQ(sandbox::ReadFile("/tmp/out"), h);
    EXPECT_FALSE(sandbox::Exists("/tmp/pwned"));
  }
}
