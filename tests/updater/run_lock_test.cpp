#include "updater/run_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gmock/gmock.h>

#include "runbase/reporting.h"
#include "tests/support/child.h"
#include "tests/support/module_log.h"
#include "tests/support/sandbox.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

class RunLock : public SandboxTest {
 protected:
  // A first run (a child) that takes the lock as mode and holds it until
  // Release(); the test goes on once it holds it.
  void HoldAs(UPDT_RUN_LOCK_MODE mode) {
    int rgfdHeld[2], rgfdGo[2];
    ASSERT_EQ(pipe(rgfdHeld), 0);
    ASSERT_EQ(pipe(rgfdGo), 0);
    holder_ = fork();
    ASSERT_GE(holder_, 0);
    if (holder_ == 0) {
      close(rgfdHeld[0]);
      close(rgfdGo[1]);
      if (UPDTRunLockTake(mode, 0) != 0) _exit(1);
      if (write(rgfdHeld[1], "held", 4) != 4) _exit(2);
      char c;
      if (read(rgfdGo[0], &c, 1) != 1) _exit(3);
      sandbox::WriteFile("/tmp/first-ended", "yes");
      _exit(0);
    }
    close(rgfdHeld[1]);
    close(rgfdGo[0]);
    go_ = rgfdGo[1];
    char buf[4];
    ASSERT_EQ(read(rgfdHeld[0], buf, sizeof buf), 4);
    close(rgfdHeld[0]);
  }

  // Lets the first run end (after a short while, from another process, so
  // that a waiting second run is really waiting) and reaps it.
  void ReleaseLater(unsigned ms) {
    laterPid_ = fork();
    if (laterPid_ == 0) {
      usleep(ms * 1000);
      _exit(write(go_, "x", 1) == 1 ? 0 : 1);
    }
  }

  int Reap() {
    if (go_ >= 0) {
      if (laterPid_ < 0 && write(go_, "x", 1) != 1) return -1;
      close(go_);
      go_ = -1;
    }
    if (laterPid_ > 0) waitpid(laterPid_, nullptr, 0);
    laterPid_ = -1;
    int status = -1;
    if (holder_ > 0 && waitpid(holder_, &status, 0) != holder_) return -1;
    holder_ = -1;
    return status;
  }

  void TearDown() override {
    Reap();
    SandboxTest::TearDown();
  }

  pid_t holder_ = -1, laterPid_ = -1;
  int go_ = -1;
};

