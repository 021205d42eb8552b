/*
 * Tests the updater's reboot substitution. UPDTReplaceReboot backs up /sbin/reboot as reboot.bak
 * and puts the patch's "updater" in its place; where /initrd exists it also turns poweroff and
 * halt into copies of the system's reboot, and UPDTRestoreReboot undoes each step. A second
 * fixture runs UPDTRebootSubstitute("/sbin/reboot") in a child process against a simulated
 * /dev/kivobios and checks the order of its work: read the time, set one power-on schedule, deal
 * with bexmd, and only then run poweroff. UPDTNextPowerOnTime is checked on its own with worked
 * times. All expectations read the shared sandbox syslog, filtered to one module.
 */
#include "updater/reboot.h"

#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "lib/kivobios.h"
#include "tests/support/child.h"
#include "tests/support/kivosim.h"
#include "tests/support/module_log.h"
#include "tests/support/sandbox.h"
#include "tests/support/serial_pty.h"

using sandbox::ModuleLines;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Every log line this file expects comes from this module; ModuleLines drops the rest of the
// syslog.
const char kModule[] = "updater_reboot";
const char kPatchDir[] = "/volume1/upd@te";
// The four contents differ, so reading a file tells which program ended up at which path.
const char kOriginalReboot[] = "#!/bin/sh\n# the system's reboot\n";
const char kOriginalPoweroff[] = "#!/bin/sh\n# the system's poweroff\n";
const char kOriginalHalt[] = "#!/bin/sh\n# the system's halt\n";
const char kUpdater[] = "#!/bin/sh\n# the patch's updater\n";

// The sandbox's programs are links to the host's: replace, never write
// through them.
void PutProgram(const std::string &path, const std::string &content) {
  // Removing the link first makes WriteFile create a new regular file, which IsRegular can later
  // tell apart from a link.
  unlink(path.c_str());
  sandbox::WriteFile(path, content, 0755);
}

std::string LinkOf(const std::string &path) {
  char buf[256];
  // The string is built from the returned length, since readlink writes no terminating NUL.
  ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  return n < 0 ? "<no link>" : std::string(buf, static_cast<size_t>(n));
}

bool IsRegular(const std::string &path) {
  struct stat st;
  // lstat rather than stat, so a symlink to a regular file does not count; this is how the tests
  // tell copies from links.
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The system's commands as they were before any replacement, and the patch
// directory (the run's working directory) with its "updater".
class RebootTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    PutProgram("/sbin/reboot", kOriginalReboot);
    PutProgram("/sbin/poweroff", kOriginalPoweroff);
    PutProgram("/sbin/halt", kOriginalHalt);
    sandbox::WriteFile(std::string(kPatchDir) + "/updater", kUpdater, 0755);
    // The tests name "updater" relative to this directory, as in the case that unlinks it.
    ASSERT_EQ(chdir(kPatchDir), 0);
  }
  void TearDown() override { EXPECT_EQ(chdir("/"), 0); }

  // After a rollback on the running system: the system's reboot is back,
  // poweroff and halt point at it, and no backup is left.
  void ExpectRestoredOnRunningSystem() {
    EXPECT_EQ(sandbox::ReadFile("/sbin/reboot"), kOriginalReboot);
    EXPECT_TRUE(IsRegular("/sbin/reboot"));
    EXPECT_FALSE(sandbox::Exists("/sbin/reboot.bak"));
    // After a rollback poweroff and halt are symlinks to reboot, even though SetUp made them
    // separate regular files.
    EXPECT_EQ(LinkOf("/sbin/poweroff"), "/sbin/reboot");
    EXPECT_EQ(LinkOf("/sbin/halt"), "/sbin/reboot");
  }
};

TEST_F(RebootTest, ReplaceOnTheRunningSystemThenRestore) {
  ASSERT_EQ(UPDTReplaceReboot(), 0);
  EXPECT_EQ(sandbox::ReadFile("/sbin/reboot.bak"), kOriginalReboot);
  EXPECT_EQ(sandbox::ReadFile("/sbin/reboot"), kUpdater);
  // poweroff and halt become copies of the system's reboot, not of the
  // updater: only a start under the name "reboot" powers the device off.
  for (const char *p : {"/sbin/poweroff", "/sbin/halt"}) {
    EXPECT_TRUE(IsRegular(p)) << p;
    EXPECT_EQ(sandbox::ReadFile(p), kOriginalReboot) << p;
  }
  struct stat st;
  ASSERT_EQ(stat("/sbin/reboot", &st), 0);
  // The updater was written with mode 0755 in SetUp, so the copy must carry that mode over.
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "the copy keeps the updater's mode";
  EXPECT_THAT(ModuleLines(kModule), IsEmpty());

  ASSERT_EQ(UPDTRestoreReboot(), 0);
  ExpectRestoredOnRunningSystem();
  EXPECT_THAT(ModuleLines(kModule), IsEmpty());
}

