#include "lib/proc.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "lib/error_status.h"
#include "lib/keyvalue.h"
#include "lib/log.h"

extern char **environ;

namespace {

// ---- stream registry -------------------------------------------------------

// One pipe start: the stream handed to the caller and the child behind it.
struct PROC_STREAM {
  FILE *pFile;
  int fd;  // pFile's descriptor; kept, as the caller may fclose pFile itself
  pid_t pid;
  PROC_STREAM *pNext;
};

PROC_STREAM *gpStreamHead = nullptr;  // newest first
std::atomic<int> gnStreamLock{0};
pthread_once_t gStreamLockOnce = PTHREAD_ONCE_INIT;

const int kSpinTries = 65536;

// A child must never start with the lock held by a thread it did not inherit.
void StreamLockReleaseInChild() { gnStreamLock.store(0, std::memory_order_release); }

void StreamLockRegisterForkHandler() {
  pthread_atfork(nullptr, nullptr, StreamLockReleaseInChild);
}

void StreamLockAcquire() {
  // Registered here, on first use, rather than from a static initializer: an
  // initializer in an otherwise unreferenced object of a static library is
  // dropped by the linker.
  pthread_once(&gStreamLockOnce, StreamLockRegisterForkHandler);
  for (;;) {
    for (int i = 0; i < kSpinTries; i++) {
      if (gnStreamLock.exchange(1, std::memory_order_acquire) == 0) return;
    }
    sched_yield();
  }
}

void StreamLockRelease() { gnStreamLock.store(0, std::memory_order_release); }

// ---- child set-up ------------------------------------------------------------

// "/dev/null" onto descriptors 0 and 2, and 1 unless the caller keeps it;
// the standard descriptors stay as inherited when it cannot be opened.
void DevNullOntoStdio(bool bStdout) {
  int fd = open("/dev/null", O_RDWR);
  if (fd < 0) return;
  dup2(fd, STDIN_FILENO);
  if (bStdout) dup2(fd, STDOUT_FILENO);
  dup2(fd, STDERR_FILENO);
  if (fd > STDERR_FILENO) close(fd);
}

void KeepOnlyPath() {
  const char *szPath = getenv("PATH");
  char *szKeep = szPath ? strdup(szPath) : nullptr;
  clearenv();
  if (szKeep) {
    setenv("PATH", szKeep, 1);
    free(szKeep);
  }
}

void ApplyForkFlags(int flags) {
  if (flags & PROC_FORK_RESET_PRIORITY) setpriority(PRIO_PROCESS, 0, 0);
  if (flags & PROC_FORK_CLEAN_ENV) KeepOnlyPath();
  if (flags & PROC_FORK_CLOSE_LOCKS) KLIBCFileLockTableCloseAll();
  if (flags & PROC_FORK_NULL_STDIO) DevNullOntoStdio(true);
  if (flags & PROC_FORK_SETSID) setsid();
  if (flags & PROC_FORK_CHDIR_ROOT) {
    if (chdir("/") != 0) {
      // The child goes on in its inherited directory.
    }
  }
}

// glibc's posix_spawn leaves its two internal signals (32 and 33) ignored
// in the child, where a forked child's exec gives them the default action.
// sigaddset refuses them, so their bits are set directly (bit sig - 1).
void AddInternalSignals(sigset_t *pSet) {
  unsigned long *pWords = reinterpret_cast<unsigned long *>(pSet);
  const size_t cBits = 8 * sizeof(unsigned long);
  for (size_t sig = 32; sig <= 33; ++sig) pWords[(sig - 1) / cBits] |= 1UL << ((sig - 1) % cBits);
}

// Starts szPath with descriptor 1 on fdWrite, "/dev/null" on 0 and 2 (as
// inherited when it cannot be opened) and the registry's streams closed,
// without copying the caller's memory: a fork of the whole process is the
// dearest part of a short program's start. 0 with *pPid set, or the error;
// the caller then forks instead, so a program that cannot be executed still
// ends with 127 in a child of its own, exactly as a forked start does.
// Called with the stream lock held. Allocates nothing with malloc.
int SpawnReader(const char *szPath, char *const rgszArgv[], int fdWrite, pid_t *pPid) {
  const int fdNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  int rc = posix_spawn_file_actions_init(&fa);
  if (rc != 0) {
    if (fdNull >= 0) close(fdNull);
    return rc;
  }
  rc = posix_spawnattr_init(&attr);
  if (rc == 0) {
    sigset_t setDefault;
    sigemptyset(&setDefault);
    AddInternalSignals(&setDefault);
    rc = posix_spawnattr_setsigdefault(&attr, &setDefault);
    if (rc == 0) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    // dup2 onto itself clears close-on-exec, as the forked child's fcntl does.
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&fa, fdWrite, STDOUT_FILENO);
    if (rc == 0 && fdNull >= 0) rc = posix_spawn_file_actions_adddup2(&fa, fdNull, STDIN_FILENO);
    if (rc == 0 && fdNull >= 0) rc = posix_spawn_file_actions_adddup2(&fa, fdNull, STDERR_FILENO);
    for (PROC_STREAM *p = gpStreamHead; p && rc == 0; p = p->pNext) {
      if (p->fd > STDERR_FILENO) rc = posix_spawn_file_actions_addclose(&fa, p->fd);
    }
    if (rc == 0) rc = posix_spawn(pPid, szPath, &fa, &attr, rgszArgv, environ);
    posix_spawnattr_destroy(&attr);
  }
  posix_spawn_file_actions_destroy(&fa);
  if (fdNull >= 0) close(fdNull);
  return rc;
}