// An update that finds an update running ends at once, whatever wait it was
// given, and says so in syslog and the update log; the first keeps the lock
// and its file names it.
TEST_F(RunLock, AnUpdateFindingAnUpdateRunningIsRefusedAtOnce) {
  HoldAs(UPDT_RUN_LOCK_UPDATE);
  const std::string holder = std::to_string(holder_);
  EXPECT_EQ(sandbox::ReadFile(UPDT_RUN_LOCK_FILE), holder + " update\n");
  int rc = sandbox::RunInChild([] {
    if (UPDTRunLockTake(UPDT_RUN_LOCK_UPDATE, 600) != UPDT_RUN_LOCK_BUSY) return 1;
    // Refused while the first still holds it: it did not wait.
    return sandbox::Exists("/tmp/first-ended") ? 2 : 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Reap(), 0);
  const std::string line = "Another update is running (process " + holder +
                           "), this run ends without any change";
  EXPECT_THAT(sandbox::ModuleLines("updater"), ElementsAre(line));
  EXPECT_THAT(sandbox::ReadFile(UPDT_UPDATE_LOG), HasSubstr("\t" + line + "\n"));
}

// A check waits for a running update (and an update for a running check)
// and takes the lock when the first ends within the wait.
TEST_F(RunLock, ACheckAndAnUpdateWaitForEachOther) {
  const struct {
    const char *name;
    UPDT_RUN_LOCK_MODE first, second;
  } cases[] = {
      {"-a during an update", UPDT_RUN_LOCK_UPDATE, UPDT_RUN_LOCK_RECOVERY_CHECK},
      {"-d during an update", UPDT_RUN_LOCK_UPDATE, UPDT_RUN_LOCK_DISK_CHECK},
      {"an update during -a", UPDT_RUN_LOCK_RECOVERY_CHECK, UPDT_RUN_LOCK_UPDATE},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    unlink("/tmp/first-ended");
    sandbox::ClearSyslog();
    HoldAs(c.first);
    ReleaseLater(300);
    const UPDT_RUN_LOCK_MODE second = c.second;
    int rc = sandbox::RunInChild([second] {
      if (UPDTRunLockTake(second, 30) != 0) return 1;
      if (!sandbox::Exists("/tmp/first-ended")) return 2;  // went in while the first ran
      // Held by this process now, and named in the file.
      if (UPDTRunLockTake(second, 0) != 0) return 3;
      const std::string text = sandbox::ReadFile(UPDT_RUN_LOCK_FILE);
      return text.compare(0, text.find(' '), std::to_string(getpid())) == 0 ? 0 : 4;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(Reap(), 0);
    EXPECT_THAT(sandbox::ModuleLines("updater"),
                ElementsAre("Another updater holds /tmp/updater.lock, waiting for it to end"));
  }
}

// A check waits no longer than its bound for a run that does not end (a
// hung update), then gives up with the lock still the first's.
TEST_F(RunLock, ACheckGivesUpAfterItsWait) {
  HoldAs(UPDT_RUN_LOCK_UPDATE);
  const std::string holder = std::to_string(holder_);
  int rc = sandbox::RunInChild([] {
    return UPDTRunLockTake(UPDT_RUN_LOCK_DISK_CHECK, 2) == UPDT_RUN_LOCK_BUSY ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(sandbox::Exists("/tmp/first-ended"));
  EXPECT_EQ(Reap(), 0);
  EXPECT_THAT(sandbox::ModuleLines("updater"),
              ElementsAre("Another updater holds /tmp/updater.lock, waiting for it to end",
                          "Another updater (update, process " + holder +
                              ") still holds /tmp/updater.lock after 2 seconds, this run ends "
                              "without any change"));
}

// A lock file that still names an update that has ended (its holder had
// not written its own line yet) does not refuse an update: it waits for
// the real holder.
TEST_F(RunLock, AStaleHolderLineIsNotARunningUpdate) {
  pid_t ended = fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) _exit(0);
  ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
  HoldAs(UPDT_RUN_LOCK_RECOVERY_CHECK);
  sandbox::WriteFile(UPDT_RUN_LOCK_FILE, std::to_string(ended) + " update\n", 0600);
  ReleaseLater(300);
  int rc = sandbox::RunInChild([] {
    if (UPDTRunLockTake(UPDT_RUN_LOCK_UPDATE, 30) != 0) return 1;
    return sandbox::Exists("/tmp/first-ended") ? 0 : 2;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Reap(), 0);
}

// A lock that cannot be had ends the run: a non-empty directory planted at
// the name (which cannot be removed) refuses every mode without a wait.
TEST_F(RunLock, APlantedDirectoryRefusesTheRun) {
  sandbox::WriteFile(std::string(UPDT_RUN_LOCK_FILE) + "/keep", "x");
  for (UPDT_RUN_LOCK_MODE mode :
       {UPDT_RUN_LOCK_UPDATE, UPDT_RUN_LOCK_RECOVERY_CHECK, UPDT_RUN_LOCK_DISK_CHECK}) {
    int rc = sandbox::RunInChild(
        [mode] { return UPDTRunLockTake(mode, 600) == UPDT_RUN_LOCK_FAILED ? 0 : 1; });
    EXPECT_EQ(rc, 0) << mode;
  }
  const std::string line =
      "Failed to open /tmp/updater.lock [Directory not empty], the run ends without any change";
  EXPECT_THAT(sandbox::ModuleLines("updater"), ElementsAre(line, line, line));
  EXPECT_THAT(sandbox::ReadFile(UPDT_UPDATE_LOG), HasSubstr("\t" + line + "\n"));
}

// Another user cannot hold the lock: a file planted at the name is replaced
// by root's own that nobody else may open, and the programs the updater
// starts do not inherit it.
TEST_F(RunLock, TheLockFileIsRootsAlone) {
  sandbox::WriteFile(UPDT_RUN_LOCK_FILE, "", 0666);
  ASSERT_EQ(chown(UPDT_RUN_LOCK_FILE, 1000, 1000), 0);
  int rc = sandbox::RunInChild([] {
    if (UPDTRunLockTake(UPDT_RUN_LOCK_UPDATE, 0) != 0) return 1;
    struct stat st;
    if (lstat(UPDT_RUN_LOCK_FILE, &st) != 0 || st.st_uid != 0 || (st.st_mode & 07777) != 0600) {
      return 2;
    }
    // Held by this process: another open of the file cannot lock it.
    int fd = open(UPDT_RUN_LOCK_FILE, O_RDONLY | O_CLOEXEC);
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) == 0) return 3;
    close(fd);
    // A program started by the updater holds no descriptor of it.
    return system("ls -l /proc/self/fd/ | grep -q updater.lock") == 0 ? 4 : 0;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace

namespace {

// The dry run's question, who holds the lock: an update that holds it is
// named, a check or a stale line is none, and asking takes nothing (the
// holder keeps its lock, a run started right after asking finds it as it
// was).
TEST_F(RunLock, TheUpdateHoldingTheLockIsNamedWithoutTouchingTheLock) {
  EXPECT_EQ(UPDTRunLockUpdateHolder(), 0) << "no lock file";

  HoldAs(UPDT_RUN_LOCK_UPDATE);
  EXPECT_EQ(UPDTRunLockUpdateHolder(), holder_);
  EXPECT_EQ(sandbox::ReadFile(UPDT_RUN_LOCK_FILE), std::to_string(holder_) + " update\n");
  EXPECT_EQ(Reap(), 0);
  EXPECT_EQ(UPDTRunLockUpdateHolder(), 0) << "the lock ends with its holder";
  // The file still names the update that ended: no one holds it now.
  EXPECT_THAT(sandbox::ReadFile(UPDT_RUN_LOCK_FILE), HasSubstr(" update\n"));

  HoldAs(UPDT_RUN_LOCK_DISK_CHECK);
  EXPECT_EQ(UPDTRunLockUpdateHolder(), 0) << "a check is no update";
  EXPECT_EQ(Reap(), 0);
  EXPECT_TRUE(sandbox::ModuleLines("updater").empty());
}

}  // namespace
