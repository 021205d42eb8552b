// Utilities of the update run that every engine calls: running a shell
// command, and mounting the installed root file system at "/tmpRoot".
#ifndef RUNBASE_UTIL_H_
#define RUNBASE_UTIL_H_

// Module name that starts this module's syslog lines.
#define UPDT_UTIL_MODULE "updater_util"

// Runs szCmd with the system shell. 0 when the shell ran it and it exited
// with 0; -1 otherwise (shell not started, non-zero exit status, or ended by
// a signal), each logged. A null command gives -1 without logging.
// Values pasted into szCmd must be quoted with KLIBCShellQuote.
int UPDTExecute(const char *szCmd);

// Exit status of szCmd run by the system shell, without a log line, for
// callers that report the status themselves. -1 when the shell could not run
// it, a signal ended it, or szCmd is null.
int UPDTShellExitStatus(const char *szCmd);

// Raw wait status of szCmd run by the system shell (as waitpid reports it:
// an exit status of 1 is 256), without a log line, for callers that log the
// raw result. -1 when the shell could not be started or szCmd is null. A
// command that SIGINT ended while the termination signals are held is the
// run's stop request (runbase/stop_signal.h).
int UPDTShellWaitStatus(const char *szCmd);

// Where the installed system's root file system is mounted.
#define UPDT_ROOT_MOUNT_POINT "/tmpRoot"

// Mounts szDevPath at "/tmpRoot" (created when missing) unless it is already
// mounted there. 0, or the exit status of the failing command (-1 when the
// shell did not run it to its end, or szDevPath is null).
int UPDTMountRoot(const char *szDevPath);

// Unmounts szMountPoint: "/bin/umount -f" on a network install
// (gUpdtCtx.gblNetworkInstall), "/bin/umount -R" on the running system.
// Returns the command's exit status (-1 as for UPDTMountRoot).
int UPDTUmount(const char *szMountPoint);

#endif  // RUNBASE_UTIL_H_
