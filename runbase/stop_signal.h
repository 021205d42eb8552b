// Termination requests (SIGTERM, SIGINT, SIGHUP) while the run changes the
// flash, the boot partition or the archive. Dying half-way through such a
// change leaves an appliance that boots neither the old nor the new system,
// without a rollback and without a failure record. While held, such a
// signal is only recorded; the step in progress asks at its next safe point
// and ends as a failure of that step (rollback, failure record, the step's
// exit status). Programs the run starts get the default dispositions again
// when they start (exec), so a signal sent to them still ends them.
#ifndef RUNBASE_STOP_SIGNAL_H_
#define RUNBASE_STOP_SIGNAL_H_

// From here on the three signals are recorded instead of ending the process.
void UPDTStopSignalsHold();

// The specified dispositions again (a termination signal ends the process).
// A signal recorded before stays recorded.
void UPDTStopSignalsRelease();

// The first termination signal recorded while held, or 0.
int UPDTStopSignal();

// A step's safe point: true (and a log line naming szStep and the signal)
// when a termination signal was recorded and the step must end as failed.
bool UPDTStopRequested(const char *szStep);

#endif  // RUNBASE_STOP_SIGNAL_H_
