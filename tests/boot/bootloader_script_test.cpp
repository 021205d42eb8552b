// The patch's boot-loader script: skipped when the patch has none, run
// through the shell when it has one (whatever the script itself exits
// with), and a failure only when the shell cannot be started.
#include "boot/bootloader_script.h"

#include <gmock/gmock.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/module_log.h"
#include "tests/support/sandbox.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

namespace {

const std::string kPatch = "/volume1/upd@te";

class BootLoaderScript : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    sandbox::MakeDirs(kPatch);
    ASSERT_EQ(chmod(kPatch.c_str(), 0755), 0);
    ASSERT_EQ(chdir(kPatch.c_str()), 0);
  }
  std::vector<std::string> Lines() { return sandbox::ModuleLines("updater"); }
};

TEST_F(BootLoaderScript, APatchWithoutOneSkipsTheUpdate) {
  EXPECT_TRUE(KIVORedBootUpdCheckAndApply());
  EXPECT_THAT(Lines(), ElementsAre(MatchesRegex(R"(KIVORedBootUpdCheckAndApply\([0-9]+\): )"
                                                R"(Skip bootloader update, no uboot_do_upd\.sh )"
                                                R"(exists)")))
      << sandbox::SyslogDump();
}

// The script runs in the patch directory; its exit status is its own.
TEST_F(BootLoaderScript, TheScriptRunsWhateverItExitsWith) {
  for (const char *exit_status : {"0", "3"}) {
    SCOPED_TRACE(exit_status);
    sandbox::ClearSyslog();
    unlink("/tmp/ran");
    sandbox::WriteFile(kPatch + "/" UPDT_UBOOT_SCRIPT,
                       std::string("pwd > /tmp/ran\nexit ") + exit_status + "\n");
    EXPECT_TRUE(KIVORedBootUpdCheckAndApply());
    EXPECT_EQ(sandbox::ReadFile("/tmp/ran"), kPatch + "\n");
    EXPECT_THAT(Lines(), IsEmpty()) << sandbox::SyslogDump();
  }
}

// Only the shell's own failure counts: here its end cannot be waited for
// (the kernel reaps the children of a process that ignores SIGCHLD), so
// the shell's status is unknown.
TEST_F(BootLoaderScript, AShellWithoutAStatusFails) {
  sandbox::WriteFile(kPatch + "/" UPDT_UBOOT_SCRIPT, "exit 0\n");
  int r = sandbox::RunInChild([] {
    signal(SIGCHLD, SIG_IGN);
    return KIVORedBootUpdCheckAndApply() ? 1 : 0;
  });
  EXPECT_EQ(r, 0);
  EXPECT_THAT(Lines(),
              ElementsAre(MatchesRegex(
                  R"(KIVORedBootUpdCheckAndApply\([0-9]+\):Execute uboot_do_upd\.sh Error)")))
      << sandbox::SyslogDump();
}

}  // namespace
