/*
 * Sandboxed tests of the progress record, the update log and the error-log writer. UPDTSetProgress
 * writes "phase:value:" padded with blanks, clamps values above 100, rewrites the file in place
 * without truncating, and returns -2 without writing while another process holds an exclusive
 * flock on the file. UPDTFileWriteLocked returns -1 for a path it cannot open. UPDTLogWrite
 * appends lines stamped with local time and a tab. KLIBCErrorLogSet returns -1 and records an
 * error status for a bad parameter, a failed open or a full disk.
 */
#include "updater/reporting.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <regex>

#include "lib/error_log.h"
#include "lib/error_status.h"
#include "tests/support/sandbox.h"

using ::testing::MatchesRegex;

class Progress : public SandboxTest {};

TEST_F(Progress, FirstWriteCreatesTheFile) {
  ASSERT_FALSE(sandbox::Exists(UPDT_PROGRESS_FILE));
  EXPECT_EQ(UPDTSetProgress('A', 10), 0);
  EXPECT_EQ(sandbox::ReadFile(UPDT_PROGRESS_FILE), "A:10:      ");
}

// 250 is clamped to 100, while -26 and 0 are written as given.
TEST_F(Progress, ValuesAboveHundredAreClampedNegativesKept) {
  struct {
    char phase;
    int value;
    const char *want;
  } cases[] = {{'P', 250, "P:100:      "}, {'C', -26, "C:-26:      "}, {'R', 0, "R:0:      "}};
  for (const auto &c : cases) {
    sandbox::RemoveAll(UPDT_PROGRESS_FILE);
    UPDTSetProgress(c.phase, c.value);
    EXPECT_EQ(sandbox::ReadFile(UPDT_PROGRESS_FILE), c.want);
  }
}

// The record is rewritten in place and never truncated: the blanks cover
// the tail of a longer earlier record.
TEST_F(Progress, ShorterRecordLeavesTailOfLongerOne) {
  UPDTSetProgress('P', 100);
  UPDTSetProgress('C', 0);
  // "P:100:      " is 12 characters and "C:0:      " is 10, so the last two blanks of the older
  // record remain, which gives the 12 characters expected here.
  EXPECT_EQ(sandbox::ReadFile(UPDT_PROGRESS_FILE), "C:0:        ");
}

TEST_F(Progress, UnwritableLocationGivesMinusOne) {
  EXPECT_EQ(UPDTFileWriteLocked("/tmp/missing-dir/progress", "x", 1), -1);
}

// Holds an exclusive lock on path in a child process until told to stop.
class LockHolder {
 public:
  explicit LockHolder(const char *path) {
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    EXPECT_EQ(pipe(stop_), 0);
    // The child takes the lock, reports through ready, then blocks reading stop_. The parent waits
    // on ready, so the lock is held before the constructor returns.
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(path, O_RDWR | O_CREAT, 0644);
      flock(fd, LOCK_EX);
      char c = 1;
      if (write(ready[1], &c, 1) != 1) _exit(1);
      if (read(stop_[0], &c, 1) < 0) _exit(1);
      _exit(0);
    }
    char c;
    EXPECT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    close(ready[1]);
  }
  ~LockHolder() {
    char c = 1;
    // If the stop byte cannot be sent, the child is killed so that waitpid cannot hang.
    if (write(stop_[1], &c, 1) != 1) kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    close(stop_[0]);
    close(stop_[1]);
  }

 private:
  pid_t pid_ = -1;
  int stop_[2] = {-1, -1};
};

TEST_F(Progress, LockedFileDropsTheRecordAfterRetries) {
  sandbox::WriteFile(UPDT_PROGRESS_FILE, "A:10:      ");
  {
    LockHolder holder(UPDT_PROGRESS_FILE);
    // The result is -2 whether the last argument is 0 or 1.
    EXPECT_EQ(UPDTFileWriteLocked(UPDT_PROGRESS_FILE, "P:0:      ", 0), -2);
    EXPECT_EQ(UPDTFileWriteLocked(UPDT_PROGRESS_FILE, "P:0:      ", 1), -2);
    EXPECT_EQ(UPDTSetProgress('P', 0), -2);
  }
  // The refused records were dropped, not kept for later: the file is as it was before the lock.
  EXPECT_EQ(sandbox::ReadFile(UPDT_PROGRESS_FILE), "A:10:      ");
  EXPECT_EQ(UPDTSetProgress('P', 0), 0);
  // "P:0:      " (10 characters) over "A:10:      " (11) leaves that record's final blank.
  EXPECT_EQ(sandbox::ReadFile(UPDT_PROGRESS_FILE), "P:0:       ");
}

class UpdateLog : public SandboxTest {};

TEST_F(UpdateLog, LinesCarryLocalTimeTabAndMessage) {
  UPDTLogWrite("Start of the update...");
  UPDTLogWrite("Failed to accomplish the update! (errno = 10)");
  // A null message adds no line; the regex allows exactly two.
  UPDTLogWrite(nullptr);
  std::string log = sandbox::ReadFile(UPDT_UPDATE_LOG);
  std::regex want(
      "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\tStart of the update\\.\\.\\.\n"
      "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\tFailed to accomplish the update! "
      "\\(errno = 10\\)\n");
  EXPECT_TRUE(std::regex_match(log, want)) << log;
}

TEST_F(UpdateLog, AppendsToExistingLog) {
  sandbox::WriteFile(UPDT_UPDATE_LOG, "older line\n");
  UPDTLogWrite("x");
  // The older line must still start the file, so the log is appended to, not replaced.
  EXPECT_EQ(sandbox::ReadFile(UPDT_UPDATE_LOG).rfind("older line\n", 0), 0u);
}

class ErrorLogSet : public SandboxTest {};

TEST_F(ErrorLogSet, FailuresRecordTheirStatus) {
  EXPECT_EQ(KLIBCErrorLogSet("/tmp/no-such-dir/log", "text"), -1);
  EXPECT_EQ(KLIBCErrorGet(), ERR_OPEN_FAILED);
  EXPECT_STREQ(KLIBCErrorGetFile(), "error_log_set");
  EXPECT_EQ(KLIBCErrorLogSet(nullptr, "text"), -1);
  EXPECT_EQ(KLIBCErrorGet(), ERR_BAD_PARAMETER);
  EXPECT_EQ(KLIBCErrorLogSet("/tmp/log", nullptr), -1);
  EXPECT_EQ(KLIBCErrorGet(), ERR_BAD_PARAMETER);
}

// Both a long line (written at once) and a short one (written at the flush)
// report the full disk.
TEST_F(ErrorLogSet, WriteFailureOnFullDisk) {
  for (size_t len : {8192u, 10u}) {
    // Each pass mounts a fresh volume and fills it, so both lengths meet the same full disk.
    sandbox::MountTmpfs("/volume1", 4);
    sandbox::WriteFile("/volume1/fill", std::string(4096, 'x'));
    EXPECT_EQ(KLIBCErrorLogSet("/volume1/log", std::string(len, 'y').c_str()), -1) << len;
    EXPECT_EQ(KLIBCErrorGet(), ERR_WRITE_FAILED) << len;
    sandbox::Unmount("/volume1");
  }
}
