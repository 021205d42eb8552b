// progressview and the progress reader under it: records parsed and put in
// words, read under the updater's lock, never from a planted file, and a
// run followed live to its outcome and exit status.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "runbase/reporting.h"
#include "tests/support/sandbox.h"
#include "tools/common/progress.h"

namespace {

using tools::ProgressRecord;

// The built progressview binary in the build tree.
std::string Viewer() { return sandbox::BuildDir() + "/tools/progressview/progressview"; }

// A record is a phase letter from A, P, C, R or S, a colon, and a decimal value followed by a
// colon. The value has no sign other than a minus and may be at most 100. Text after the second
// colon is ignored, such as the tail a shorter record leaves over a longer one. Space padding is
// optional, as "A:-21:" shows.
TEST(ProgressRecord, ParsesWhatTheUpdaterWrites) {
  struct Case {
    const char *text;
    bool ok;
    char phase;
    int value;
  } cases[] = {
      {"A:10:      ", true, 'A', 10},
      {"P:100:      ", true, 'P', 100},
      {"C:0:      0:      ", true, 'C', 0},  // behind it, the tail of a longer record
      {"P:-20:      ", true, 'P', -20},
      {"R:0:      ", true, 'R', 0},
      {"S:-2:      ", true, 'S', -2},
      {"A:-21:", true, 'A', -21},
      {"X:10:      ", false, 0, 0},
      {"P:10", false, 0, 0},
      {"P::      ", false, 0, 0},
      {"P: 10:     ", false, 0, 0},
      {"P:+10:     ", false, 0, 0},
      {"P:1x:      ", false, 0, 0},
      {"P:101:      ", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const Case &c : cases) {
    ProgressRecord r;
    EXPECT_EQ(tools::ParseProgressRecord(c.text, &r), c.ok) << c.text;
    // When parsing fails, the record's fields are not checked.
    if (!c.ok) continue;
    EXPECT_EQ(r.phase, c.phase) << c.text;
    EXPECT_EQ(r.value, c.value) << c.text;
  }
}

// The viewer's line for each record of a run, as each kind numbers its
// records: the words follow what the run has done. A value that goes back
// is a new step (the eMMC kind's backups after P:70, its writing counted
// from 60 after P:80) or a retry (an attempt starts again where its
// partition began), and the percentage holds; nothing is called written
// while a last attempt may still fail (P:100 comes during the writing too);
// a viewer that misses records (it polls) still names the step of the next.
TEST(ProgressRecord, LinesFollowWhatTheRunDid) {
  using tools::StepTracker;
  // rewritten is passed to StepTracker::Next. In the x86 case a repeated P:60 counts as a new
  // attempt only when flagged; the unflagged repeat stays at attempt 2.
  struct Record {
    char phase;
    int value;
    std::string line;
    bool rewritten = false;
  };
  // Builds the retry words, counting attempts out of 3.
  auto again = [](int attempt) {
    return "erasing, writing and verifying a partition again, attempt " + std::to_string(attempt) +
           " of 3";
  };
  // The percentage shown is the highest value so far: in the eMMC case, P:30 after P:70 still
  // shows 70%. In the junior case, a drop from 100 to 83 starts attempt 2, and a second drop to 83
  // starts attempt 3. A value above the last high, P:75 after 70, ends the retry. A failure line
  // names the last value seen before it, and omits that when there was none.
  struct Case {
    const char *name;
    StepTracker::Kind kind;
    std::vector<Record> records;
  } cases[] = {
      {"junior, a whole run",
       StepTracker::kJunior,
       {{'A', 10, "analysis (A:10): reserving the flash driver's buffer"},
        {'P', 0, "flash 0% (P:0): reading the FIS directory"},
        {'P', 10, "flash 10% (P:10): building the flash plan"},
        {'P', 20, "flash 20% (P:20): backing up partition 1 of 6"},
        {'P', 35, "flash 35% (P:35): backing up partition 3 of 6"},
        {'P', 55, "flash 55% (P:55): writing the new flash content"},
        {'P', 60, "flash 60% (P:60): erasing, writing and verifying the new flash content"},
        {'P', 78, "flash 78% (P:78): erasing, writing and verifying the new flash content"},
        {'P', 100, "flash 100% (P:100): erasing, writing and verifying the new flash content"},
        {'C', 0, "post-action 0% (C:0): placing the system archive"},
        {'C', 35, "post-action 35% (C:35): unpacking the system archive"},
        {'C', 70, "post-action 70% (C:70): moving the package archives"},
        {'R', 0, "finished (R:0): the update has been completed"}}},
      {"junior, P:60 missed",
       StepTracker::kJunior,
       {{'P', 50, "flash 50% (P:50): backing up partition 6 of 6"},
        {'P', 78, "flash 78% (P:78): erasing, writing and verifying the new flash content"}}},
      {"junior, every write fails: P:100 is no flash written",
       StepTracker::kJunior,
       {{'P', 55, "flash 55% (P:55): writing the new flash content"},
        {'P', 60, "flash 60% (P:60): erasing, writing and verifying the new flash content"},
        {'P', 100, "flash 100% (P:100): erasing, writing and verifying the new flash content"},
        {'P', -20, "failed (P:-20) in the flash phase after P:100: error 20"}}},
      {"junior, every erase fails: each attempt starts again",
       StepTracker::kJunior,
       {{'P', 60, "flash 60% (P:60): erasing, writing and verifying the new flash content"},
        {'P', 100, "flash 100% (P:100): erasing, writing and verifying the new flash content"},
        {'P', 83, "flash 100% (P:83): " + again(2)},
        {'P', 96, "flash 100% (P:96): " + again(2)},
        {'P', 100, "flash 100% (P:100): " + again(2)},
        {'P', 83, "flash 100% (P:83): " + again(3)},
        {'P', -20, "failed (P:-20) in the flash phase after P:83: error 20"}}},
      {"junior, a retry that works, then the next partition",
       StepTracker::kJunior,
       {{'P', 60, "flash 60% (P:60): erasing, writing and verifying the new flash content"},
        {'P', 70, "flash 70% (P:70): erasing, writing and verifying the new flash content"},
        {'P', 64, "flash 70% (P:64): " + again(2)},
        {'P', 70, "flash 70% (P:70): " + again(2)},
        {'P', 75, "flash 75% (P:75): erasing, writing and verifying the new flash content"},
        {'C', 0, "post-action 0% (C:0): placing the system archive"}}},
      {"emmc, a whole run",
       StepTracker::kEmmc,
       {{'P', 0, "flash 0% (P:0): mounting the boot partition"},
        {'P', 10, "flash 10% (P:10): preparing the boot images"},
        {'P', 20, "flash 20% (P:20): backing up the boot images"},
        {'P', 30, "flash 30% (P:30): installing the boot images"},
        {'P', 40, "flash 40% (P:40): verifying the boot images"},
        {'P', 50, "flash 50% (P:50): reading the FIS directory"},
        {'P', 60, "flash 60% (P:60): building the flash plan"},
        {'P', 70, "flash 70% (P:70): backing up partition 1 of 6"},
        {'P', 30, "flash 70% (P:30): backing up partition 2 of 6"},
        {'P', 55, "flash 70% (P:55): writing the new flash content"},
        {'P', 80, "flash 80% (P:80): erasing, writing and verifying the new flash content"},
        {'P', 60, "flash 80% (P:60): erasing, writing and verifying the new flash content"},
        {'P', 79, "flash 80% (P:79): erasing, writing and verifying the new flash content"},
        {'P', 92, "flash 92% (P:92): erasing, writing and verifying the new flash content"},
        {'P', 100, "flash 100% (P:100): erasing, writing and verifying the new flash content"},
        {'C', 0, "post-action 0% (C:0): placing the system archive"},
        {'R', 0, "finished (R:0): the update has been completed"}}},
      {"emmc, every erase fails",
       StepTracker::kEmmc,
       {{'P', 70, "flash 70% (P:70): backing up partition 1 of 6"},
        {'P', 55, "flash 70% (P:55): writing the new flash content"},
        {'P', 80, "flash 80% (P:80): erasing, writing and verifying the new flash content"},
        {'P', 60, "flash 80% (P:60): erasing, writing and verifying the new flash content"},
        {'P', 100, "flash 100% (P:100): erasing, writing and verifying the new flash content"},
        {'P', 83, "flash 100% (P:83): " + again(2)},
        {'P', 100, "flash 100% (P:100): " + again(2)},
        {'P', 83, "flash 100% (P:83): " + again(3)},
        {'P', 96, "flash 100% (P:96): " + again(3)},
        {'P', -20, "failed (P:-20) in the flash phase after P:96: error 20"}}},
      {"x86, a verification retried",
       StepTracker::kX86,
       {{'P', 0, "flash 0% (P:0): unlocking the boot partition"},
        {'P', 10, "flash 10% (P:10): preparing the boot images"},
        {'P', 30, "flash 30% (P:30): backing up the boot images"},
        {'P', 40, "flash 40% (P:40): installing the boot images"},
        {'P', 60, "flash 60% (P:60): verifying the boot images, attempt 1 of 5", true},
        {'P', 60, "flash 60% (P:60): verifying the boot images, attempt 2 of 5", true},
        {'P', 60, "flash 60% (P:60): verifying the boot images, attempt 2 of 5"},
        {'P', 70, "flash 70% (P:70): locking the boot partition"},
        {'P', 100, "flash 100% (P:100): boot images installed"}}},
      {"x86, every verification fails",
       StepTracker::kX86,
       {{'P', 60, "flash 60% (P:60): verifying the boot images, attempt 1 of 5"},
        {'P', -21, "failed (P:-21) in the flash phase after P:60: error 21"}}},
      {"a file that already holds a failure",
       StepTracker::kJunior,
       {{'P', -20, "failed (P:-20) in the flash phase: error 20"}}},
      {"a failure in the next phase",
       StepTracker::kJunior,
       {{'P', 100, "flash 100% (P:100): erasing, writing and verifying the new flash content"},
        {'C', -26, "failed (C:-26) in the post-action phase after P:100: error 26"}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The 6 is the number of partitions, which appears as "of 6" in the backup steps.
    StepTracker steps(c.kind, 6);
    for (const Record &r : c.records) {
      const tools::ProgressRecord record{r.phase, r.value};
      // Next decides the step from this record and the ones before it; Line adds the phase, the
      // percentage and the record to those words.
      const std::string step = steps.Next(record, r.rewritten);
      const std::string line = steps.Line(record, step);
      EXPECT_EQ(line, r.line) << r.phase << ":" << r.value;
      // No line ever says "written", not even at P:100, while an attempt may still fail.
      EXPECT_EQ(line.find("written"), std::string::npos) << line;
    }
  }
}

TEST(ProgressRecord, PhasesAndOutcomesInWords) {
  EXPECT_EQ(tools::PhaseWord({'A', 10}), "analysis");
  EXPECT_EQ(tools::PhaseWord({'P', 45}), "flash");
  EXPECT_EQ(tools::PhaseWord({'C', 70}), "post-action");
  EXPECT_EQ(tools::PhaseWord({'R', 0}), "finished");
  EXPECT_EQ(tools::PhaseWord({'S', 0}), "finished");
  EXPECT_EQ(tools::PhaseWord({'P', -20}), "failed");
  // A record is final when it is R, S or any negative value. C:100 is not final, because R or S
  // still follows.
  EXPECT_TRUE(tools::IsFinalRecord({'R', 0}));
  EXPECT_TRUE(tools::IsFinalRecord({'S', 0}));
  EXPECT_TRUE(tools::IsFinalRecord({'A', -12}));
  EXPECT_FALSE(tools::IsFinalRecord({'C', 100}));
  EXPECT_FALSE(tools::IsFinalRecord({'P', 0}));
  EXPECT_EQ(tools::Outcome({'R', 0}), "the update has been completed (R:0)");
  EXPECT_EQ(tools::Outcome({'A', -12}),
            "error 12 (A:-12) in the preparation and analysis phase: the patch is for another "
            "model");
  // The same number means different things in different phases.
  EXPECT_EQ(tools::ErrorMeaning('A', 16), "not enough space on the system partition or the volumes");
  EXPECT_EQ(tools::ErrorMeaning('P', 16), "installing the boot images failed");
  EXPECT_EQ(tools::ErrorMeaning('R', 2), "changing back to the start directory failed at the end");
  EXPECT_EQ(tools::ErrorMeaning('C', 1), "replacing the reboot command failed; the run rolls back");
}

class ProgressReadTest : public SandboxTest {};

TEST_F(ProgressReadTest, ReadsUnderTheWritersLockAndTrustsOnlyRootsFile) {
  tools::ProgressRecord r;
  // Before any record is written, the file does not exist.
  EXPECT_EQ(tools::ReadProgressRecord(UPDT_PROGRESS_FILE, &r), tools::kProgressMissing);
  ASSERT_EQ(UPDTSetProgress('P', 100), 0);
  ASSERT_EQ(UPDTSetProgress('C', 0), 0);  // leaves "0:  " of the longer record behind it
  // The leftover "0:" after the C record's own fields does not stop it from parsing.
  ASSERT_EQ(tools::ReadProgressRecord(UPDT_PROGRESS_FILE, &r), tools::kProgressRead);
  EXPECT_EQ(r.phase, 'C');
  EXPECT_EQ(r.value, 0);

  // A writer in the middle of its record holds the exclusive lock.
  int writer = open(UPDT_PROGRESS_FILE, O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  // The test takes the writer's exclusive lock itself, as the updater would while writing.
  ASSERT_EQ(flock(writer, LOCK_EX), 0);
  ASSERT_EQ(pwrite(writer, "P:", 2, 0), 2);
  // The read returns at once with kProgressLocked instead of waiting for the lock. If it waited,
  // this single-threaded test would hang. It also never parses the half-written "P:" with an old
  // tail.
  EXPECT_EQ(tools::ReadProgressRecord(UPDT_PROGRESS_FILE, &r), tools::kProgressLocked);
  ASSERT_EQ(pwrite(writer, "P:55:      ", 11, 0), 11);
  // Once the lock is released, the full 11-byte record written above reads back as P:55.
  ASSERT_EQ(flock(writer, LOCK_UN), 0);
  close(writer);
  ASSERT_EQ(tools::ReadProgressRecord(UPDT_PROGRESS_FILE, &r), tools::kProgressRead);
  EXPECT_EQ(r.value, 55);
  // The reader's lock is gone with the read: the updater writes at once.
  EXPECT_EQ(UPDTFileWriteLocked(UPDT_PROGRESS_FILE, "R:0:      ", 0), 0);

  sandbox::WriteFile("/tmp/junk", "hello");
  // A file that exists but does not parse as a record is reported as malformed, not missing.
  EXPECT_EQ(tools::ReadProgressRecord("/tmp/junk", &r), tools::kProgressMalformed);

  // Planted objects are never read: a link, a FIFO (which would block), a
  // file others may write.
  sandbox::WriteFile("/tmp/forged", "R:0:      ");
  // The link's target holds a valid final record, but the link itself is refused.
  ASSERT_EQ(symlink("/tmp/forged", "/tmp/link"), 0);
  EXPECT_EQ(tools::ReadProgressRecord("/tmp/link", &r), tools::kProgressUntrusted);
  // A FIFO would block a reader until someone wrote to it.
  ASSERT_EQ(mkfifo("/tmp/fifo", 0644), 0);
  EXPECT_EQ(tools::ReadProgressRecord("/tmp/fifo", &r), tools::kProgressUntrusted);
  // Mode 0666 lets anyone write the file, so it is refused.
  ASSERT_EQ(chmod("/tmp/forged", 0666), 0);
  EXPECT_EQ(tools::ReadProgressRecord("/tmp/forged", &r), tools::kProgressUntrusted);
  // The mode is restored to 0644 first, so the next check fails only on ownership: uid 1000
  // instead of root.
  ASSERT_EQ(chmod("/tmp/forged", 0644), 0);
  ASSERT_EQ(chown("/tmp/forged", 1000, 1000), 0);
  EXPECT_EQ(tools::ReadProgressRecord("/tmp/forged", &r), tools::kProgressUntrusted);
}

// The viewer as a child whose output the test reads line by line: each
// record is written only after the viewer showed the one before, so nothing
// depends on timing.
class Watch {
 public:
  // tty: on a terminal of columns columns (0: its default size).
  explicit Watch(std::vector<std::string> args, bool tty = false, int columns = 0) {
    // The viewer becomes argv[0]; each argv pointer aims into args, which outlives execve.
    args.insert(args.begin(), Viewer());
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    // Flushes stdio before forking, so output buffered in the test is not written a second time by
    // the child.
    fflush(nullptr);
    if (tty) {
      winsize size{};
      size.ws_row = 24;
      size.ws_col = static_cast<unsigned short>(columns);
      // fd_ is the pty master. With no size given, the terminal keeps its default size.
      pid_ = forkpty(&fd_, nullptr, nullptr, columns > 0 ? &size : nullptr);
    } else {
      int p[2];
      // If pipe2 fails, pid_ and fd_ stay -1: Line then reads nothing, and Wait returns -1.
      if (pipe2(p, O_CLOEXEC) != 0) return;
      pid_ = fork();
      if (pid_ == 0) {
        // The child's stdout and stderr both go into the pipe, so Until and Rest see error
        // messages too.
        dup2(p[1], 1);
        dup2(p[1], 2);
      }
      // The parent must close its copy of the write end, or reads would never reach end of file
      // after the child exits.
      close(p[1]);
      fd_ = p[0];
    }
    if (pid_ == 0) {
      // The child gets an environment holding only PATH.
      char path[] = "PATH=/usr/bin:/bin";
      char *env[] = {path, nullptr};
      execve(argv[0], argv.data(), env);
      // Reached only if execve fails. _exit skips the forked copy's destructors and the test's
      // atexit handlers.
      _exit(127);
    }
  }
  ~Watch() {
    // A viewer that is still running is killed and reaped, so no child outlives the test.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
    if (fd_ >= 0) close(fd_);
  }

  // The next line of output ("" at the end).
  std::string Line() {
    // Reads one byte at a time, so nothing past the newline is consumed. At end of output, or on a
    // read error, it returns the partial line.
    std::string line;
    char c;
    while (read(fd_, &c, 1) == 1) {
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }
  // Reads lines until one contains text; false at the end of output.
  bool Until(const std::string &text) {
    // Every line read goes into all_ for failure messages. An empty line ends the search only if
    // the child has also exited.
    for (;;) {
      std::string l = Line();
      all_ += l + "\n";
      if (l.find(text) != std::string::npos) return true;
      if (l.empty() && Ended()) return false;
    }
  }
  std::string Rest() {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd_, buf, sizeof buf)) > 0) all_.append(buf, static_cast<size_t>(n));
    return all_;
  }
  int Wait() {
    int status = 0;
    // If the child is already reaped or was never started, the result is -1.
    if (pid_ <= 0) return -1;
    // Retries when a signal interrupts the wait. Setting pid_ to -1 afterwards keeps the
    // destructor from killing it again.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    // Death by a signal is reported as 128 plus the signal number, so it is never mistaken for an
    // exit status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  const std::string &all() const { return all_; }

 private:
  // WNOHANG keeps the check from blocking. WNOWAIT leaves the child waitable, so Wait still gets
  // its status.
  bool Ended() { return waitpid(pid_, nullptr, WNOHANG | WNOWAIT) == pid_; }
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string all_;
};

class ProgressViewTest : public SandboxTest {};

// The exit status is the error number of a failure record, or 0 for R and S. Each record is
// written only after the viewer has shown the one before it.
TEST_F(ProgressViewTest, FollowsARunToItsEnd) {
  struct Case {
    std::vector<std::pair<char, int>> records;
    std::string shown_last, outcome;
    int status;
  } cases[] = {
      {{{'A', 10}, {'P', 0}, {'P', 45}, {'C', 70}, {'R', 0}},
       "finished (R:0)",
       "finished after 00:00: the update has been completed (R:0)",
       0},
      {{{'A', 10}, {'P', 60}, {'P', -20}},
       "failed (P:-20)",
       "error 20 (P:-20) in the flash phase: writing the new flash content failed",
       20},
      {{{'C', 100}, {'S', 0}}, "finished (S:0)", "the update has been completed (S:0)", 0},
  };
  // Lines expected only from the first case's full five-record run.
  const std::vector<std::string> words = {"analysis (A:10)", "flash 0% (P:0)", "flash 45% (P:45)",
                                          "post-action 70% (C:70)"};
  for (const Case &c : cases) {
    // With the file removed, the viewer starts in its waiting state.
    sandbox::RemoveAll(UPDT_PROGRESS_FILE);
    Watch w({});
    // Waits until the viewer has reported the missing file, so the first record is written while
    // it is watching.
    ASSERT_TRUE(w.Until("waiting: no /tmp/update.progress yet")) << w.all();
    for (const auto &rec : c.records) {
      ASSERT_EQ(UPDTSetProgress(rec.first, rec.second), 0);
      // Each record is matched by its "(phase:value)" tag, for example "(A:10)".
      std::string shown = std::string("(") + rec.first + ":" + std::to_string(rec.second) + ")";
      ASSERT_TRUE(w.Until(shown)) << w.all();
    }
    EXPECT_EQ(w.Wait(), c.status) << w.Rest();
    std::string out = w.Rest();
    EXPECT_NE(out.find(c.shown_last), std::string::npos) << out;
    EXPECT_NE(out.find(c.outcome), std::string::npos) << out;
    // Output goes to a pipe, not a terminal, so it has no escape sequences.
    EXPECT_EQ(out.find('\033'), std::string::npos) << out;  // not a terminal
    // Selects the first case, the only one with five records and status 0.
    if (c.status == 0 && c.records.size() == 5) {
      for (const std::string &word : words) EXPECT_NE(out.find(word), std::string::npos) << word;
    }
  }
}

TEST_F(ProgressViewTest, ALastRunsRecordWaitsForTheNewRun) {
  // A final record from a previous run is already in the file.
  ASSERT_EQ(UPDTSetProgress('R', 0), 0);
  Watch w({"--new"});
  // With --new the viewer ignores that record and waits for a new one; A:-12 ends with status 12.
  ASSERT_TRUE(w.Until("waiting: the last run's record is still there")) << w.all();
  ASSERT_EQ(UPDTSetProgress('A', -12), 0);
  EXPECT_EQ(w.Wait(), 12);
  EXPECT_NE(w.Rest().find("the patch is for another model"), std::string::npos) << w.all();

  // Without --new the old record is the answer.
  Watch old({});
  // The file now holds A:-12, so a viewer without --new exits with 12 at once.
  EXPECT_EQ(old.Wait(), 12);
}

TEST_F(ProgressViewTest, ARunThatEndsWithoutItsLastRecordStopsTheViewer) {
  ASSERT_EQ(UPDTSetProgress('P', 50), 0);
  // A paused child stands in for the update process named by --pid.
  pid_t run = fork();
  if (run == 0) {
    pause();
    _exit(0);
  }
  ASSERT_GT(run, 0);
  Watch w({"--pid", std::to_string(run)});
  // The viewer must have shown P:50 before the process is killed.
  ASSERT_TRUE(w.Until("flash 50% (P:50)")) << w.all();
  kill(run, SIGKILL);
  waitpid(run, nullptr, 0);
  // 124 is the status when the watched process ends with no final record in the file.
  EXPECT_EQ(w.Wait(), 124);
  EXPECT_NE(w.Rest().find("the update process " + std::to_string(run) +
                          " ended without a final record"),
            std::string::npos)
      << w.all();
}

TEST_F(ProgressViewTest, ATerminalGetsALiveBarUnlessColourIsOff) {
  // A failure record is final, so each viewer draws it once and exits with 18.
  ASSERT_EQ(UPDTSetProgress('P', -18), 0);
  Watch color({}, true);
  EXPECT_EQ(color.Wait(), 18);
  std::string out = color.Rest();
  // On a terminal, "\r" followed by "\033[K" returns to the start of the line and clears it before
  // each redraw.
  EXPECT_NE(out.find("\r\033[K"), std::string::npos) << out;  // redrawn in place
  EXPECT_NE(out.find("\033[1;31mfailed\033[0m"), std::string::npos) << out;
  EXPECT_NE(out.find("the FIS directory cannot be read"), std::string::npos) << out;

  Watch plain({"--no-color"}, true);
  EXPECT_EQ(plain.Wait(), 18);
  out = plain.Rest();
  EXPECT_EQ(out.find('\033'), std::string::npos) << out;
  // Its default 80 columns: the bar narrows so that the words fit.
  EXPECT_NE(out.find("failed      [-------------------]    0%  in the flash phase: error 18  00:"),
            std::string::npos)
      << out;
}

// The live line is redrawn in place: one that reaches the terminal's edge
// wraps and leaves a stale line at each redraw. It stays one column short
// of the edge: the bar narrows, then the words are cut.
TEST_F(ProgressViewTest, TheLiveLineFitsTheTerminal) {
  // Each run reads a final C:-26 and exits with 26.
  ASSERT_EQ(UPDTSetProgress('C', -26), 0);
  for (int columns : {80, 60}) {
    for (bool color : {true, false}) {
      SCOPED_TRACE(std::to_string(columns) + (color ? " columns, colour" : " columns, plain"));
      Watch w(color ? std::vector<std::string>{} : std::vector<std::string>{"--no-color"}, true,
              columns);
      EXPECT_EQ(w.Wait(), 26);
      const std::string out = w.Rest();
      // Each redraw: from a carriage return to the next line break or
      // carriage return, its escape sequences taking no room.
      size_t redraws = 0;
      // A pty turns "\n" into "\r\n", so a redraw is the text that follows a carriage return.
      for (size_t at = out.find('\r'); at != std::string::npos; at = out.find('\r', at + 1)) {
        const size_t end = out.find_first_of("\r\n", at + 1);
        // When no later "\r" or "\n" exists, substr takes the rest of the output.
        std::string shown = out.substr(at + 1, end == std::string::npos ? end : end - at - 1);
        for (size_t esc; (esc = shown.find('\033')) != std::string::npos;)
          shown.erase(esc, shown.find_first_of("mK", esc) - esc + 1);
        // Empty pieces come from the "\r" that the pty puts in front of each line break.
        if (shown.empty()) continue;
        ++redraws;
        // Strictly less than columns: the line stays one column short of the edge.
        EXPECT_LT(static_cast<int>(shown.size()), columns) << "[" << shown << "]";
        EXPECT_NE(shown.find("failed"), std::string::npos) << shown;
      }
      EXPECT_GT(redraws, 0u) << out;
    }
  }
}

TEST_F(ProgressViewTest, UsageAndOnce) {
  ASSERT_EQ(UPDTSetProgress('C', 70), 0);
  sandbox::RunResult once = sandbox::Run({Viewer(), "--once"});
  // --once on a record that is not final exits with 124.
  EXPECT_EQ(once.code, 124);
  EXPECT_NE(once.out.find("post-action 70% (C:70)"), std::string::npos) << once.out;
  // A final S:0 record for the --file run at the end.
  sandbox::WriteFile("/tmp/other.progress", "S:0:      ");
  // For a script: the record as one JSON object, and the same status.
  sandbox::WriteFile("/tmp/failed.progress", "P:-20:      ");
  sandbox::RunResult json =
      sandbox::Run({Viewer(), "--once", "--json", "--file", "/tmp/failed.progress"});
  EXPECT_EQ(json.code, 20) << json.err;
  json_object *root = json_tokener_parse(json.out.c_str());
  ASSERT_NE(root, nullptr) << json.out;
  auto field = [&](const char *key) {
    json_object *v = nullptr;
    // Every field is read as its string form, so booleans and numbers are compared as text such as
    // "true" and "-20".
    return json_object_object_get_ex(root, key, &v) ? std::string(json_object_get_string(v)) : "";
  };
  EXPECT_EQ(field("state"), "read");
  EXPECT_EQ(field("phase"), "P");
  EXPECT_EQ(field("value"), "-20");
  EXPECT_EQ(field("final"), "true");
  EXPECT_EQ(field("error"), "20");
  EXPECT_EQ(field("meaning"), "writing the new flash content failed; the run rolls the flash back");
  EXPECT_EQ(field("exit_status"), "20");
  json_object_put(root);
  // Here --file reads a different file instead of the default progress file; S:0 exits with 0.
  sandbox::RunResult done = sandbox::Run({Viewer(), "--once", "--file", "/tmp/other.progress"});
  EXPECT_EQ(done.code, 0);
  EXPECT_NE(done.out.find("the update has been completed (S:0)"), std::string::npos);

  // Every bad argument gives status 2, a message on stderr, and no stdout at all.
  struct Case {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"--pid", "0"}, "bad process id: 0"},
      {{"--pid", "12x"}, "bad process id: 12x"},
      {{"--pid", "4194305"}, "there is no process 4194305"},  // above any pid Linux gives
      {{"--file", "/tmp/"}, "--file needs a file name"},
      {{"--json"}, "--json describes one record: give --once too"},
      {{"--frob"}, "unknown option --frob"},
      {{"extra"}, "unexpected argument extra"},
  };
  for (const Case &k : cases) {
    std::vector<std::string> argv = k.args;
    argv.insert(argv.begin(), Viewer());
    sandbox::RunResult r = sandbox::Run(argv);
    EXPECT_EQ(r.code, 2) << k.says;
    EXPECT_EQ(r.out, "") << k.says;
    EXPECT_NE(r.err.find(k.says), std::string::npos) << r.err;
  }
  // --help prints usage on stdout and exits with 0.
  sandbox::RunResult help = sandbox::Run({Viewer(), "--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("usage: progressview"), std::string::npos);
}

}  // namespace
