#include "lib/trusted_file.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/error_status.h"
#include "lib/log.h"

namespace {

const char kMod[] = "trusted_file";

constexpr mode_t kFileMode = 0644;
constexpr mode_t kPrivateMode = 0600;
constexpr mode_t kDirMode = 0755;

// What the tool itself would have made: the right type, our own, and
// writable by nobody else. A file has exactly one link: the tool creates
// its files with O_EXCL, so a second name is a hard link planted to another
// file (whose content a write would destroy, or a read would disclose). A
// private file is not even readable by anyone else.
bool IsOwn(const struct stat &st, bool blDir, bool blPrivate = false) {
  if (blDir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
  if (!blDir && st.st_nlink != 1) return false;
  if (st.st_uid != geteuid()) return false;
  if (blPrivate) return (st.st_mode & 077) == 0;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Removes what is at szPath without following a link. 0 when the name is
// free afterwards. A directory goes only when it is empty.
int RemoveName(const char *szPath) {
  if (unlink(szPath) == 0 || errno == ENOENT) return 0;
  if (errno == EISDIR && (rmdir(szPath) == 0 || errno == ENOENT)) return 0;
  return -1;
}

int SetBlocking(int fd) {
  int nFl = fcntl(fd, F_GETFL);
  if (nFl < 0) return -1;
  return fcntl(fd, F_SETFL, nFl & ~O_NONBLOCK);
}

// Creates the file afresh. O_EXCL: a name planted again between the removal
// and here fails the open instead of being used.
int CreateFresh(const char *szPath, int nBase, mode_t mode = kFileMode) {
  int fd = open(szPath, nBase | O_CREAT | O_EXCL, mode);
  if (fd < 0) {
    int nErrno = errno;
    KLOG_ERR(kMod, "Failed to create %s, errno=%d", szPath, nErrno);
    KLIBC_FAIL(nErrno == EEXIST ? ERR_PATH_EXISTS : ERR_OPEN_FAILED, kMod);
    errno = nErrno;
    return -1;
  }
  // The umask may have taken bits away; the mode is part of what we trust.
  if (fchmod(fd, mode) != 0 || SetBlocking(fd) != 0) {
    int nErrno = errno;
    close(fd);
    KLIBC_FAIL(ERR_SYSTEM_CALL, kMod);
    errno = nErrno;
    return -1;
  }
  return fd;
}

// Counts the forks from this process down: a child made by fork sees another
// count than the one its parent kept with a descriptor. Cheaper than asking
// the kernel for the process id at every use.
unsigned guForks = 0;
void CountFork() { ++guForks; }
struct ForkCounter {
  ForkCounter() { pthread_atfork(nullptr, nullptr, CountFork); }
} gForkCounter;

// KLIBCTrustedOpen, for a private file when blPrivate.
int OpenTrusted(const char *szPath, int nFlags, bool blPrivate) {
  const mode_t mode = blPrivate ? kPrivateMode : kFileMode;
  if (!szPath || !*szPath) {
    KLIBC_FAIL(ERR_BAD_PARAMETER, kMod);
    errno = EINVAL;
    return -1;
  }
  const bool blCreate = (nFlags & O_CREAT) != 0;
  const bool blTrunc = (nFlags & O_TRUNC) != 0;
  // O_NONBLOCK: a FIFO must not block the open; it is refused after fstat.
  const int nBase = (nFlags & (O_ACCMODE | O_APPEND)) | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;

  int fd = open(szPath, nBase | O_NONBLOCK);
  if (fd >= 0) {
    struct stat st;
    if (fstat(fd, &st) == 0 && IsOwn(st, false, blPrivate)) {
      if (SetBlocking(fd) != 0 || (blTrunc && ftruncate(fd, 0) != 0)) {
        int nErrno = errno;
        close(fd);
        KLIBC_FAIL(ERR_SYSTEM_CALL, kMod);
        errno = nErrno;
        return -1;
      }
      return fd;
    }
    close(fd);
  } else {
    int nErrno = errno;
    struct stat st;
    if (lstat(szPath, &st) != 0) {
      if (errno != ENOENT) {
        KLIBC_FAIL(ERR_STAT_FAILED, kMod);
        return -1;
      }
      if (!blCreate) {
        KLIBC_FAIL(ERR_FILE_MISSING, kMod);
        errno = ENOENT;
        return -1;
      }
      return CreateFresh(szPath, nBase, mode);
    }
    // Our own file that could not be opened: a real failure, keep the file.
    if (IsOwn(st, false, blPrivate)) {
      KLIBC_FAIL(ERR_OPEN_FAILED, kMod);
      errno = nErrno;
      return -1;
    }
  }

  // A link, FIFO, device, directory or another user's file.
  KLOG_ERR(kMod, "%s is not a file of this tool, it is replaced", szPath);
  if (RemoveName(szPath) != 0) {
    int nErrno = errno;
    KLOG_ERR(kMod, "Failed to remove %s, errno=%d", szPath, nErrno);
    KLIBC_FAIL(ERR_PATH_EXISTS, kMod);
    errno = nErrno;
    return -1;
  }
  if (!blCreate) {
    KLIBC_FAIL(ERR_FILE_MISSING, kMod);
    errno = ENOENT;
    return -1;
  }
  return CreateFresh(szPath, nBase, mode);
}

}  // namespace

int KLIBCTrustedOpen(const char *szPath, int nFlags) { return OpenTrusted(szPath, nFlags, false); }

int KLIBCTrustedOpenPrivate(const char *szPath, int nFlags) {
  return OpenTrusted(szPath, nFlags, true);
}

int KLIBCTrustedKeptOpen(const char *szPath, int nFlags, KLIBC_TRUSTED_KEPT *pKept) {
  if (!pKept) {
    KLIBC_FAIL(ERR_BAD_PARAMETER, kMod);
    errno = EINVAL;
    return -1;
  }
  if (pKept->fd >= 0) {
    struct stat stName, stKept;
    if (pKept->uForks == guForks && szPath && lstat(szPath, &stName) == 0 &&
        IsOwn(stName, false) && fstat(pKept->fd, &stKept) == 0 &&
        stName.st_dev == stKept.st_dev && stName.st_ino == stKept.st_ino) {
      return pKept->fd;
    }
    close(pKept->fd);
    pKept->fd = -1;
  }
  int fd = KLIBCTrustedOpen(szPath, nFlags);
  if (fd < 0) return -1;
  // Started with a standard stream closed, the process would get the file as
  // that stream, and anything printed there would land in the file for good.
  if (fd <= STDERR_FILENO) {
    int fdHigh = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    int nErrno = errno;
    close(fd);
    if (fdHigh < 0) {
      KLIBC_FAIL(ERR_SYSTEM_CALL, kMod);
      errno = nErrno;
      return -1;
    }
    fd = fdHigh;
  }
  *pKept = {fd, guForks};
  return fd;
}

FILE *KLIBCTrustedFopen(const char *szPath, const char *szMode) {
  if (!szMode || !*szMode) {
    KLIBC_FAIL(ERR_BAD_PARAMETER, kMod);
    errno = EINVAL;
    return nullptr;
  }
  const bool blPlus = strchr(szMode, '+') != nullptr;
  int nFlags;
  switch (szMode[0]) {
    case 'r':
      nFlags = blPlus ? O_RDWR : O_RDONLY;
      break;
    case 'w':
      nFlags = (blPlus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
      break;
    case 'a':
      nFlags = (blPlus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
      break;
    default:
      KLIBC_FAIL(ERR_BAD_PARAMETER, kMod);
      errno = EINVAL;
      return nullptr;
  }
  int fd = KLIBCTrustedOpen(szPath, nFlags);
  if (fd < 0) return nullptr;
  FILE *fp = fdopen(fd, szMode);
  if (!fp) {
    int nErrno = errno;
    close(fd);
    KLIBC_FAIL(ERR_OUT_OF_MEMORY, kMod);
    errno = nErrno;
  }
  return fp;
}

int KLIBCTrustedFileWrite(const char *szPath, const char *szText) {
  if (!szText) {
    KLIBC_FAIL(ERR_BAD_PARAMETER, kMod);
    return -1;
  }
  int fd = KLIBCTrustedOpen(szPath, O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) return -1;
  size_t cbLeft = strlen(szText);
  const char *p = szText;
  while (cbLeft > 0) {
    ssize_t n = write(fd, p, cbLeft);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    cbLeft -= static_cast<size_t>(n);
  }
  int nErrno = errno;
  if (close(fd) != 0 && cbLeft == 0) {
    nErrno = errno;
    cbLeft = 1;
  }
  if (cbLeft > 0) {
    KLIBC_FAIL(ERR_WRITE_FAILED, kMod);
    errno = nErrno;
    return -1;
  }
  return 0;
}

int KLIBCTrustedFileExists(const char *szPath) { return KLIBCTrustedFileStat(szPath, nullptr); }

int KLIBCTrustedFileStat(const char *szPath, struct stat *pSt) {
  struct stat st;
  if (!szPath || lstat(szPath, &st) != 0) return 0;
  if (pSt) *pSt = st;
  return IsOwn(st, false) ? 1 : 0;
}

int KLIBCTrustedDirExists(const char *szPath) {
  struct stat st;
  if (!szPath || lstat(szPath, &st) != 0) return 0;
  return IsOwn(st, true) ? 1 : 0;
}

int KLIBCTrustedDirMake(const char *szPath) {
  if (!szPath || !*szPath) {
    KLIBC_FAIL(ERR_BAD_PARAMETER, kMod);
    errno = EINVAL;
    return -1;
  }
  struct stat st;
  if (lstat(szPath, &st) == 0) {
    if (IsOwn(st, true)) return 0;
    KLOG_ERR(kMod, "%s is not a directory of this tool, it is replaced", szPath);
    if (RemoveName(szPath) != 0) {
      int nErrno = errno;
      KLOG_ERR(kMod, "Failed to remove %s, errno=%d", szPath, nErrno);
      KLIBC_FAIL(ERR_PATH_EXISTS, kMod);
      errno = nErrno;
      return -1;
    }
  } else if (errno != ENOENT) {
    KLIBC_FAIL(ERR_STAT_FAILED, kMod);
    return -1;
  }
  if (mkdir(szPath, kDirMode) != 0) {
    int nErrno = errno;
    KLOG_ERR(kMod, "Failed to create %s, errno=%d", szPath, nErrno);
    KLIBC_FAIL(nErrno == EEXIST ? ERR_PATH_EXISTS : ERR_MKDIR_FAILED, kMod);
    errno = nErrno;
    return -1;
  }
  // mkdir follows no link and fails on any name planted since the removal;
  // what it made is ours, only the umask may have narrowed the mode.
  if (chmod(szPath, kDirMode) != 0 || lstat(szPath, &st) != 0 || !IsOwn(st, true)) {
    KLIBC_FAIL(ERR_MKDIR_FAILED, kMod);
    return -1;
  }
  return 0;
}
