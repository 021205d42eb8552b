/*
 * Tests the updater's hook runner. A hook table holds entries of version, action and type, ends
 * with a null action, and runs as pre-hooks (second argument 1) or post-hooks (0). Each action
 * runs in a child process, so the actions leave marker files under /tmp, and the tests check those
 * files and the module's syslog lines. The fixture writes an installed build of 7000 before every
 * test, and that build decides which versioned hooks run. The last group checks the child itself:
 * its exit status or signal is the result, its standard descriptors are /dev/null, and it does not
 * write the parent's buffered output.
 */
#include "updater/hooks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "tests/support/module_log.h"
#include "tests/support/sandbox.h"

using sandbox::ModuleLines;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// ModuleLines filters the syslog by this name, so only the hook runner's own lines are compared.
const char kModule[] = "updater_hook";
// The runner reads the installed build number from this file, and InstalledBuild rewrites it.
const char kVersionFile[] = "/etc.defaults/VERSION";

// Actions leave a file behind, so the test sees which ones ran (they run in
// a child process).
int Mark(const char *name) {
  // A file and not a variable, because a variable set in the child would never reach the test
  // process.
  sandbox::WriteFile(std::string("/tmp/ran-") + name, "");
  return 0;
}
int RunsA() { return Mark("a"); }
int RunsB() { return Mark("b"); }
int FailsWith3() {
  Mark("three");
  return 3;
}
bool Ran(const char *name) { return sandbox::Exists(std::string("/tmp/ran-") + name); }

void InstalledBuild(const std::string &build) {
  sandbox::WriteFile(kVersionFile, "majorversion=\"5\"\nbuildnumber=\"" + build + "\"\n");
}

class HooksTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    InstalledBuild("7000");
  }
};

TEST_F(HooksTest, TheTablesOfThisVersionSucceedSilently) {
  // The shipped pre-hook table holds one hard entry for every build, and the shipped post-hook
  // table is empty; both runs must return 0 and log nothing.
  ASSERT_NE(gUpdtPreHooks[0].action, nullptr);
  EXPECT_EQ(gUpdtPreHooks[0].version, 0u);
  EXPECT_EQ(gUpdtPreHooks[0].type, UPDT_HOOK_HARD);
  EXPECT_EQ(gUpdtPreHooks[1].action, nullptr);
  EXPECT_EQ(gUpdtPostHooks[0].action, nullptr);

  EXPECT_EQ(UPDTRunHooks(1), 0);
  EXPECT_EQ(UPDTRunHooks(0), 0);
  EXPECT_THAT(sandbox::Syslog(), IsEmpty()) << sandbox::SyslogDump();
}

TEST_F(HooksTest, AFailingHardPreHookStopsTheTableWithItsStatus) {
  const UPDT_HOOK table[] = {
      {0, RunsA, UPDT_HOOK_SOFT},
      {0, FailsWith3, UPDT_HOOK_HARD},
      {0, RunsB, UPDT_HOOK_HARD},
      {0, nullptr, 0},
  };
  // FailsWith3's status 3 comes back unchanged: the soft RunsA before it has run, and the hard
  // RunsB after it never starts.
  EXPECT_EQ(UPDTRunHookTable(table, 1), 3);
  EXPECT_TRUE(Ran("a"));
  EXPECT_TRUE(Ran("three"));
  EXPECT_FALSE(Ran("b"));
  EXPECT_THAT(ModuleLines(kModule),
              ElementsAre("failed to execute action: 0",
                          "upgrade flow is interruptted by hard type pre-hook, err=3"));
}

TEST_F(HooksTest, AFailingSoftPreHookIsOnlyLogged) {
  const UPDT_HOOK table[] = {
      {0, FailsWith3, UPDT_HOOK_SOFT},
      {0, RunsB, UPDT_HOOK_HARD},
      {0, nullptr, 0},
  };
  // A soft failure is logged, its status is dropped, and the next hook still runs.
  EXPECT_EQ(UPDTRunHookTable(table, 1), 0);
  EXPECT_TRUE(Ran("b"));
  EXPECT_THAT(ModuleLines(kModule), ElementsAre("failed to execute action: 0"));
}

TEST_F(HooksTest, PostHookFailuresAreLoggedAndTheTableGoesOn) {
  const UPDT_HOOK table[] = {
      {7000, FailsWith3, UPDT_HOOK_HARD},  // the type means nothing after the update
      {0, RunsB, UPDT_HOOK_SOFT},
      {0, nullptr, 0},
  };
  // Post-hooks ignore the type: the failure is logged with its version, and the table goes on to
  // RunsB.
  EXPECT_EQ(UPDTRunHookTable(table, 0), 0);
  EXPECT_TRUE(Ran("b"));
  EXPECT_THAT(ModuleLines(kModule),
              ElementsAre("execute hook action for version: 7000", "failed to execute action: 7000",
                          "post-hook of version 7000 failed, err=3"));
}

