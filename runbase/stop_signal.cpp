#include "runbase/stop_signal.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>

#include "lib/log.h"
#include "runbase/reporting.h"

namespace {

const char kModule[] = "updater";

const int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};
constexpr int kCount = sizeof kStopSignals / sizeof kStopSignals[0];

// What the hold found, for the release; held[i] false: left as it was
// (ignored by the caller, or not held at all).
struct sigaction gFound[kCount];
bool gblHeld[kCount];

volatile sig_atomic_t gnStopSignal = 0;
// A safe point has honoured the recorded signal (or it was logged as late).
bool gblStopSaid = false;

void RecordStop(int nSignal) {
  if (gnStopSignal == 0) gnStopSignal = nSignal;
}

// One line in syslog and the update log.
void Say(const char *szLine) {
  KLOG_ERR(kModule, "%s", szLine);
  UPDTLogWrite(szLine);
}

}  // namespace

void UPDTStopSignalsHold() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = RecordStop;
  sigemptyset(&sa.sa_mask);
  // Interrupted reads and writes go on; the waits that a signal cuts short
  // (poll, sleep) return early and the step looks at the request.
  sa.sa_flags = SA_RESTART;
  for (int i = 0; i < kCount; ++i) {
    if (gblHeld[i]) continue;
    struct sigaction found;
    if (sigaction(kStopSignals[i], nullptr, &found) != 0 || found.sa_handler == SIG_IGN) continue;
    if (sigaction(kStopSignals[i], &sa, nullptr) != 0) continue;
    gFound[i] = found;
    gblHeld[i] = true;
  }
}

void UPDTStopSignalsRelease(bool blRunFailed) {
  for (int i = 0; i < kCount; ++i) {
    if (!gblHeld[i]) continue;
    sigaction(kStopSignals[i], &gFound[i], nullptr);
    gblHeld[i] = false;
  }
  const int nSignal = gnStopSignal;
  if (nSignal == 0 || gblStopSaid) return;
  gblStopSaid = true;
  char szLine[160];
  if (blRunFailed) {
    snprintf(szLine, sizeof szLine, "The run failed after a stop request by signal %d (%s)",
             nSignal, strsignal(nSignal));
  } else {
    snprintf(szLine, sizeof szLine,
             "Stop request by signal %d (%s) came too late to be honoured, the run went on to "
             "its end",
             nSignal, strsignal(nSignal));
  }
  Say(szLine);
}

int UPDTStopSignal() { return gnStopSignal; }

bool UPDTStopRequested(const char *szStep) {
  const int nSignal = gnStopSignal;
  if (nSignal == 0) return false;
  if (!gblStopSaid) {
    gblStopSaid = true;
    char szLine[160];
    snprintf(szLine, sizeof szLine, "%s stopped by signal %d (%s)", szStep, nSignal,
             strsignal(nSignal));
    Say(szLine);
  }
  return true;
}

void UPDTStopSignalOfCommand(int nWaitStatus) {
  if (nWaitStatus == -1 || !WIFSIGNALED(nWaitStatus) || WTERMSIG(nWaitStatus) != SIGINT) return;
  for (int i = 0; i < kCount; ++i) {
    if (kStopSignals[i] == SIGINT && gblHeld[i]) RecordStop(SIGINT);
  }
}
