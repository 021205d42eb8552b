// Termination requests (SIGTERM, SIGINT, SIGHUP) while the run changes the
// flash, the boot partition or the archive. Dying half-way through such a
// change leaves an appliance that boots neither the old nor the new system,
// without a rollback and without a failure record. While held, such a
// signal is only recorded; the step in progress asks at its next safe point
// and ends as a failure of that step (rollback, failure record, the step's
// exit status), naming the signal in syslog and the update log. A signal
// that comes after the last safe point lets the run finish and is logged as
// too late. A signal the caller set to ignore (a run under nohup, a
// background job) stays ignored: it is not held and never stops the run.
// Programs the run starts get the caller's dispositions when they start
// (exec resets a handler to the default, an ignored signal stays ignored),
// so a signal sent to them still ends them.
#ifndef RUNBASE_STOP_SIGNAL_H_
#define RUNBASE_STOP_SIGNAL_H_

// From here on the three signals, those not ignored, are recorded instead
// of ending the process. The dispositions found are kept for the release.
void UPDTStopSignalsHold();

// The dispositions found by the hold again, at the end of the run. A signal
// recorded before stays recorded; one that no safe point has honoured is
// logged (syslog and the update log): after a run that succeeded, as having
// come too late to stop it; after a failed run (a Ctrl-C that ended the
// command of a step fails the step before its safe point), as the stop the
// failure came after.
void UPDTStopSignalsRelease(bool blRunFailed);

// The first termination signal recorded while held, or 0.
int UPDTStopSignal();

// A step's safe point: true when a termination signal was recorded and the
// step must end as failed. The first such answer logs, in syslog and the
// update log, szStep and the signal.
bool UPDTStopRequested(const char *szStep);

// A child's wait status (from system()) as a stop request. The C library's
// system() ignores SIGINT in the caller while the command runs, so a Ctrl-C
// to the process group ends only the command; a command that SIGINT ended
// while the signals are held is recorded as that request. Other statuses
// change nothing.
void UPDTStopSignalOfCommand(int nWaitStatus);

#endif  // RUNBASE_STOP_SIGNAL_H_
