/*
 * Tests the log hold: between KLIBCLogHoldStart and KLIBCLogHoldStop, KLOG lines are stored in the
 * hold instead of going to syslog, and KLIBCLogHoldRelease later sends them in their order with
 * their priorities. Each test reads the syslog that the sandbox records. KLIBCLogHoldLine reads
 * one stored line by index. Clearing discards the stored lines and also closes a hold that is
 * still open.
 */
#include "lib/log.h"

#include <errno.h>
#include <string.h>
#include <syslog.h>

#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "tests/support/sandbox.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

class LogHold : public SandboxTest {
 protected:
  // Clearing after each test empties the hold even when an assertion stopped the test before
  // release. It also closes the hold if it is still open, as the last test shows.
  void TearDown() override { KLIBCLogHoldClear(&hold_); }
  KLIBC_LOG_HOLD hold_{};
};

TEST_F(LogHold, LinesWaitAndReachSyslogInTheirOrderWithTheirPriority) {
  KLIBCLogHoldStart(&hold_);
  KLOG_ERR("planning", "first %d", 1);
  KLOG(LOG_WARNING, "planning", "second");
  KLOG_FN("third");
  // Stopping closes the hold to new lines but keeps the lines it holds; only release sends them.
  KLIBCLogHoldStop();
  EXPECT_THAT(sandbox::SyslogTexts(), IsEmpty()) << "nothing reaches syslog while held";

  // A line after the hold is closed goes straight out, before the held ones.
  KLOG_ERR("run", "straight");
  KLIBCLogHoldRelease(&hold_);

  // Four lines are expected: the straight one first, then the three held ones in the order they
  // were logged.
  std::vector<sandbox::SyslogLine> lines = sandbox::Syslog();
  ASSERT_EQ(lines.size(), 4u) << sandbox::SyslogDump();
  EXPECT_THAT(lines[0].text, ::testing::MatchesRegex("run:[0-9]+ straight"));
  EXPECT_THAT(lines[1].text, ::testing::MatchesRegex("planning:[0-9]+ first 1"));
  EXPECT_EQ(lines[1].priority, LOG_ERR);
  EXPECT_THAT(lines[2].text, ::testing::MatchesRegex("planning:[0-9]+ second"));
  EXPECT_EQ(lines[2].priority, LOG_WARNING);
  // KLOG_FN puts in the calling function's name, which for a gtest body is TestBody, with a number
  // in parentheses.
  EXPECT_THAT(lines[3].text, ::testing::MatchesRegex("TestBody\\([0-9]+\\): third"));
  EXPECT_EQ(hold_.nLines, 0) << "a released hold is empty";
}

TEST_F(LogHold, AHeldLineIsTheLineSyslogWouldHaveHadAndLeavesErrnoAlone) {
  KLIBCLogHoldStart(&hold_);
  errno = ENOSPC;
  // %m is expanded from errno at the time of the call, as syslog would do, so the held text
  // carries strerror(ENOSPC).
  KLOG_ERR("m", "write failed: %m, %s", "at the end");
  EXPECT_EQ(errno, ENOSPC);
  KLIBCLogHoldStop();
  int priority = 0;
  const char *line = KLIBCLogHoldLine(&hold_, 0, &priority);
  ASSERT_NE(line, nullptr);
  EXPECT_THAT(line, ::testing::MatchesRegex(std::string("m:[0-9]+ write failed: ") +
                                            strerror(ENOSPC) + ", at the end"));
  EXPECT_EQ(priority, LOG_ERR);
  EXPECT_EQ(KLIBCLogHoldLine(&hold_, 1, nullptr), nullptr);
}

TEST_F(LogHold, ManyLinesGrowTheHoldAndAClearedHoldSendsNothing) {
  KLIBCLogHoldStart(&hold_);
  // 200 lines of more than 1500 bytes each, so storing them takes far more room than one line.
  const std::string longText(1500, 'x');
  for (int i = 0; i < 200; ++i) KLOG_ERR("m", "%d %s", i, longText.c_str());
  KLIBCLogHoldStop();
  ASSERT_EQ(hold_.nLines, 200);
  EXPECT_THAT(KLIBCLogHoldLine(&hold_, 199, nullptr),
              ::testing::MatchesRegex("m:[0-9]+ 199 x+"));
  KLIBCLogHoldClear(&hold_);
  // Releasing after a clear sends nothing, because clearing dropped every line.
  KLIBCLogHoldRelease(&hold_);
  EXPECT_THAT(sandbox::SyslogTexts(), IsEmpty());
}

TEST_F(LogHold, ClearingTheOpenHoldClosesIt) {
  KLIBCLogHoldStart(&hold_);
  KLIBCLogHoldClear(&hold_);
  // The hold was closed by clearing, so this line is not held and goes straight to syslog.
  KLOG_ERR("m", "after");
  EXPECT_THAT(sandbox::SyslogTexts(), ElementsAre(::testing::MatchesRegex("m:[0-9]+ after")));
}

}  // namespace
