/*
 * Keeps the run record and the patch identity it stores. A record is a header (magic, version,
 * payload length, payload CRC) plus the payload, written into a sibling ".new" file, flushed,
 * renamed over the record, and then the parent directory is flushed. Reading checks each header
 * field before the payload is trusted, and removal also clears a leftover ".new". The identity
 * pairs two VERSION keys with the size and CRC of each plan image present; UPDTFileCrc32 shares
 * one static read buffer across calls.
 */
#include "runbase/run_record.h"

#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "lib/crc32.h"
#include "lib/keyvalue.h"
#include "lib/log.h"
#include "lib/scoped.h"
#include "lib/trusted_file.h"

namespace {

const char kModule[] = "run_record";

// The file: a header, then the payload.
constexpr uint32_t kMagic = 0x4B525552;  // "RURK"
constexpr uint32_t kVersion = 1;
// Written raw before the payload; UPDTRecordRead rejects the file unless magic and version match,
// the length fits its buffer and the CRC agrees.
struct Header {
  uint32_t ulMagic;
  uint32_t ulVersion;
  uint32_t ulLength;  // payload bytes
  uint32_t ulCrc;     // of the payload
};

constexpr size_t kPathMax = 512;

// Flushes the directory that holds szPath, so that a name made or removed
// there reaches the disk.
bool SyncDirOf(const char *szPath) {
  char szCopy[kPathMax];
  snprintf(szCopy, sizeof szCopy, "%s", szPath);
  UniqueFd fd(open(dirname(szCopy), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid() || fsync(fd.Get()) != 0) {
    KLOG_ERR(kModule, "fail to flush the directory of [%s]: (%d) %s", szPath, errno,
             strerror(errno));
    return false;
  }
  return true;
}

// Writes all cb bytes, going on after a short write: the write after it
// tells why the rest does not fit (ENOSPC), where a short write leaves
// errno as it was.
bool WriteWhole(int fd, const void *pData, size_t cb) {
  const char *p = static_cast<const char *>(pData);
  while (cb > 0) {
    ssize_t n = write(fd, p, cb);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes sets ENOSPC so the caller's log still names a cause.
      if (n == 0) errno = ENOSPC;
      return false;
    }
    p += n;
    cb -= static_cast<size_t>(n);
  }
  return true;
}

// Example: "/b/record" gives "/b/record.new"; false when the name would be cut at kPathMax.
bool NewPath(char (&szNew)[kPathMax], const char *szPath) {
  int n = snprintf(szNew, sizeof szNew, "%s.new", szPath);
  return n > 0 && static_cast<size_t>(n) < sizeof szNew;
}

}  // namespace