// ---- argument vectors and waiting ------------------------------------------------

// (path, the null-terminated variadic strings, null) in one allocation, or
// null with ERR_OUT_OF_MEMORY for szModule. ap is consumed.
char **BuildArgv(const char *szPath, va_list ap, const char *szModule) {
  va_list apCount;
  va_copy(apCount, ap);
  size_t n = 0;
  while (va_arg(apCount, const char *)) n++;
  va_end(apCount);

  char **rgsz = static_cast<char **>(malloc((n + 2) * sizeof(char *)));
  if (!rgsz) {
    KLIBC_FAIL(ERR_OUT_OF_MEMORY, szModule);
    return nullptr;
  }
  rgsz[0] = const_cast<char *>(szPath);
  for (size_t i = 1; i <= n; i++) rgsz[i] = const_cast<char *>(va_arg(ap, const char *));
  rgsz[n + 1] = nullptr;
  return rgsz;
}

// waitpid(pid, pStatus, 0), repeated while a signal interrupts it.
pid_t WaitForChild(pid_t pid, int *pStatus) {
  pid_t r;
  do {
    r = waitpid(pid, pStatus, 0);
  } while (r < 0 && errno == EINTR);
  return r;
}

// Installs the SIGCHLD disposition with SA_NOCLDWAIT set or cleared.
void SetNoChildWait(bool bOn) {
  struct sigaction sa;
  if (sigaction(SIGCHLD, nullptr, &sa) != 0) return;
  if (bOn) {
    sa.sa_flags |= SA_NOCLDWAIT;
  } else {
    sa.sa_flags &= ~SA_NOCLDWAIT;
  }
  sigaction(SIGCHLD, &sa, nullptr);
}

bool NoChildWaitIsSet() {
  struct sigaction sa;
  return sigaction(SIGCHLD, nullptr, &sa) == 0 && (sa.sa_flags & SA_NOCLDWAIT);
}

// Runs call() up to three times while it fails with EINTR. errno is left as
// it was on entry on every path: callers judge by the result alone.
template <typename T, typename Call>
T RetryInterrupted(const char *szModule, bool bArgsOk, T failed, Call call) {
  int errnoSaved = errno;
  T r = failed;
  if (!bArgsOk) {
    KLIBC_FAIL_AT(ERR_BAD_PARAMETER, szModule, 15);  // the same line in all three modules
  } else {
    for (int i = 0; i < 3; i++) {
      errno = 0;
      r = call();
      if (r != failed || errno != EINTR) break;
    }
  }
  errno = errnoSaved;
  return r;
}

}  // namespace