TEST_F(RebootTest, ANetworkInstallReplacesAndRestoresOnlyTheReboot) {
  // Without /initrd the replacement behaves as on a network install and touches only reboot.
  ASSERT_EQ(rmdir("/initrd"), 0);
  ASSERT_EQ(UPDTReplaceReboot(), 0);
  EXPECT_EQ(sandbox::ReadFile("/sbin/reboot.bak"), kOriginalReboot);
  EXPECT_EQ(sandbox::ReadFile("/sbin/reboot"), kUpdater);
  EXPECT_EQ(sandbox::ReadFile("/sbin/poweroff"), kOriginalPoweroff);
  EXPECT_EQ(sandbox::ReadFile("/sbin/halt"), kOriginalHalt);

  ASSERT_EQ(UPDTRestoreReboot(), 0);
  EXPECT_EQ(sandbox::ReadFile("/sbin/reboot"), kOriginalReboot);
  EXPECT_FALSE(sandbox::Exists("/sbin/reboot.bak"));
  EXPECT_EQ(sandbox::ReadFile("/sbin/poweroff"), kOriginalPoweroff);
  EXPECT_EQ(sandbox::ReadFile("/sbin/halt"), kOriginalHalt);
}

// A replacement that stops half-way keeps the backup, and the rollback puts
// the system's commands back whatever step it stopped at.
TEST_F(RebootTest, APartialReplacementIsRestoredByTheRollback) {
  // arrange breaks one step before the replacement runs; result is -1 for a removal that fails and
  // the failing command's exit status otherwise.
  struct Case {
    const char *name;
    void (*arrange)();
    int result;
    const char *line;
  } cases[] = {
      {"poweroff missing", [] { unlink("/sbin/poweroff"); }, -1,
       "failed to remove original poweroff."},
      {"halt missing", [] { unlink("/sbin/halt"); }, -1, "failed to remove original halt."},
      {"copy refused", [] { sandbox::WriteScript("/bin/cp", "exit 3"); }, 3,
       "failed to create new poweroff."},
      {"copy to halt refused",
       [] {
         // This cp fails only when its third argument is /sbin/halt and passes every other call to
         // the real cp, so the copy to poweroff succeeds first.
         sandbox::WriteScript("/bin/cp",
                              "case \"$3\" in /sbin/halt) exit 4;; esac\nexec /usr/bin/cp \"$@\"");
       },
       4, "failed to create new halt."},
      {"no updater in the patch", [] { unlink("updater"); }, 1, "failed to create new reboot."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Rerunning SetUp puts the three commands and the updater back, so each case starts from the
    // same state.
    SetUp();
    c.arrange();

    EXPECT_EQ(UPDTReplaceReboot(), c.result);
    EXPECT_THAT(ModuleLines(kModule), ElementsAre(c.line));
    // The backup is taken before any step that can fail here, so every case still has it.
    EXPECT_EQ(sandbox::ReadFile("/sbin/reboot.bak"), kOriginalReboot);

    sandbox::ClearSyslog();
    EXPECT_EQ(UPDTRestoreReboot(), 0);
    ExpectRestoredOnRunningSystem();
    EXPECT_THAT(ModuleLines(kModule), IsEmpty());
  }
}

TEST_F(RebootTest, NothingToReplaceLeavesEverythingAndNothingToRestore) {
  // With no reboot to back up, the replacement stops at its first step and changes nothing.
  unlink("/sbin/reboot");
  EXPECT_EQ(UPDTReplaceReboot(), -1);
  EXPECT_THAT(ModuleLines(kModule), ElementsAre("failed to backup reboot binary."));
  EXPECT_FALSE(sandbox::Exists("/sbin/reboot.bak"));

  sandbox::ClearSyslog();
  // Without a backup the rollback returns -1 and leaves reboot absent, poweroff and halt
  // untouched.
  EXPECT_EQ(UPDTRestoreReboot(), -1);
  EXPECT_THAT(ModuleLines(kModule), ElementsAre("backup file does not exist."));
  EXPECT_FALSE(sandbox::Exists("/sbin/reboot"));
  EXPECT_EQ(sandbox::ReadFile("/sbin/poweroff"), kOriginalPoweroff);
  EXPECT_EQ(sandbox::ReadFile("/sbin/halt"), kOriginalHalt);
}

TEST_F(RebootTest, RestoreFailuresAreLoggedWithTheirStatus) {
  struct Case {
    // The file inside keeps the directory non-empty, so removing it fails.
    const char *blocked;  // a command that cannot be removed (a non-empty directory)
    const char *ln;       // script body replacing "/bin/ln"
    int result;
    const char *line;
  } cases[] = {
      {"/sbin/reboot", nullptr, -1, "failed to remove replaced reboot."},
      {"/sbin/poweroff", nullptr, -1, "failed to remove replaced poweroff."},
      {"/sbin/halt", nullptr, -1, "failed to remove replaced halt."},
      {nullptr, "exit 5", 5, "failed to restore poweroff."},
      {nullptr, "case \"$3\" in /sbin/halt) exit 6;; esac\nexec /usr/bin/ln \"$@\"", 6,
       "failed to restore halt."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    SetUp();
    ASSERT_EQ(UPDTReplaceReboot(), 0);
    if (c.blocked) {
      ASSERT_EQ(unlink(c.blocked), 0);
      // WriteFile creates the directory named by the command's path to hold "keep".
      sandbox::WriteFile(std::string(c.blocked) + "/keep", "");
    }
    // As with cp in the replacement, ln's exit status (5 or 6) becomes the rollback's result.
    if (c.ln) sandbox::WriteScript("/bin/ln", c.ln);

    EXPECT_EQ(UPDTRestoreReboot(), c.result);
    EXPECT_THAT(ModuleLines(kModule), ElementsAre(c.line));
    // The rollback stops before restoring reboot, so the backup must survive for a later attempt.
    if (c.blocked && strcmp(c.blocked, "/sbin/reboot") == 0) {
      EXPECT_EQ(sandbox::ReadFile("/sbin/reboot.bak"), kOriginalReboot) << "the backup stays";
    }
  }
}

TEST_F(RebootTest, OnlyTheNameRebootIsTheSubstitute) {
  // Each of these names returns 1 without logging, including path variants and the backup's name;
  // the substitute below is run with "/sbin/reboot" and returns 0.
  for (const char *name : {"updater", "/volume1/upd@te/updater", "reboot.bak", "xreboot",
                           "/sbin/reboot.bak", "/sbin/reboot/", "", "rebootx"}) {
    EXPECT_EQ(UPDTRebootSubstitute(name), 1) << name;
  }
  EXPECT_THAT(ModuleLines(kModule), IsEmpty());
  // A null name is the only case shown that logs.
  EXPECT_EQ(UPDTRebootSubstitute(nullptr), -1);
  EXPECT_THAT(ModuleLines(kModule), ElementsAre("Invalid parameter."));
}

// The expected rule: add the lead, one more minute when the seconds are 30 or more, then carry
// into the hour and wrap at 24. For example 13:58:45 with lead 2 gives 58 + 2 + 1 = 61 minutes, so
// 14:01; 23:59:59 with lead 2 gives 1442 minutes of the day, minus 1440, so 00:02.
TEST(NextPowerOnTime, LeadTimeOneMoreMinuteForLateSecondsAndCarries) {
  struct {
    int hour, minute, second, lead;
    int next_hour, next_minute;
  } cases[] = {
      {13, 58, 45, 2, 14, 1},  // two minutes, one more for the seconds
      {23, 59, 10, 1, 0, 0},   // minute 60 and hour 24 wrap to 0
      {12, 0, 29, 2, 12, 2},
      {12, 0, 30, 2, 12, 3},
      {23, 57, 30, 2, 0, 0},
      {23, 58, 30, 1, 0, 0},
      {23, 59, 59, 2, 0, 2},
      {22, 59, 59, 2, 23, 2},
      {0, 0, 0, 1, 0, 1},
  };
  for (const auto &c : cases) {
    // Starting at -1 makes an output that is never written fail the check.
    int h = -1, m = -1;
    UPDTNextPowerOnTime(c.hour, c.minute, c.second, c.lead, &h, &m);
    EXPECT_EQ(h, c.next_hour) << c.hour << ":" << c.minute << ":" << c.second << " +" << c.lead;
    EXPECT_EQ(m, c.next_minute) << c.hour << ":" << c.minute << ":" << c.second << " +" << c.lead;
  }
}

// ---- the substitute at work ------------------------------------------------

const char kPoweroffLog[] = "/tmp/poweroff.log";
const char kJournalAtPoweroff[] = "/tmp/journal-at-poweroff";

// The power-off sequence as the substitute runs it: the simulator serves
// "/dev/kivobios", "/sbin/poweroff" records that it ran and what the
// simulator had seen by then.
class RebootSubstituteTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    // A fresh simulator per test keeps earlier tests' journal entries out of the counts.
    sim_.reset(new ksim::Simulator(ksim::DefaultChip()));
    ASSERT_TRUE(sim_->Start());
    // "$0 $*" logs the path and the arguments, so the line "/sbin/poweroff " means one run without
    // arguments.
    sandbox::WriteScript("/sbin/poweroff", std::string("echo \"$0 $*\" >> ") + kPoweroffLog +
                                               "\ncat " + sim_->mount() + "/journal > " +
                                               kJournalAtPoweroff);
  }
  void TearDown() override { sim_.reset(); }

  // UPDTRebootSubstitute("/sbin/reboot") in a fresh process with the zone
  // tz, as the started program would run it.
  int RunSubstitute(const char *tz = "UTC0") {
    // The shift by 10 keeps a -1 result inside the range of an exit status; -1 travels as 9 and
    // comes back as -1.
    return sandbox::RunInChild([tz] {
      // The zone is set only in the child, so the test process keeps its own.
      setenv("TZ", tz, 1);
      tzset();
      return UPDTRebootSubstitute("/sbin/reboot") + 10;
    }) - 10;
  }

  // The one schedule the device received.
  KLIBC_POWER_ON_SCHEDULE Scheduled() {
    KLIBC_POWER_ON_SCHEDULE s;
    // Filling with 0xEE makes any field not copied from the journal show a wrong value rather than
    // zero.
    memset(&s, 0xEE, sizeof s);
    std::vector<ksim::JournalEntry> set = sim_->Entries("kivobios", "poweron");
    EXPECT_EQ(set.size(), 1u) << sim_->Journal();
    if (set.size() == 1) {
      std::string b = ksim::RecordBytes(set[0]);
      EXPECT_EQ(b.size(), sizeof s);
      memcpy(&s, b.data(), std::min(b.size(), sizeof s));
    }
    return s;
  }

  void ExpectPoweredOffAfterTheSchedule() {
    EXPECT_EQ(sandbox::ReadFile(kPoweroffLog), "/sbin/poweroff \n");
    std::string journal = sandbox::ReadFile(kJournalAtPoweroff);
    // Both the poweron and the event records must already be in the journal when poweroff runs.
    EXPECT_NE(journal.find(" kivobios poweron "), std::string::npos) << journal;
    EXPECT_NE(journal.find(" kivobios event "), std::string::npos) << journal;
  }

  std::unique_ptr<ksim::Simulator> sim_;
};

