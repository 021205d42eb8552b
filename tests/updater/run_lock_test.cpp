#include "updater/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include "tests/support/child.h"
#include "tests/support/module_log.h"
#include "tests/support/sandbox.h"

namespace {

class RunLock : public SandboxTest {};

// A second updater waits until the first has ended: the first (a child)
// takes the lock, says so, and writes its last words just before it exits;
// the second's lock comes only after them.
TEST_F(RunLock, ASecondUpdaterWaitsUntilTheFirstEnds) {
  int rgfd[2];
  ASSERT_EQ(pipe(rgfd), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(rgfd[0]);
    if (UPDTRunLockTake() != 0) _exit(1);
    if (write(rgfd[1], "held", 4) != 4) _exit(2);
    usleep(300 * 1000);
    sandbox::WriteFile("/tmp/first-ended", "yes");
    _exit(0);
  }
  close(rgfd[1]);
  char buf[4];
  ASSERT_EQ(read(rgfd[0], buf, sizeof buf), 4);
  close(rgfd[0]);
  // The second in a process of its own too: the lock is taken once per
  // process.
  int rc = sandbox::RunInChild([] {
    if (UPDTRunLockTake() != 0) return 1;
    if (!sandbox::Exists("/tmp/first-ended")) return 2;  // went in while the first ran
    return UPDTRunLockTake() == 0 ? 0 : 3;
  });
  EXPECT_EQ(rc, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(status, 0);
  EXPECT_THAT(sandbox::ModuleLines("updater"),
              ::testing::ElementsAre("Another updater holds /tmp/updater.lock, waiting for it to "
                                     "end"));
}

// Another user cannot hold the lock: a file planted at the name is replaced
// by root's own that nobody else may open, and the programs the updater
// starts do not inherit it.
TEST_F(RunLock, TheLockFileIsRootsAlone) {
  sandbox::WriteFile(UPDT_RUN_LOCK_FILE, "", 0666);
  ASSERT_EQ(chown(UPDT_RUN_LOCK_FILE, 1000, 1000), 0);
  int rc = sandbox::RunInChild([] {
    if (UPDTRunLockTake() != 0) return 1;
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