pid_t KLIBCProcFork(int flags) {
  // Buffered output would otherwise be written by both processes.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    KLIBC_FAIL_AT(ERR_FORK_FAILED, "proc_fork", 29);
    return -1;
  }
  if (pid > 0) return pid;
  ApplyForkFlags(flags);
  return 0;
}

pid_t KLIBCProcForkCloseIO() {
  pid_t pid = fork();
  if (pid < 0) {
    KLOG_ERR_AT("proc_fork_close_io", 16, "fork error, errno=%m");
    return -1;
  }
  if (pid == 0) DevNullOntoStdio(true);
  return pid;
}

int KLIBCProcExecl(const char *szPath, int flags, ...) {
  // Built before the fork: a vector that cannot be allocated starts no child.
  va_list ap;
  va_start(ap, flags);
  char **rgszArgv = BuildArgv(szPath, ap, "proc_execl");
  va_end(ap);
  if (!rgszArgv) return -1;

  // Children reaped automatically could not be waited for.
  bool bNoChildWait = NoChildWaitIsSet();
  if (bNoChildWait) SetNoChildWait(false);

  int result = -1;
  pid_t pid = KLIBCProcFork(flags);
  if (pid == 0) {
    execv(szPath, rgszArgv);
    free(rgszArgv);
    _exit(-1);
  }
  if (pid > 0) {
    int status = 0;
    if (WaitForChild(pid, &status) < 0) {
      result = errno == ECHILD ? 0 : -1;
    } else if (WIFEXITED(status)) {
      result = WEXITSTATUS(status);
    }
  }
  free(rgszArgv);

  if (bNoChildWait) SetNoChildWait(true);
  if (result == -1) KLIBC_FAIL_AT(ERR_SYSTEM_CALL, "proc_execl", 92);
  return result;
}

int KLIBCProcExeclDefault(const char *szPath, const char *a1, const char *a2, const char *a3,
                          const char *a4) {
  return KLIBCProcExecl(szPath, 0xBB, a1, a2, a3, a4, nullptr);
}

FILE *KLIBCProcPopenV(const char *szPath, const char *szMode, char *const rgszArgv[]) {
  if (!szPath || !szMode || !rgszArgv) {
    KLIBC_FAIL_AT(ERR_BAD_PARAMETER, "proc_popen", 84);
    return nullptr;
  }
  // Both ends close-on-exec: only the child's descriptor 1 crosses the exec.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    KLIBC_FAIL_AT(ERR_ACCESS_DENIED, "proc_popen", 122);
    return nullptr;
  }
  const int fdRead = fds[0];
  const int fdWrite = fds[1];

  PROC_STREAM *pRec = static_cast<PROC_STREAM *>(malloc(sizeof(PROC_STREAM)));
  if (!pRec) {
    close(fdRead);
    close(fdWrite);
    KLIBC_FAIL_AT(ERR_OUT_OF_MEMORY, "proc_popen", 136);
    return nullptr;
  }

  // Starting under the lock: the child inherits a registry that no other
  // thread is half-way through changing.
  StreamLockAcquire();
  pid_t pid = -1;
  if (SpawnReader(szPath, rgszArgv, fdWrite, &pid) != 0) pid = fork();
  pRec->pid = pid;
  StreamLockRelease();

  if (pid == 0) {
    if (fdWrite == STDOUT_FILENO) {
      if (fcntl(fdWrite, F_SETFD, 0) < 0) KLOG_ERR_AT("proc_popen", 151, "fcntl failed, %m");
    } else {
      dup2(fdWrite, STDOUT_FILENO);
    }
    DevNullOntoStdio(false);
    // Streams of earlier starts belong to the parent; the child must not
    // keep their pipes open.
    for (PROC_STREAM *p = gpStreamHead; p; p = p->pNext) {
      if (p->fd > STDERR_FILENO) close(p->fd);
    }
    execv(szPath, rgszArgv);
    _exit(127);
  }

  close(fdWrite);
  if (pid < 0) {
    KLIBC_FAIL_AT(ERR_FORK_FAILED, "proc_popen", 209);
    close(fdRead);
    free(pRec);
    return nullptr;
  }
  if (fcntl(fdRead, F_SETFD, 0) < 0) KLOG_ERR_AT("proc_popen", 215, "fcntl failed, %m");

  FILE *fp = fdopen(fdRead, "r");
  if (!fp) {
    KLIBC_FAIL_AT(ERR_OPEN_FAILED, "proc_popen", 220);
    close(fdRead);
    free(pRec);
    return nullptr;
  }
  pRec->pFile = fp;
  pRec->fd = fdRead;
  StreamLockAcquire();
  pRec->pNext = gpStreamHead;
  gpStreamHead = pRec;
  StreamLockRelease();
  return fp;
}

