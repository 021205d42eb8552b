#include "runbase/stop_signal.h"

#include <signal.h>
#include <string.h>

#include "lib/log.h"

namespace {

const char kModule[] = "updater";

const int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

volatile sig_atomic_t gnStopSignal = 0;

void RecordStop(int nSignal) {
  if (gnStopSignal == 0) gnStopSignal = nSignal;
}

void SetAll(void (*pfnHandler)(int)) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = pfnHandler;
  sigemptyset(&sa.sa_mask);
  // Interrupted reads and writes go on; the waits that a signal cuts short
  // (poll, sleep) return early and the step looks at the request.
  sa.sa_flags = SA_RESTART;
  for (int nSignal : kStopSignals) sigaction(nSignal, &sa, nullptr);
}

}  // namespace

void UPDTStopSignalsHold() { SetAll(RecordStop); }

void UPDTStopSignalsRelease() { SetAll(SIG_DFL); }

int UPDTStopSignal() { return gnStopSignal; }

bool UPDTStopRequested(const char *szStep) {
  const int nSignal = gnStopSignal;
  if (nSignal == 0) return false;
  KLOG_ERR(kModule, "%s stopped by signal %d (%s)", szStep, nSignal, strsignal(nSignal));
  return true;
}
