#include "runbase/stop_signal.h"

#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <string>

#include "runbase/reporting.h"
#include "runbase/util.h"
#include "tests/support/child.h"
#include "tests/support/module_log.h"
#include "tests/support/sandbox.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

// Each case runs in a child: the dispositions and the recorded signal are
// the process's own.
class StopSignals : public SandboxTest {};

void Mark(int) {}

void (*HandlerOf(int nSignal))(int) {
  struct sigaction sa;
  sigaction(nSignal, nullptr, &sa);
  return sa.sa_handler;
}

std::string UpdateLog() { return sandbox::ReadFile(UPDT_UPDATE_LOG); }

// The hold leaves a signal the caller ignores as it is (a raised one stays
// without effect) and holds the others, with interrupted calls restarted;
// the release gives back exactly what the hold found: the caller's
// handler, the ignore, the default.
TEST_F(StopSignals, TheHoldKeepsAnIgnoreAndTheReleaseRestoresWhatItFound) {
  int rc = sandbox::RunInChild([] {
    struct sigaction mine;
    memset(&mine, 0, sizeof mine);
    mine.sa_handler = Mark;
    sigaction(SIGTERM, &mine, nullptr);
    signal(SIGINT, SIG_IGN);
    signal(SIGHUP, SIG_DFL);
    UPDTStopSignalsHold();
    if (HandlerOf(SIGINT) != SIG_IGN) return 1;
    for (int nSignal : {SIGTERM, SIGHUP}) {
      struct sigaction held;
      sigaction(nSignal, nullptr, &held);
      if (held.sa_handler == SIG_IGN || held.sa_handler == SIG_DFL || held.sa_handler == Mark) {
        return 2;
      }
      if (!(held.sa_flags & SA_RESTART)) return 3;
    }
    raise(SIGINT);
    if (UPDTStopSignal() != 0) return 4;
    UPDTStopSignalsRelease(false);
    if (HandlerOf(SIGTERM) != Mark || HandlerOf(SIGINT) != SIG_IGN ||
        HandlerOf(SIGHUP) != SIG_DFL) {
      return 5;
    }
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_THAT(sandbox::SyslogTexts(), IsEmpty());
}

// A held signal is recorded (the first one counts) and the process goes
// on; every safe point after it answers true, the first says which step
// and signal, in syslog and the update log, once. Nothing is said "too
// late" at the release.
TEST_F(StopSignals, AHeldSignalIsRecordedAndTheFirstSafePointNamesIt) {
  int rc = sandbox::RunInChild([] {
    UPDTStopSignalsHold();
    if (UPDTStopRequested("Nothing yet")) return 1;
    raise(SIGHUP);
    raise(SIGTERM);
    if (UPDTStopSignal() != SIGHUP) return 2;
    if (!UPDTStopRequested("Writing something")) return 3;
    if (!UPDTStopRequested("Writing something else")) return 4;
    UPDTStopSignalsRelease(false);
    return UPDTStopSignal() == SIGHUP ? 0 : 5;
  });
  EXPECT_EQ(rc, 0);
  const std::string line = "Writing something stopped by signal 1 (Hangup)";
  EXPECT_THAT(sandbox::ModuleLines("updater"), ElementsAre(line));
  EXPECT_THAT(UpdateLog(), HasSubstr("\t" + line + "\n"));
  EXPECT_THAT(UpdateLog(), Not(HasSubstr("too late")));
}

// A signal that no safe point honoured is logged at the release: as too
// late after a run that succeeded, as the stop a failure came after
// otherwise; without a signal the release says nothing.
TEST_F(StopSignals, AStopNoSafePointHonouredIsLoggedAtTheRelease) {
  int rc = sandbox::RunInChild([] {
    UPDTStopSignalsHold();
    UPDTStopSignalsRelease(true);
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_THAT(sandbox::SyslogTexts(), IsEmpty());
  const struct {
    bool failed;
    const char *line;
  } cases[] = {
      {false,
       "Stop request by signal 15 (Terminated) came too late to be honoured, the run went on to "
       "its end"},
      {true, "The run failed after a stop request by signal 15 (Terminated)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    sandbox::ClearSyslog();
    const bool failed = c.failed;
    rc = sandbox::RunInChild([failed] {
      UPDTStopSignalsHold();
      raise(SIGTERM);
      UPDTStopSignalsRelease(failed);
      return 0;
    });
    EXPECT_EQ(rc, 0) << "the recorded signal ended the process at the release";
    EXPECT_THAT(sandbox::ModuleLines("updater"), ElementsAre(c.line));
    EXPECT_THAT(UpdateLog(), HasSubstr(std::string("\t") + c.line + "\n"));
  }
}

// A held signal sent from another process while the run waits in a read
// does not fail the read: the call goes on and returns the data.
TEST_F(StopSignals, AHeldSignalDoesNotFailACallItInterrupts) {
  int rc = sandbox::RunInChild([] {
    int rgfd[2];
    if (pipe(rgfd) != 0) return 1;
    UPDTStopSignalsHold();
    const pid_t self = getpid();
    pid_t sender = fork();
    if (sender < 0) return 2;
    if (sender == 0) {
      usleep(200 * 1000);
      kill(self, SIGTERM);
      usleep(200 * 1000);
      _exit(write(rgfd[1], "x", 1) == 1 ? 0 : 1);
    }
    char c = 0;
    const ssize_t cb = read(rgfd[0], &c, 1);
    waitpid(sender, nullptr, 0);
    if (cb != 1 || c != 'x') return 3;
    return UPDTStopSignal() == SIGTERM ? 0 : 4;
  });
  EXPECT_EQ(rc, 0);
}

// A shell command that SIGINT ended (system() ignores SIGINT in the caller
// meanwhile) is the run's stop request while SIGINT is held; other ends of
// a command, or a SIGINT the caller ignores, are not.
TEST_F(StopSignals, ACommandEndedByCtrlCIsAStopRequest) {
  const struct {
    const char *name;
    const char *command;
    bool hold;
    bool ignoreInt;
    int recorded;
  } cases[] = {
      {"Ctrl-C while held", "kill -INT $$", true, false, SIGINT},
      {"Ctrl-C before the hold", "kill -INT $$", false, false, 0},
      {"Ctrl-C that the caller ignores", "kill -INT $$", true, true, 0},
      {"a command killed by SIGTERM", "kill -TERM $$", true, false, 0},
      {"a command that fails", "exit 2", true, false, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    int rc = sandbox::RunInChild([&c] {
      if (c.ignoreInt) signal(SIGINT, SIG_IGN);
      if (c.hold) UPDTStopSignalsHold();
      UPDTShellWaitStatus(c.command);
      return UPDTStopSignal();
    });
    EXPECT_EQ(rc, c.recorded);
  }
}

}  // namespace