TEST_F(HooksTest, AHookBelongsToItsBuildAndTheOlderOnes) {
  const UPDT_HOOK table[] = {
      {7000, RunsA, UPDT_HOOK_HARD},
      {0, RunsB, UPDT_HOOK_HARD},  // every build, without a line
      {0, nullptr, 0},
  };
  // The hook with version 7000 runs when the installed build is at most 7000: 6900 and 7000 run
  // it, while 7001 and 42000 skip it without a line.
  const struct {
    const char *build;
    bool runs;
  } cases[] = {{"6900", true}, {"7000", true}, {"7001", false}, {"42000", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.build);
    // Markers and syslog are cleared each round, so an earlier build's run cannot satisfy this
    // one.
    sandbox::RemoveAll("/tmp/ran-a");
    sandbox::RemoveAll("/tmp/ran-b");
    sandbox::ClearSyslog();
    InstalledBuild(c.build);

    EXPECT_EQ(UPDTRunHookTable(table, 1), 0);
    EXPECT_EQ(Ran("a"), c.runs);
    EXPECT_TRUE(Ran("b"));
    if (c.runs) {
      EXPECT_THAT(ModuleLines(kModule), ElementsAre("execute hook action for version: 7000"));
    } else {
      EXPECT_THAT(ModuleLines(kModule), IsEmpty());
    }
  }
}

TEST_F(HooksTest, WithoutABuildNumberEveryHookRuns) {
  const UPDT_HOOK table[] = {
      {1, RunsA, UPDT_HOOK_HARD},
      {0, nullptr, 0},
  };
  // With build 7000 the version-1 hook would be skipped; once the file is gone it runs anyway.
  sandbox::RemoveAll(kVersionFile);
  EXPECT_EQ(UPDTRunHookTable(table, 1), 0);
  EXPECT_TRUE(Ran("a"));
  EXPECT_THAT(ModuleLines(kModule),
              ElementsAre("Failed to get buildnum from /etc.defaults/VERSION",
                          "execute hook action for version: 1"));

  // A build number that is no number reads as 0 (no line: it was read).
  sandbox::RemoveAll("/tmp/ran-a");
  sandbox::ClearSyslog();
  // "next" reads as 0, and 0 is at most 1, so the hook runs with no error line.
  InstalledBuild("next");
  EXPECT_EQ(UPDTRunHookTable(table, 1), 0);
  EXPECT_TRUE(Ran("a"));
  EXPECT_THAT(ModuleLines(kModule), ElementsAre("execute hook action for version: 1"));
}

TEST_F(HooksTest, ANullEntryIsABadParameter) {
  // A null entry and an entry without an action each return -1 and log one line.
  EXPECT_EQ(UPDTRunHook(nullptr, 0), -1);
  const UPDT_HOOK noAction = {0, nullptr, UPDT_HOOK_HARD};
  EXPECT_EQ(UPDTRunHook(&noAction, 0), -1);
  EXPECT_THAT(ModuleLines(kModule), ElementsAre("bad parameter", "bad parameter"));
}

// ---- the child that runs an action -------------------------------------------

int ExitsWith255() { return 255; }

// 0 when the child's standard descriptors are all "/dev/null".
int StdioIsDevNull() {
  for (int fd = 0; fd <= 2; ++fd) {
    char link[PATH_MAX] = "";
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    // readlink adds no terminating NUL, so the string is built from the n bytes it returned.
    ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
    if (n < 0 || std::string(link, static_cast<size_t>(n)) != "/dev/null") return 1;
  }
  return 0;
}

int KillsItself() {
  kill(getpid(), SIGTERM);
  return 0;
}

// It is opened before the action runs, so the forked child gets a copy of its unflushed buffer.
FILE *gBuffered = nullptr;

// Ends the child right away: nothing that the parent had buffered is written
// by the child.
int EndsAtOnce() { return 0; }

TEST_F(HooksTest, TheActionRunsInAChildAndItsExitStatusIsTheResult) {
  EXPECT_EQ(UPDTRunAction(RunsA), 0);
  EXPECT_TRUE(Ran("a"));
  EXPECT_EQ(UPDTRunAction(FailsWith3), 3);
  EXPECT_EQ(UPDTRunAction(ExitsWith255), 255);
  EXPECT_EQ(UPDTRunAction(StdioIsDevNull), 0);
}

TEST_F(HooksTest, AnActionEndedByASignalFails) {
  // A killed child reports 128 plus the signal number, and in a table that stops the run like a
  // hard failure.
  EXPECT_EQ(UPDTRunAction(KillsItself), 128 + SIGTERM);
  const UPDT_HOOK table[] = {
      {0, KillsItself, UPDT_HOOK_HARD},
      {0, RunsB, UPDT_HOOK_HARD},
      {0, nullptr, 0},
  };
  EXPECT_EQ(UPDTRunHookTable(table, 1), 128 + SIGTERM);
  EXPECT_FALSE(Ran("b"));
}

TEST_F(HooksTest, TheChildDoesNotWriteTheParentsBufferedOutput) {
  gBuffered = fopen("/tmp/buffered", "w");
  ASSERT_NE(gBuffered, nullptr);
  // Full buffering keeps "once\n" in memory, so the file stays empty unless the child flushes its
  // copy.
  ASSERT_EQ(setvbuf(gBuffered, nullptr, _IOFBF, 4096), 0);
  fputs("once\n", gBuffered);

  EXPECT_EQ(UPDTRunAction(EndsAtOnce), 0);
  // An empty file shows the child ended without flushing; fclose then writes the one copy.
  EXPECT_EQ(sandbox::ReadFile("/tmp/buffered"), "");
  fclose(gBuffered);
  EXPECT_EQ(sandbox::ReadFile("/tmp/buffered"), "once\n");
}

}  // namespace
