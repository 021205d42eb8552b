#include "lib/conf.h"

#include <syslog.h>

#include <gmock/gmock.h>

#include <string>

#include "tests/support/child.h"
#include "tests/support/sandbox.h"

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

namespace {

const char kKivoInfo[] = "/etc.defaults/kivoinfo.conf";
const char kDualHead[] = "/tmp/.dualhead";
const char kNotDualHead[] = "/tmp/.not.dualhead";

class ConfTest : public SandboxTest {};

TEST_F(ConfTest, FlagGetIsYesIgnoringCaseAndNothingElse) {
  struct {
    const char *line;
    int flag;
  } cases[] = {
      {"support_x=yes\n", 1},
      {"support_x=YES\n", 1},
      {"support_x = \"Yes\"\n", 1},
      {"support_x=yes   \r\n", 1},    // trailing blanks are trimmed
      {"support_x=\"yes \"\n", 0},    // a quoted blank is part of the value
      {"support_x=no\n", 0},
      {"support_x=y\n", 0},
      {"support_x=yess\n", 0},        // five bytes with the terminator: still read
      {"support_x=yesss\n", 0},       // too long for the buffer
      {"support_x=yes1\n", 0},
      {"support_x=\n", 0},
      {"support_x=\"\"\n", 0},
      {"#support_x=yes\n", 0},
      {"other=yes\n", 0},
      {"support_x=no\nsupport_x=yes\n", 0},  // the first line decides
  };
  for (const auto &c : cases) {
    sandbox::WriteFile(kKivoInfo, std::string("a=1\n") + c.line);
    EXPECT_EQ(KLIBCConfFlagGet("support_x"), c.flag) << c.line;
  }
  EXPECT_EQ(KLIBCConfFlagGet(nullptr), 0);
}

TEST_F(ConfTest, FlagGetWithoutTheFileIsZero) {
  EXPECT_EQ(KLIBCConfFlagGet("supportraid"), 0);
  sandbox::MakeDirs(kKivoInfo);
  EXPECT_EQ(KLIBCConfFlagGet("supportraid"), 0);
}

// KLIBCConfSupportDualHead caches its answer for the life of the process, so
// every question is asked in a fresh child.
int DualHeadInChild() { return sandbox::RunInChild([] { return KLIBCConfSupportDualHead(); }); }

TEST_F(ConfTest, DualHeadMarkersDecideBeforeTheConfiguration) {
  struct {
    bool dual;
    bool notDual;
    const char *conf;
    int answer;
  } cases[] = {
      {true, false, "support_dual_head=no\n", 1},
      {false, true, "support_dual_head=yes\n", 0},
      {true, true, "support_dual_head=no\n", 1},
  };
  for (const auto &c : cases) {
    sandbox::RemoveAll(kDualHead);
    sandbox::RemoveAll(kNotDualHead);
    if (c.dual) sandbox::WriteFile(kDualHead, "");
    if (c.notDual) sandbox::WriteFile(kNotDualHead, "");
    sandbox::WriteFile(kKivoInfo, c.conf);
    EXPECT_EQ(DualHeadInChild(), c.answer) << c.dual << c.notDual << c.conf;
    EXPECT_EQ(sandbox::Exists(kDualHead), c.dual);
    EXPECT_EQ(sandbox::Exists(kNotDualHead), c.notDual);
  }
  // A marker of any kind counts, even a directory.
  sandbox::RemoveAll(kDualHead);
  sandbox::RemoveAll(kNotDualHead);
  sandbox::MakeDirs(kDualHead);
  EXPECT_EQ(DualHeadInChild(), 1);
}

TEST_F(ConfTest, DualHeadFirstAnswerLeavesItsMarker) {
  struct {
    const char *conf;  // null: no file
    int answer;
  } cases[] = {
      {"support_dual_head=yes\n", 1},
      {"support_dual_head=\"YES\"\n", 1},
      {"support_dual_head=no\n", 0},
      {"support_dual_head=\n", 0},
      {"other=yes\n", 0},
      {nullptr, 0},
  };
  for (const auto &c : cases) {
    sandbox::RemoveAll(kDualHead);
    sandbox::RemoveAll(kNotDualHead);
    sandbox::RemoveAll(kKivoInfo);
    if (c.conf) sandbox::WriteFile(kKivoInfo, c.conf);
    SCOPED_TRACE(c.conf ? c.conf : "(no file)");
    EXPECT_EQ(DualHeadInChild(), c.answer);
    EXPECT_EQ(sandbox::Exists(kDualHead), c.answer == 1);
    EXPECT_EQ(sandbox::Exists(kNotDualHead), c.answer == 0);
    EXPECT_EQ(sandbox::ReadFile(c.answer ? kDualHead : kNotDualHead), "");
  }
}

TEST_F(ConfTest, DualHeadIsDecidedOncePerProcess) {
  sandbox::WriteFile(kKivoInfo, "support_dual_head=yes\n");
  int rc = sandbox::RunInChild([] {
    int first = KLIBCConfSupportDualHead();
    // Everything that decided the first answer now says the opposite.
    sandbox::RemoveAll(kDualHead);
    sandbox::WriteFile(kNotDualHead, "");
    sandbox::WriteFile(kKivoInfo, "support_dual_head=no\n");
    int second = KLIBCConfSupportDualHead();
    return first * 10 + second;
  });
  EXPECT_EQ(rc, 11);
  // A new process asks again and follows the markers.
  EXPECT_EQ(DualHeadInChild(), 0);
}

TEST_F(ConfTest, DualHeadAnswerStandsWhenTheMarkerCannotBeMade) {
  sandbox::WriteFile(kKivoInfo, "support_dual_head=yes\n");
  sandbox::MountTmpfs("/tmp", 64, true);
  EXPECT_EQ(DualHeadInChild(), 1);
  EXPECT_FALSE(sandbox::Exists(kDualHead));
  auto lines = sandbox::Syslog();
  ASSERT_EQ(lines.size(), 2u) << sandbox::SyslogDump();
  EXPECT_EQ(lines[0].priority, LOG_ERR);
  EXPECT_THAT(lines[0].text, MatchesRegex("file_touch:[0-9]+ file exist: /tmp/.dualhead, "
                                          "errno=Read-only file system"));
  EXPECT_EQ(lines[1].priority, LOG_ERR);
  EXPECT_THAT(lines[1].text,
              MatchesRegex("conf_support_dual_head:[0-9]+ Failed to touch '/tmp/.dualhead'"));

  sandbox::ClearSyslog();
  sandbox::WriteFile(kKivoInfo, "support_dual_head=no\n");
  EXPECT_EQ(DualHeadInChild(), 0);
  EXPECT_THAT(sandbox::SyslogTexts(LOG_ERR).back(),
              MatchesRegex("conf_support_dual_head:[0-9]+ Failed to touch '/tmp/.not.dualhead'"));
}

}  // namespace
