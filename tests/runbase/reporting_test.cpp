#include "runbase/reporting.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <functional>
#include <regex>
#include <string>

#include "lib/error_log.h"
#include "lib/error_status.h"
#include "tests/support/child.h"
#include "tests/support/progress_recorder.h"
#include "tests/support/sandbox.h"

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// The lock retries sleep through usleep. This program's own usleep counts the
// sleeps and can act at one of them, so the retry loop is tested without
// depending on timing.
namespace {
int gnSleeps = 0;
useconds_t gusLastSleep = 0;
std::function<void(int)> gOnSleep;
}  // namespace

extern "C" int usleep(useconds_t us) {
  gnSleeps++;
  gusLastSleep = us;
  if (gOnSleep) gOnSleep(gnSleeps);
  struct timespec ts = {static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
  return nanosleep(&ts, nullptr);
}

class Progress : public SandboxTest {};

TEST_F(Progress, FirstWriteCreatesTheFile) {
  ASSERT_FALSE(sandbox::Exists(UPDT_PROGRESS_FILE));
  EXPECT_EQ(UPDTSetProgress('A', 10), 0);
  EXPECT_EQ(sandbox::ReadFile(UPDT_PROGRESS_FILE), "A:10:      ");
}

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
  EXPECT_EQ(sandbox::ReadFile(UPDT_PROGRESS_FILE), "C:0:        ");
}

TEST_F(Progress, UnwritableLocationGivesMinusOne) {
  EXPECT_EQ(UPDTFileWriteLocked("/tmp/missing-dir/progress", "x", 1), -1);
}

TEST_F(Progress, FailedWriteGivesMinusThree) {
  sandbox::MountTmpfs("/volume1", 4);
  sandbox::WriteFile("/volume1/fill", std::string(4096, 'x'));
  EXPECT_EQ(UPDTFileWriteLocked("/volume1/progress", "P:0:      ", 1), -3);
}