int UPDTFileCrc32(const char *szPath, uint32_t *pulSize, uint32_t *pulCrc) {
  // O_NONBLOCK keeps a FIFO at the name from blocking the open; the type check then refuses it.
  UniqueFd fd(open(szPath, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.Valid() && errno == ENOENT) return 0;
  struct stat st;
  // A flash partition's device is read as a file is.
  if (!fd.Valid() || fstat(fd.Get(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISCHR(st.st_mode)) ||
      static_cast<uint64_t>(st.st_size) > UINT32_MAX) {
    KLOG_ERR(kModule, "fail to read [%s]: (%d) %s", szPath, errno, strerror(errno));
    return -1;
  }
  static char rgBuf[65536];
  uint32_t ulCrc = 0;
  uint64_t ullSize = 0;
  for (;;) {
    ssize_t cb = read(fd.Get(), rgBuf, sizeof rgBuf);
    if (cb < 0) {
      if (errno == EINTR) continue;
      KLOG_ERR(kModule, "fail to read [%s]: (%d) %s", szPath, errno, strerror(errno));
      return -1;
    }
    if (cb == 0) break;
    ulCrc = KLIBCCrc32(ulCrc, rgBuf, static_cast<size_t>(cb));
    ullSize += static_cast<uint64_t>(cb);
  }
  // A character device's st_size need not bound what it yields, so the total is checked again.
  if (ullSize > UINT32_MAX) return -1;
  *pulSize = static_cast<uint32_t>(ullSize);
  *pulCrc = ulCrc;
  return 1;
}

int UPDTSetAside(const char *szDir, char *szOut, size_t cbOut) {
  time_t now = time(nullptr);
  struct tm tmNow;
  char szStamp[32];
  if (!szDir || !szOut || !localtime_r(&now, &tmNow) ||
      strftime(szStamp, sizeof szStamp, "%Y%m%d-%H%M%S", &tmNow) == 0) {
    return -1;
  }
  // Tries the plain dated name, then the suffixes -1 to -99: 100 names in all.
  for (int n = 0; n < 100; ++n) {
    int cch = n == 0 ? snprintf(szOut, cbOut, "%s-%s", szDir, szStamp)
                     : snprintf(szOut, cbOut, "%s-%s-%d", szDir, szStamp, n);
    if (cch < 0 || static_cast<size_t>(cch) >= cbOut) return -1;
    struct stat st;
    // Any existing entry, even a dangling link, or an lstat error other than ENOENT, counts as
    // taken.
    if (lstat(szOut, &st) == 0 || errno != ENOENT) continue;
    if (rename(szDir, szOut) != 0) {
      KLOG_ERR(kModule, "fail to set [%s] aside as [%s]: (%d) %s", szDir, szOut, errno,
               strerror(errno));
      return -1;
    }
    return SyncDirOf(szOut) ? 0 : -1;
  }
  KLOG_ERR(kModule, "fail to set [%s] aside: every dated name is taken", szDir);
  return -1;
}

int UPDTPatchIdentity(const PATCH_INFO *pPlan, int nPlan, UPDT_PATCH_ID *pId) {
  // Zeroes unused slots and string tails, so a record holding this identity carries no stale
  // bytes.
  memset(pId, 0, sizeof *pId);
  // A key that cannot be read counts as empty: the images still tell
  // patches apart.
  if (KLIBCFileGetKeyValue("VERSION", "unique", pId->szUnique, sizeof pId->szUnique, 0) < 1) {
    pId->szUnique[0] = '\0';
  }
  if (KLIBCFileGetKeyValue("VERSION", "buildnumber", pId->szBuild, sizeof pId->szBuild, 0) < 1) {
    pId->szBuild[0] = '\0';
  }
  for (int k = 0; k < nPlan; ++k) {
    const char *szFile = pPlan[k].file;
    // Only images that are present count, in plan order, so nImages may be below nPlan.
    if (!szFile || access(szFile, F_OK) != 0) continue;
    // A ninth present image, or a name of 32 characters or more, fails the identity instead of
    // being cut.
    if (pId->nImages == UPDT_ID_MAX_IMAGES || strlen(szFile) >= UPDT_ID_FILE_SIZE) return -1;
    UPDT_IMAGE_ID *pImage = &pId->rgImages[pId->nImages];
    snprintf(pImage->szFile, sizeof pImage->szFile, "%s", szFile);
    if (UPDTFileCrc32(szFile, &pImage->ulSize, &pImage->ulCrc) != 1) return -1;
    ++pId->nImages;
  }
  return 0;
}

int UPDTSamePatch(const UPDT_PATCH_ID *pA, const UPDT_PATCH_ID *pB) {
  if (strncmp(pA->szUnique, pB->szUnique, sizeof pA->szUnique) != 0 ||
      strncmp(pA->szBuild, pB->szBuild, sizeof pA->szBuild) != 0 || pA->nImages != pB->nImages) {
    return 0;
  }
  // Images compare by position, so the same images in another order count as another patch; the
  // bound keeps a bad nImages inside the array.
  for (int i = 0; i < pA->nImages && i < UPDT_ID_MAX_IMAGES; ++i) {
    const UPDT_IMAGE_ID &a = pA->rgImages[i];
    const UPDT_IMAGE_ID &b = pB->rgImages[i];
    if (strncmp(a.szFile, b.szFile, sizeof a.szFile) != 0 || a.ulSize != b.ulSize ||
        a.ulCrc != b.ulCrc) {
      return 0;
    }
  }
  return 1;
}

int UPDTRecordWrite(const char *szPath, const void *pData, size_t cb) {
  char szNew[kPathMax];
  if (!szPath || !NewPath(szNew, szPath) || cb > UINT32_MAX) return -1;
  Header h = {kMagic, kVersion, static_cast<uint32_t>(cb), KLIBCCrc32(0, pData, cb)};
  // The stale file goes first so the O_EXCL open can create it; O_EXCL and O_NOFOLLOW also refuse
  // anything put there meanwhile.
  if (unlink(szNew) != 0 && errno != ENOENT) {
    KLOG_ERR(kModule, "fail to remove [%s]: (%d) %s", szNew, errno, strerror(errno));
    return -1;
  }
  UniqueFd fd(open(szNew, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  bool blOk = fd.Valid() && fchmod(fd.Get(), 0600) == 0 &&
              WriteWhole(fd.Get(), &h, sizeof h) && WriteWhole(fd.Get(), pData, cb) &&
              fsync(fd.Get()) == 0;
  // Release hands the descriptor over so close runs once and its error, which can report a failed
  // write, is checked.
  if (blOk) blOk = close(fd.Release()) == 0;
  if (!blOk || rename(szNew, szPath) != 0) {
    KLOG_ERR(kModule, "fail to write the record [%s]: (%d) %s", szPath, errno, strerror(errno));
    unlink(szNew);
    return -1;
  }
  return SyncDirOf(szPath) ? 0 : -1;
}

int UPDTRecordRead(const char *szPath, void *pData, size_t cbMax, size_t *pcb) {
  struct stat st;
  if (!szPath || !pData || !pcb) return -1;
  *pcb = 0;
  // No entry, or a path component that is not a directory, means there is no record.
  if (lstat(szPath, &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return 0;
    KLOG_ERR(kModule, "fail to examine the record [%s]: (%d) %s", szPath, errno, strerror(errno));
    return -1;
  }
  char szDir[kPathMax];
  snprintf(szDir, sizeof szDir, "%s", szPath);
  if (!KLIBCTrustedFileExists(szPath) || !KLIBCTrustedDirExists(dirname(szDir))) {
    KLOG_ERR(kModule, "[%s] is not a record of this tool, ignored", szPath);
    return -1;
  }
  UniqueFd fd(open(szPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  Header h;
  // Example: cbMax 100 and a header length of 120 fail before pData is read; a short read also
  // counts as damage.
  if (!fd.Valid() || read(fd.Get(), &h, sizeof h) != static_cast<ssize_t>(sizeof h) ||
      h.ulMagic != kMagic || h.ulVersion != kVersion || h.ulLength > cbMax ||
      read(fd.Get(), pData, h.ulLength) != static_cast<ssize_t>(h.ulLength) ||
      KLIBCCrc32(0, pData, h.ulLength) != h.ulCrc) {
    KLOG_ERR(kModule, "the record [%s] is damaged, ignored", szPath);
    return -1;
  }
  *pcb = h.ulLength;
  return 1;
}

int UPDTRecordRemove(const char *szPath) {
  char szNew[kPathMax];
  if (!szPath || !NewPath(szNew, szPath)) return -1;
  unlink(szNew);
  if (unlink(szPath) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return 0;
    KLOG_ERR(kModule, "fail to remove the record [%s]: (%d) %s", szPath, errno, strerror(errno));
    return -1;
  }
  return SyncDirOf(szPath) ? 0 : -1;
}
