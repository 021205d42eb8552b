// Utilities of the update run that every engine calls: running a shell
// command, and mounting the installed root file system at "/tmpRoot".
#ifndef UPDATER_UTIL_H_
#define UPDATER_UTIL_H_

// Module name that starts this module's syslog lines.
#define UPDT_UTIL_MODULE "updater_util"

// Runs szCmd with the system shell. 0 when the shell ran it and it exited
// with 0; -1 otherwise (shell not started, non-zero exit status, or ended by
// a signal), each logged. A null command gives -1 without logging.
// Values pasted into szCmd must be quoted with KLIBCShellQuote.
int UPDTExecute(const char *szCmd);

#endif  // UPDATER_UTIL_H_