// Holds an exclusive lock on path in a child process until told to stop.
class LockHolder {
 public:
  explicit LockHolder(const char *path) {
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    EXPECT_EQ(pipe(stop_), 0);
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
    Release();
    close(stop_[0]);
    close(stop_[1]);
  }
  // Ends the holder, and its lock with it.
  void Release() {
    if (pid_ <= 0) return;
    char c = 1;
    if (write(stop_[1], &c, 1) != 1) kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int stop_[2] = {-1, -1};
};

TEST_F(Progress, LockedFileDropsTheRecordAfterRetries) {
  sandbox::WriteFile(UPDT_PROGRESS_FILE, "A:10:      ");
  {
    LockHolder holder(UPDT_PROGRESS_FILE);
    gnSleeps = 0;
    EXPECT_EQ(UPDTFileWriteLocked(UPDT_PROGRESS_FILE, "P:0:      ", 0), -2);
    EXPECT_EQ(gnSleeps, 0) << "without the retry flag nothing is retried";
    EXPECT_EQ(UPDTFileWriteLocked(UPDT_PROGRESS_FILE, "P:0:      ", 1), -2);
    EXPECT_EQ(gnSleeps, 20) << "each of the 20 refused retries is followed by a sleep";
    EXPECT_EQ(gusLastSleep, 337u);
    gnSleeps = 0;
    EXPECT_EQ(UPDTSetProgress('P', 0), -2);
    EXPECT_EQ(gnSleeps, 20) << "the progress record is written with retries";
  }
  EXPECT_EQ(sandbox::ReadFile(UPDT_PROGRESS_FILE), "A:10:      ");
  EXPECT_EQ(UPDTSetProgress('P', 0), 0);
  EXPECT_EQ(sandbox::ReadFile(UPDT_PROGRESS_FILE), "P:0:       ");
}

// A record the lock kept out is written at the next call, also when that
// call repeats it at once, and after one written successfully.
TEST_F(Progress, ARecordDroppedByTheLockIsWrittenAtTheNextCall) {
  sandbox::ProgressRecorder progress;
  EXPECT_EQ(UPDTSetProgress('P', 60), 0);
  {
    LockHolder holder(UPDT_PROGRESS_FILE);
    EXPECT_EQ(UPDTSetProgress('P', 61), -2);
    EXPECT_EQ(UPDTSetProgress('P', 61), -2) << "a refused record is tried again";
  }
  EXPECT_EQ(UPDTSetProgress('P', 61), 0);
  EXPECT_EQ(progress.Content(), "P:61:      ");
  EXPECT_THAT(progress.Records(), ElementsAre("P:60", "P:61"));
}

// A record equal to the last one this process wrote, less than a second
// ago, is not written again; any other text is. A forked child has written
// nothing yet, so its first record is written.
TEST_F(Progress, ARepeatedRecordIsNotWrittenAgainWithinASecond) {
  sandbox::ProgressRecorder progress;
  for (int i = 0; i < 50; ++i) EXPECT_EQ(UPDTSetProgress('P', 60), 0);
  EXPECT_EQ(UPDTSetProgress('P', 61), 0);
  EXPECT_EQ(UPDTSetProgress('P', 60), 0);
  EXPECT_EQ(UPDTSetProgress('P', 250), 0);
  EXPECT_EQ(UPDTSetProgress('P', 100), 0) << "the same text as the clamped 250";
  EXPECT_EQ(sandbox::RunInChild([] { return UPDTSetProgress('P', 100); }), 0);
  EXPECT_EQ(UPDTSetProgress('C', 0), 0);
  EXPECT_THAT(progress.Records(), ElementsAre("P:60", "P:61", "P:60", "P:100", "P:100", "C:0"));
  EXPECT_EQ(progress.Content(), "C:0:        ");
}

// The repeat is skipped only while the file it went to is still at the
// name: a reader that removed or replaced the file gets the record again at
// once, or a run's last record could be lost for good.
TEST_F(Progress, ARepeatedRecordIsWrittenAgainWhenItsFileWasRemovedOrReplaced) {
  const struct {
    const char *name;
    std::function<void()> change;
  } cases[] = {
      {"removed", [] { sandbox::RemoveAll(UPDT_PROGRESS_FILE); }},
      {"replaced",
       [] {
         sandbox::WriteFile("/tmp/other.progress", "A:0:        ");
         ASSERT_EQ(rename("/tmp/other.progress", UPDT_PROGRESS_FILE), 0);
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UPDTSetProgress('A', -21), 0);
    c.change();
    EXPECT_EQ(UPDTSetProgress('A', -21), 0);
    EXPECT_EQ(sandbox::ReadFile(UPDT_PROGRESS_FILE), "A:-21:      ");
  }
}

// While the same record keeps coming, the file is rewritten at least once a
// second, and not more often.
TEST_F(Progress, ARepeatedRecordIsRewrittenOnceASecond) {
  sandbox::ProgressRecorder progress;
  struct timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  int nCalls = 0;
  double elapsed = 0;
  do {
    EXPECT_EQ(UPDTSetProgress('P', 70), 0);
    ++nCalls;
    struct timespec ts = {0, 20 * 1000 * 1000};
    nanosleep(&ts, nullptr);
    clock_gettime(CLOCK_MONOTONIC, &now);
    elapsed = static_cast<double>(now.tv_sec - start.tv_sec) +
              static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
  } while (elapsed < 2.5);
  const size_t nWrites = progress.Records().size();
  EXPECT_GE(nWrites, 2u) << "no rewrite within 2.5 s";
  EXPECT_LE(nWrites, static_cast<size_t>(elapsed) + 1) << nCalls << " calls";
  EXPECT_LT(nWrites, static_cast<size_t>(nCalls));
  for (const std::string &r : progress.Records()) EXPECT_EQ(r, "P:70");
}

TEST_F(Progress, LockReleasedDuringTheRetriesLetsTheRecordThrough) {
  sandbox::WriteFile(UPDT_PROGRESS_FILE, "A:10:      ");
  LockHolder holder(UPDT_PROGRESS_FILE);
  gnSleeps = 0;
  gOnSleep = [&holder](int n) {
    if (n == 5) holder.Release();
  };
  EXPECT_EQ(UPDTSetProgress('P', 40), 0);
  gOnSleep = nullptr;
  EXPECT_EQ(gnSleeps, 5);
  EXPECT_EQ(sandbox::ReadFile(UPDT_PROGRESS_FILE), "P:40:      ");
}

// The tests' recorder: a file served by the simulator that the trusted open
// accepts as the tool's own, so every record of this process and of its
// children arrives in order while the file itself stays as the tool left it.
TEST_F(Progress, TheRecorderSeesEveryRecordInOrder) {
  sandbox::ProgressRecorder progress;
  struct stat st;
  ASSERT_EQ(lstat(UPDT_PROGRESS_FILE, &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(UPDTSetProgress('P', 100), 0);
  EXPECT_EQ(sandbox::RunInChild([] { return UPDTSetProgress('C', 0); }), 0);
  EXPECT_EQ(UPDTSetProgress('C', 250), 0);
  EXPECT_EQ(UPDTSetProgress('R', 0), 0);
  EXPECT_THAT(progress.Records(), ElementsAre("P:100", "C:0", "C:100", "R:0"));
  EXPECT_THAT(progress.Values('C'), ElementsAre(0, 100));
  // Every record is one write at offset 0, and nothing is truncated.
  for (const auto &w : progress.Writes()) EXPECT_EQ(w.off, 0u) << w.data;
  EXPECT_EQ(progress.Content(), "R:0:        ");
}

// The progress file stays open between records, yet a name replaced or
// removed between two records gets the next record in root's own fresh file.
TEST_F(Progress, ANameChangedBetweenRecordsGetsTheNextRecordInAFreshFile) {
  const struct {
    const char *name;
    std::function<void()> change;
  } cases[] = {
      {"removed", [] { sandbox::RemoveAll(UPDT_PROGRESS_FILE); }},
      {"link to a file",
       [] {
         sandbox::RemoveAll(UPDT_PROGRESS_FILE);
         sandbox::WriteFile("/tmp/victim", "keep me");
         ASSERT_EQ(symlink("/tmp/victim", UPDT_PROGRESS_FILE), 0);
       }},
      {"made another user's", [] { ASSERT_EQ(chown(UPDT_PROGRESS_FILE, 1000, 1000), 0); }},
      {"made writable by all", [] { ASSERT_EQ(chmod(UPDT_PROGRESS_FILE, 0666), 0); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UPDTSetProgress('P', 100), 0);
    EXPECT_EQ(sandbox::ReadFile(UPDT_PROGRESS_FILE), "P:100:      ");
    c.change();
    EXPECT_EQ(UPDTSetProgress('P', 20), 0);
    struct stat st;
    ASSERT_EQ(lstat(UPDT_PROGRESS_FILE, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(sandbox::ReadFile(UPDT_PROGRESS_FILE), "P:20:      ");
    if (sandbox::Exists("/tmp/victim")) {
      EXPECT_EQ(sandbox::ReadFile("/tmp/victim"), "keep me");
      sandbox::RemoveAll("/tmp/victim");
    }
  }
}

// The progress file lives in world-writable "/tmp": whatever another user
// planted there, the record lands in root's own 0644 file, nothing else is
// written and nothing blocks.
class ProgressPlanted : public SandboxTest {
 protected:
  static void ExpectRootsRecord(const char *want) {
    struct stat st;
    ASSERT_EQ(lstat(UPDT_PROGRESS_FILE, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(sandbox::ReadFile(UPDT_PROGRESS_FILE), want);
  }
};

TEST_F(ProgressPlanted, LinksAndForeignFilesAreReplaced) {
  const struct {
    const char *name;
    std::function<void()> plant;
  } cases[] = {
      {"link to a file",
       [] {
         sandbox::WriteFile("/tmp/victim", "keep me");
         ASSERT_EQ(symlink("/tmp/victim", UPDT_PROGRESS_FILE), 0);
       }},
      {"dangling link", [] { ASSERT_EQ(symlink("/tmp/made-by-root", UPDT_PROGRESS_FILE), 0); }},
      {"another user's file with forged records",
       [] {
         sandbox::WriteFile(UPDT_PROGRESS_FILE, "R:0:      forged", 0666);
         ASSERT_EQ(chown(UPDT_PROGRESS_FILE, 1000, 1000), 0);
       }},
  };
  int nValue = 30;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::Reset();
    c.plant();
    // A new value each time: the same record again within a second is not
    // written.
    EXPECT_EQ(UPDTSetProgress('P', nValue), 0);
    ExpectRootsRecord(("P:" + std::to_string(nValue) + ":      ").c_str());
    ++nValue;
    if (sandbox::Exists("/tmp/victim")) {
      EXPECT_EQ(sandbox::ReadFile("/tmp/victim"), "keep me");
    }
    EXPECT_FALSE(sandbox::Exists("/tmp/made-by-root"));
  }
}

// The planter holds the lock on its own file for good: every record would be
// dropped if the tool kept using that file.
TEST_F(ProgressPlanted, AForeignFileWithItsLockHeldDoesNotDropRecords) {
  sandbox::WriteFile(UPDT_PROGRESS_FILE, "A:10:      ", 0666);
  ASSERT_EQ(chown(UPDT_PROGRESS_FILE, 1000, 1000), 0);
  LockHolder holder(UPDT_PROGRESS_FILE);
  gnSleeps = 0;
  EXPECT_EQ(UPDTSetProgress('P', 0), 0);
  EXPECT_EQ(gnSleeps, 0);
  EXPECT_EQ(UPDTSetProgress('P', 100), 0);
  ExpectRootsRecord("P:100:      ");
}

// A FIFO whose pipe is kept full by a reader that never reads would block
// the write for good, in the middle of a flash. The write runs in a child
// with an alarm, so a regression fails instead of hanging the test.
TEST_F(ProgressPlanted, AFullFifoDoesNotBlockTheWrite) {
  ASSERT_EQ(mkfifo(UPDT_PROGRESS_FILE, 0666), 0);
  int reader = open(UPDT_PROGRESS_FILE, O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  int writer = open(UPDT_PROGRESS_FILE, O_WRONLY | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  char block[4096] = {0};
  while (write(writer, block, sizeof block) > 0) {
  }
  close(writer);
  int rc = sandbox::RunInChild([] {
    alarm(10);
    return UPDTSetProgress('P', 60) == 0 && UPDTSetProgress('P', 70) == 0 ? 0 : 1;
  });
  close(reader);
  EXPECT_EQ(rc, 0) << "128 + 14: blocked until the alarm";
  ExpectRootsRecord("P:70:      ");
}

class UpdateLog : public SandboxTest {
 protected:
  // A zone fourteen hours ahead of UTC without daylight saving: its local
  // time cannot be mistaken for UTC.
  void SetUp() override {
    SandboxTest::SetUp();
    setenv("TZ", "KIV-14", 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
    SandboxTest::TearDown();
  }
  // The update log's time stamp of t in that zone, computed from UTC.
  static std::string Stamp(time_t t) {
    t += 14 * 3600;
    struct tm tmUtc;
    char sz[32] = "";
    if (gmtime_r(&t, &tmUtc)) strftime(sz, sizeof sz, "%Y/%m/%d %H:%M:%S", &tmUtc);
    return sz;
  }
};

TEST_F(UpdateLog, LinesCarryLocalTimeTabAndMessage) {
  time_t before = time(nullptr);
  UPDTLogWrite("Start of the update...");
  UPDTLogWrite("Failed to accomplish the update! (errno = 10)");
  time_t after = time(nullptr);
  UPDTLogWrite(nullptr);
  std::string log = sandbox::ReadFile(UPDT_UPDATE_LOG);
  std::regex want(
      "([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2})\tStart of the update\\.\\.\\.\n"
      "([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2})\tFailed to accomplish the update! "
      "\\(errno = 10\\)\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(log, m, want)) << log;
  // The stamps are fixed-width, so they compare as text.
  for (int i : {1, 2}) {
    EXPECT_GE(m[i].str(), Stamp(before)) << log;
    EXPECT_LE(m[i].str(), Stamp(after)) << log;
  }
}

TEST_F(UpdateLog, AppendsToExistingLog) {
  sandbox::WriteFile(UPDT_UPDATE_LOG, "older line\n");
  UPDTLogWrite("x");
  std::string log = sandbox::ReadFile(UPDT_UPDATE_LOG);
  EXPECT_TRUE(std::regex_match(
      log, std::regex("older line\n[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\tx\n")))
      << log;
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
    sandbox::MountTmpfs("/volume1", 4);
    sandbox::WriteFile("/volume1/fill", std::string(4096, 'x'));
    EXPECT_EQ(KLIBCErrorLogSet("/volume1/log", std::string(len, 'y').c_str()), -1) << len;
    EXPECT_EQ(KLIBCErrorGet(), ERR_WRITE_FAILED) << len;
    sandbox::Unmount("/volume1");
  }
}
