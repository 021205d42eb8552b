#include "updater/run_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <memory>

#include "lib/log.h"
#include "lib/proc.h"
#include "lib/scoped.h"
#include "lib/trusted_file.h"
#include "runbase/reporting.h"

namespace {

const char kModule[] = "updater";

// The held lock's descriptor, kept until the process ends.
int gfdRunLock = -1;

const char *ModeName(UPDT_RUN_LOCK_MODE mode) {
  switch (mode) {
    case UPDT_RUN_LOCK_UPDATE:
      return "update";
    case UPDT_RUN_LOCK_RECOVERY_CHECK:
      return "recovery patch check";
    case UPDT_RUN_LOCK_DISK_CHECK:
      return "disk version check";
  }
  return "update";
}

// The holder as its lock file names it: "<pid> <mode>".
struct Holder {
  int nPid;
  char szMode[32];
};

Holder ReadHolder(int fd) {
  Holder h = {0, ""};
  char szText[64];
  ssize_t cb = pread(fd, szText, sizeof szText - 1, 0);
  if (cb <= 0) return h;
  szText[cb] = '\0';
  if (sscanf(szText, "%d %31[^\n]", &h.nPid, h.szMode) != 2) return Holder{0, ""};
  return h;
}

// An update holds the lock. A file that still names an update that has
// ended was left by it: the new holder has not written its own line yet.
bool HeldByUpdate(const Holder &h) {
  return strcmp(h.szMode, ModeName(UPDT_RUN_LOCK_UPDATE)) == 0 && h.nPid > 0 &&
         KLIBCProcIsAlive(h.nPid);
}

// Names this process and its mode in the held lock's file.
void WriteHolder(int fd, UPDT_RUN_LOCK_MODE mode) {
  char szText[64];
  const int cch = snprintf(szText, sizeof szText, "%d %s\n", static_cast<int>(getpid()),
                           ModeName(mode));
  if (ftruncate(fd, 0) != 0 || pwrite(fd, szText, static_cast<size_t>(cch), 0) != cch) {
    KLOG_ERR(kModule, "Failed to name the holder in %s [%m]", UPDT_RUN_LOCK_FILE);
  }
}

long long MonotonicSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec);
}

// Why the run ends without the lock, in syslog and the update log; nResult
// is returned.
int EndWithout(int nResult, const char *szWhy) {
  KLOG_ERR(kModule, "%s", szWhy);
  UPDTLogWrite(szWhy);
  return nResult;
}

// A lock file that cannot be had: the failed call and its errno.
int EndFailed(const char *szCall, int nErrno) {
  char szWhy[160];
  snprintf(szWhy, sizeof szWhy, "Failed to %s %s [%s], the run ends without any change", szCall,
           UPDT_RUN_LOCK_FILE, strerror(nErrno));
  return EndWithout(UPDT_RUN_LOCK_FAILED, szWhy);
}

}  // namespace

int UPDTRunLockUpdateHolder() {
  struct stat st;
  if (lstat(UPDT_RUN_LOCK_FILE, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  FILE *fp = fopen("/proc/locks", "re");
  if (!fp) return 0;
  std::unique_ptr<FILE, FileCloser> closer(fp);
  // "1: FLOCK  ADVISORY  WRITE 1234 08:02:5678 0 EOF": an exclusive flock
  // on the file's device and inode.
  bool blHeld = false;
  char szLine[256];
  while (!blHeld && fgets(szLine, sizeof szLine, fp)) {
    char szKind[16], szAccess[16];
    int nPid;
    unsigned nMajor, nMinor;
    unsigned long long ullInode;
    if (sscanf(szLine, "%*[^:]: %15s %*s %15s %d %x:%x:%llu", szKind, szAccess, &nPid, &nMajor,
               &nMinor, &ullInode) != 6) {
      continue;
    }
    blHeld = strcmp(szKind, "FLOCK") == 0 && strcmp(szAccess, "WRITE") == 0 &&
             ullInode == st.st_ino && nMajor == major(st.st_dev) && nMinor == minor(st.st_dev);
  }
  if (!blHeld) return 0;
  UniqueFd fd(open(UPDT_RUN_LOCK_FILE, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.Valid()) return 0;
  const Holder holder = ReadHolder(fd.Get());
  return HeldByUpdate(holder) ? holder.nPid : 0;
}

int UPDTRunLockTake(UPDT_RUN_LOCK_MODE mode, unsigned nWaitSeconds) {
  if (gfdRunLock >= 0) return 0;
  int fd = KLIBCTrustedOpenPrivate(UPDT_RUN_LOCK_FILE, O_RDWR | O_CREAT);
  if (fd < 0) return EndFailed("open", errno);
  // Counted on the clock, not in pauses: a pause cut short by a signal
  // does not shorten the wait.
  const long long llDeadline = MonotonicSeconds() + nWaitSeconds;
  for (bool blFirst = true;; blFirst = false) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      const int nErrno = errno;
      close(fd);
      return EndFailed("lock", nErrno);
    }
    const Holder holder = ReadHolder(fd);
    char szWhy[160];
    if (mode == UPDT_RUN_LOCK_UPDATE && HeldByUpdate(holder)) {
      close(fd);
      snprintf(szWhy, sizeof szWhy,
               "Another update is running (process %d), this run ends without any change",
               holder.nPid);
      return EndWithout(UPDT_RUN_LOCK_BUSY, szWhy);
    }
    if (blFirst) {
      KLOG_ERR(kModule, "Another updater holds %s, waiting for it to end", UPDT_RUN_LOCK_FILE);
    }
    if (MonotonicSeconds() >= llDeadline) {
      close(fd);
      snprintf(szWhy, sizeof szWhy,
               "Another updater (%s, process %d) still holds %s after %u seconds, this run ends "
               "without any change",
               holder.szMode[0] ? holder.szMode : "unknown", holder.nPid, UPDT_RUN_LOCK_FILE,
               nWaitSeconds);
      return EndWithout(UPDT_RUN_LOCK_BUSY, szWhy);
    }
    sleep(1);
  }
  WriteHolder(fd, mode);
  gfdRunLock = fd;
  return 0;
}