void ExpectEntry(const KLIBC_POWER_ON_SCHEDULE &s, int hour, int minute, int weekdays) {
  EXPECT_EQ(s.nCount, 1);
  EXPECT_EQ(s.nEnabled, 1);
  EXPECT_EQ(s.rgEntry[0].uHour, hour);
  EXPECT_EQ(s.rgEntry[0].uMinute, minute);
  EXPECT_EQ(s.rgEntry[0].uWeekdays, weekdays);
}

int MinuteOfDay(time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  // Mirrors the expected running-system rule: two minutes ahead, one more for seconds above 29,
  // wrapped at a day, read in UTC as the child's UTC0 zone does.
  return (tm.tm_hour * 60 + tm.tm_min + 2 + (tm.tm_sec > 29 ? 1 : 0)) % (24 * 60);
}

TEST_F(RebootSubstituteTest, RunningSystemSchedulesTwoMinutesAheadOfTheSystemClockThenPowersOff) {
  time_t before = time(nullptr);
  EXPECT_EQ(RunSubstitute("UTC0"), 0);
  time_t after = time(nullptr);

  KLIBC_POWER_ON_SCHEDULE s = Scheduled();
  int got = s.rgEntry[0].uHour * 60 + s.rgEntry[0].uMinute;
  // The time was read somewhere between the two readings of the test.
  int first = MinuteOfDay(before), last = MinuteOfDay(after);
  // The clock may pass a minute boundary between the two readings, so either minute is accepted.
  EXPECT_TRUE(got == first || got == last) << got << " not in {" << first << ", " << last << "}";
  EXPECT_EQ(s.nCount, 1);
  EXPECT_EQ(s.nEnabled, 1);
  EXPECT_EQ(s.rgEntry[0].uWeekdays, KLIBC_POWER_ON_EVERY_DAY);
  EXPECT_TRUE(sim_->Entries("kivobios", "clock").empty()) << "the system clock decides";
  ExpectPoweredOffAfterTheSchedule();
  EXPECT_THAT(ModuleLines(kModule), IsEmpty());
}