FILE *KLIBCProcPopen(const char *szPath, const char *szMode, ...) {
  if (!szPath || !szMode) {
    KLIBC_FAIL_AT(ERR_BAD_PARAMETER, "proc_popen", 245);
    return nullptr;
  }
  va_list ap;
  va_start(ap, szMode);
  char **rgszArgv = BuildArgv(szPath, ap, "proc_popen");
  va_end(ap);
  if (!rgszArgv) return nullptr;
  FILE *fp = KLIBCProcPopenV(szPath, szMode, rgszArgv);
  free(rgszArgv);
  return fp;
}

int KLIBCProcPclose(FILE *fp) {
  if (!fp) {
    KLIBC_FAIL_AT(ERR_BAD_PARAMETER, "proc_popen", 282);
    return -1;
  }
  pid_t pid = -1;
  StreamLockAcquire();
  for (PROC_STREAM **pp = &gpStreamHead; *pp; pp = &(*pp)->pNext) {
    PROC_STREAM *p = *pp;
    if (p->pFile != fp) continue;
    fclose(fp);
    *pp = p->pNext;
    pid = p->pid;
    free(p);
    break;
  }
  StreamLockRelease();
  if (pid < 0) {
    KLIBC_FAIL_AT(ERR_WAIT_FAILED, "proc_popen", 299);
    return -1;
  }

  int status = 0;
  if (WaitForChild(pid, &status) < 0) {
    if (errno == ECHILD) return 0;
    KLIBC_FAIL_AT(ERR_WAIT_FAILED, "proc_popen", 308);
    return -1;
  }
  return status;
}

char *KLIBCProcFgets(char *szBuf, int cbBuf, FILE *fp) {
  return RetryInterrupted<char *>("proc_fgets", szBuf && cbBuf > 0 && fp, nullptr,
                                  [&] { return fgets(szBuf, cbBuf, fp); });
}

ssize_t KLIBCProcRead(int fd, void *pBuf, size_t cb) {
  return RetryInterrupted<ssize_t>("proc_read", pBuf && cb != 0 && fd >= 0, -1,
                                   [&] { return read(fd, pBuf, cb); });
}

ssize_t KLIBCProcWrite(int fd, const void *pBuf, size_t cb) {
  return RetryInterrupted<ssize_t>("proc_write", pBuf && cb != 0 && fd >= 0, -1,
                                   [&] { return write(fd, pBuf, cb); });
}

int KLIBCProcIsAlive(pid_t pid) {
  if (kill(pid, 0) == 0) return 1;
  // EPERM: it exists but belongs to somebody else.
  return errno == EPERM ? 1 : 0;
}

int KLIBCPidFileRead(const char *szPath) {
  if (!szPath) return -1;
  FILE *fp = fopen(szPath, "r");
  if (!fp) return -1;
  unsigned int uPid = 0;
  int result = fscanf(fp, "%u\n", &uPid) == 1 ? static_cast<int>(uPid) : 0;
  fclose(fp);
  return result;
}
