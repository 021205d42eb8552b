#include "lib/conf.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <functional>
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
}

// Anyone can create names in "/tmp": a marker that is not the tool's own
// file (root's regular file, writable by nobody else, not a link) is
// ignored, the answer is computed from the configuration again, and its own
// marker is left behind.
TEST_F(ConfTest, PlantedMarkersAreIgnored) {
  const struct {
    const char *name;
    std::function<void(const char *)> plant;
  } plants[] = {
      {"another user's file",
       [](const char *p) {
         sandbox::WriteFile(p, "");
         ASSERT_EQ(chown(p, 1000, 1000), 0);
       }},
      {"root's file writable by all",
       [](const char *p) {
         sandbox::WriteFile(p, "");
         ASSERT_EQ(chmod(p, 0666), 0);
       }},
      {"link to root's file",
       [](const char *p) {
         sandbox::WriteFile("/etc.defaults/target", "");
         ASSERT_EQ(symlink("/etc.defaults/target", p), 0);
       }},
      {"directory", [](const char *p) { sandbox::MakeDirs(p); }},
      {"fifo", [](const char *p) { ASSERT_EQ(mkfifo(p, 0644), 0); }},
  };
  for (const auto &plant : plants) {
    for (bool planted_dual : {true, false}) {
      SCOPED_TRACE(std::string(plant.name) + (planted_dual ? " at .dualhead" : " at .not.dualhead"));
      sandbox::Reset();
      // The planted marker claims the opposite of the configuration.
      plant.plant(planted_dual ? kDualHead : kNotDualHead);
      sandbox::WriteFile(kKivoInfo, planted_dual ? "support_dual_head=no\n"
                                                 : "support_dual_head=yes\n");
      const int want = planted_dual ? 0 : 1;
      EXPECT_EQ(DualHeadInChild(), want);
      const char *own = want ? kDualHead : kNotDualHead;
      struct stat st;
      ASSERT_EQ(lstat(own, &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_mode & 07777, 0644u);
      // The next process follows the tool's own marker.
      sandbox::WriteFile(kKivoInfo, "");
      EXPECT_EQ(DualHeadInChild(), want);
    }
  }
}

// A planted marker at the name the answer needs is replaced by root's file.
TEST_F(ConfTest, APlantedMarkerOfTheAnswerIsReplaced) {
  sandbox::WriteFile(kDualHead, "", 0666);
  ASSERT_EQ(chown(kDualHead, 1000, 1000), 0);
  sandbox::WriteFile(kKivoInfo, "support_dual_head=yes\n");
  EXPECT_EQ(DualHeadInChild(), 1);
  struct stat st;
  ASSERT_EQ(lstat(kDualHead, &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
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
  EXPECT_THAT(lines[0].text,
              MatchesRegex("trusted_file:[0-9]+ Failed to create /tmp/.dualhead, errno=30"));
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