TEST_F(RebootSubstituteTest, NetworkInstallSchedulesOneMinuteAheadOfTheHardwareClock) {
  // Without /initrd the time comes from the device's clock and the lead is one minute.
  ASSERT_EQ(rmdir("/initrd"), 0);
  struct {
    int sec, min, hour;
    const char *tz;
    int next_hour, next_minute;
  } cases[] = {
      {10, 59, 23, "UTC0", 0, 0},  // 23:59:10 -> 00:00
      {45, 58, 13, "UTC0", 14, 0},
      {30, 58, 23, "UTC0", 0, 0},
      // The schedule is local time: in a zone two hours east it reaches the
      // device two hours earlier.
      {10, 59, 23, "CET-1CEST,0/0,J365/25", 22, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.hour) + ":" + std::to_string(c.min) + ":" +
                 std::to_string(c.sec) + " " + c.tz);
    sim_->SetClock(c.sec, c.min, c.hour);
    sim_->ClearJournal();
    unlink(kPoweroffLog);

    EXPECT_EQ(RunSubstitute(c.tz), 0);

    ExpectEntry(Scheduled(), c.next_hour, c.next_minute, KLIBC_POWER_ON_EVERY_DAY);
    std::vector<ksim::JournalEntry> clock = sim_->Entries("kivobios", "clock");
    ASSERT_EQ(clock.size(), 1u);
    // Journal sequence numbers show the clock was read before the schedule was written.
    EXPECT_LT(clock[0].seq, sim_->Entries("kivobios", "poweron")[0].seq);
    ExpectPoweredOffAfterTheSchedule();
  }
}

