// Process layer of the platform library: a fork that prepares the child by a
// set of flags, exec-and-wait on top of it, a pipe start of a program with its
// own stream registry and the matching close-and-wait, EINTR-safe wrappers of
// fgets, read and write, and two small process probes. Nothing here goes
// through a shell: programs run with an explicit path and argument vector.
#ifndef LIB_PROC_H_
#define LIB_PROC_H_

#include <stdio.h>
#include <sys/types.h>

// Fork flags, combined with OR. The child applies them in this order:
// priority, environment, lock files, /dev/null, session, directory.
enum {
  PROC_FORK_NULL_STDIO = 0x01,      // "/dev/null" on descriptors 0, 1 and 2
  PROC_FORK_CLOSE_LOCKS = 0x02,     // close the key-value lock files
  PROC_FORK_CLEAN_ENV = 0x08,       // keep PATH only (empty when PATH is unset)
  PROC_FORK_CHDIR_ROOT = 0x10,      // chdir("/")
  PROC_FORK_SETSID = 0x20,          // new session
  PROC_FORK_RESET_PRIORITY = 0x80,  // nice value 0
};

// Flushes all stdio output, forks and prepares the child by the flags.
// Parent: the child's id; child: 0; -1 with ERR_FORK_FAILED.
pid_t KLIBCProcFork(int flags);

// fork() without the flush; the child has "/dev/null" on 0, 1 and 2.
// A failure is logged (no error status) and gives -1.
pid_t KLIBCProcForkCloseIO();

// Runs szPath with the arguments that follow (ended by a null pointer; the
// path itself becomes argument 0) in a child prepared by flags, and waits.
// Returns the exit status (0..255; 255 when exec failed), 0 when the child
// was reaped elsewhere, or -1 with ERR_SYSTEM_CALL (fork or wait failed, or
// the child was killed by a signal). Works even when SIGCHLD is set to
// SA_NOCLDWAIT; the disposition is restored afterwards.
int KLIBCProcExecl(const char *szPath, int flags, ...) __attribute__((sentinel));

// KLIBCProcExecl(szPath, 0xBB, a1, a2, a3, a4, null); the arguments end at the
// first null.
int KLIBCProcExeclDefault(const char *szPath, const char *a1 = nullptr, const char *a2 = nullptr,
                          const char *a3 = nullptr, const char *a4 = nullptr);

// Starts szPath with the arguments that follow (ended by a null pointer; the
// path becomes argument 0) and returns a stream that reads the child's
// standard output. The child's stdin and stderr are "/dev/null" and it holds
// no other stream of this registry. Null on failure (error status set).
// Only reading is supported: the stream is opened "r" whatever szMode says.
FILE *KLIBCProcPopen(const char *szPath, const char *szMode, ...) __attribute__((sentinel));

// As KLIBCProcPopen with a null-terminated vector whose element 0 is the path.
FILE *KLIBCProcPopenV(const char *szPath, const char *szMode, char *const rgszArgv[]);

// Closes a stream from KLIBCProcPopen and waits for its child. Returns the raw
// wait status (WEXITSTATUS gives the exit code), 0 when the child no longer
// exists, or -1: ERR_BAD_PARAMETER, or ERR_WAIT_FAILED when the stream is not
// registered (it is then left open) or waiting fails.
int KLIBCProcPclose(FILE *fp);

// fgets / read / write that retry an interrupted call (at most three
// attempts) and leave errno as it was on entry: the result alone tells
// failure. A short read or write is returned as it is.
char *KLIBCProcFgets(char *szBuf, int cbBuf, FILE *fp);
ssize_t KLIBCProcRead(int fd, void *pBuf, size_t cb);
ssize_t KLIBCProcWrite(int fd, const void *pBuf, size_t cb);

// 1 when a process with this id exists (also one we may not signal), else 0.
int KLIBCProcIsAlive(pid_t pid);

// The process id at the start of a pid file; 0 when the file does not start
// with a decimal number; -1 for a null path or a file that cannot be opened.
int KLIBCPidFileRead(const char *szPath);

#endif  // LIB_PROC_H_