TEST_F(RebootSubstituteTest, NoScheduleNoPowerOff) {
  ASSERT_EQ(rmdir("/initrd"), 0);
  struct {
    const char *name;
    const char *control;  // null: no simulator
    const char *line;
  } cases[] = {
      {"clock refused", "fail clock kivobios 1 EIO", "Failed to get current time."},
      {"schedule refused", "fail poweron kivobios 1 EIO",
       "Failed to set next power-on. please do it manually."},
      {"no device", nullptr, "Failed to get device."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::ClearSyslog();
    if (c.control) {
      ASSERT_EQ(sim_->Control(c.control), 0);
    } else {
      // With the simulator stopped there is no device to open.
      ASSERT_TRUE(sim_->Stop());
    }
    // The substitute's result stays 0 even when it gives up; what matters is that poweroff never
    // ran.
    EXPECT_EQ(RunSubstitute(), 0) << "the process still ends with 0";
    EXPECT_THAT(ModuleLines(kModule), ElementsAre(c.line));
    EXPECT_FALSE(sandbox::Exists(kPoweroffLog)) << "the device must stay on";
  }
}

TEST_F(RebootSubstituteTest, SerialModelsAnnounceTheScheduleOnTheSerialPort) {
  // With this setting the substitute announces the schedule by writing "s" to the serial port
  // instead of sending an event record.
  sandbox::WriteFile("/etc.defaults/kivoinfo.conf", "supportuart2=yes\n");
  sandbox::SerialPty tty;
  ASSERT_TRUE(tty.Open());

  EXPECT_EQ(RunSubstitute(), 0);

  EXPECT_EQ(tty.Received(), "s");
  EXPECT_EQ(Scheduled().nEnabled, 1);
  EXPECT_TRUE(sim_->Entries("kivobios", "event").empty());
  EXPECT_EQ(sandbox::ReadFile(kPoweroffLog), "/sbin/poweroff \n");
}

// ---- the hardware daemon -------------------------------------------------------

// A stand-in for bexmd: ignores SIGTERM and waits to be killed; its pid is in
// "/var/run/bexmd.pid".
class FakeBexmd {
 public:
  FakeBexmd() {
    // Flushing before fork keeps buffered output from being written by both processes.
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // Ignoring SIGTERM makes the substitute go through all its checks and fall back to SIGKILL.
      signal(SIGTERM, SIG_IGN);
      for (;;) pause();
    }
    sandbox::WriteFile(UPDT_BEXMD_PID_FILE, std::to_string(pid_) + "\n");
  }
  ~FakeBexmd() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Reap();
    }
  }
  // Waits for it; its wait status.
  int Reap() {
    int status = 0;
    // waitpid is retried when a signal interrupts it.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Cleared so the destructor does not signal a pid that may have been reused after the reap.
    pid_ = -1;
    return status;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

bool HasLine(const std::string &text) {
  for (const std::string &l : ModuleLines(kModule))
    if (l == text) return true;
  return false;
}

TEST_F(RebootSubstituteTest, ADaemonThatStaysIsKilledAfterFiveChecks) {
  FakeBexmd bexmd;
  EXPECT_EQ(RunSubstitute(), 0);

  int status = bexmd.Reap();
  // The reap happens before the destructor runs, so the SIGKILL seen here came from the
  // substitute.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  // One line per check, counting down from 5, then the kill.
  EXPECT_THAT(ModuleLines(kModule),
              ElementsAre("Waiting for bexmd terminatation --- 5",
                          "Waiting for bexmd terminatation --- 4",
                          "Waiting for bexmd terminatation --- 3",
                          "Waiting for bexmd terminatation --- 2",
                          "Waiting for bexmd terminatation --- 1", "Send SIGKILL to Bexmd"));
  ExpectPoweredOffAfterTheSchedule();
}

TEST_F(RebootSubstituteTest, ADaemonThatEndsIsWaitedForAndNotKilled) {
  FakeBexmd bexmd;
  // When the first check has found it, it ends (the test reaps it, as init
  // would).
  int status = -1;
  std::thread ender([&] {
    while (!HasLine("Waiting for bexmd terminatation --- 5"))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // SIGUSR1 is not ignored and its default action ends the process, standing in for the daemon
    // exiting.
    kill(bexmd.pid(), SIGUSR1);
    status = bexmd.Reap();
  });
  EXPECT_EQ(RunSubstitute(), 0);
  ender.join();

  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGUSR1) << status;
  // Normally only the first check finds it; a busy machine may let one more
  // second pass before the test has ended it. It is never killed.
  std::vector<std::string> lines = ModuleLines(kModule);
  ASSERT_GE(lines.size(), 1u);
  EXPECT_LE(lines.size(), 4u);
  for (size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(lines[i], "Waiting for bexmd terminatation --- " + std::to_string(5 - i));
  ExpectPoweredOffAfterTheSchedule();
}

TEST_F(RebootSubstituteTest, NoDaemonToWaitFor) {
  fflush(nullptr);
  // A child that is already reaped leaves a pid with no process behind it.
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  // Pid files with no live daemon: none at all, a non-number, a dead process's pid, and zero.
  for (std::string pidfile : {std::string(""), std::string("bexmd\n"), std::to_string(gone) + "\n",
                              std::string("0\n")}) {
    SCOPED_TRACE(pidfile);
    sandbox::ClearSyslog();
    unlink(kPoweroffLog);
    sim_->ClearJournal();
    // The empty case comes first because later cases write the pid file and none removes it.
    if (!pidfile.empty()) sandbox::WriteFile(UPDT_BEXMD_PID_FILE, pidfile);
    EXPECT_EQ(RunSubstitute(), 0);
    EXPECT_THAT(ModuleLines(kModule), IsEmpty());
    ExpectPoweredOffAfterTheSchedule();
  }
}

}  // namespace
