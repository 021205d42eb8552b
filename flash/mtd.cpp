/*
 * Wraps the MTD ioctl interface of a flash device node. Most public routines open the node named
 * by path, or take a descriptor the caller opened with KIVOMTDOpen, and make a geometry query plus
 * at most one erase, lock or kernel-extension request, returning 0 or -1. Requests that change the
 * device open it read-write and read its geometry first: whole-device erases and locks take their
 * length from info.size, and range erases are checked against it. The FIS directory reader instead
 * reads 256-byte entries in sequence until the end mark. No state is kept between calls.
 */
#include "flash/mtd.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/ioctl.h>
#include <syslog.h>

#include "lib/log.h"
#include "lib/proc.h"
#include "lib/scoped.h"

namespace {

// Opens szDevice for a request that changes it; logs with the caller's name.
bool OpenReadWrite(const char *szFunc, const char *szDevice, UniqueFd *pFd) {
  pFd->Reset(open(szDevice, O_RDWR));
  if (!pFd->Valid()) {
    // On failure *pFd stays invalid, which KIVOMTDModifyPartitionSize and KIVOMTDModifyFISEntry
    // test to tell an open failure, already logged here, from a failed request.
    KLIBCSyslog(LOG_ERR, "%s(%d): fail to open mtd device %s, errno = %d", szFunc, __LINE__, szDevice,
           errno);
    return false;
  }
  return true;
}

// Opens szDevice for a query; logs with the caller's name.
bool OpenReadOnly(const char *szFunc, const char *szDevice, UniqueFd *pFd) {
  pFd->Reset(open(szDevice, O_RDONLY));
  if (!pFd->Valid()) {
    KLIBCSyslog(LOG_ERR, "%s(%d): fail to open mtd device, errno = %d", szFunc, __LINE__, errno);
    return false;
  }
  return true;
}

// Asks the device open on fd for its geometry before a request that changes it.
bool InfoForChange(const char *szFunc, int fd, const char *szDevice, struct mtd_info_user *pInfo) {
  // Zeroed first so that a failed request leaves no stale geometry from an earlier call in *pInfo.
  memset(pInfo, 0, sizeof *pInfo);
  if (ioctl(fd, KIVO_MEMGETINFO, pInfo) != 0) {
    KLIBCSyslog(LOG_ERR, "%s(%d): Could not get MTD device info for %s, errno = %d", szFunc, __LINE__,
           szDevice, errno);
    return false;
  }
  return true;
}

// Opens szDevice read-write and asks for its geometry: the common start of
// the whole-device and range requests.
bool OpenForChange(const char *szFunc, const char *szDevice, UniqueFd *pFd,
                   struct mtd_info_user *pInfo) {
  return OpenReadWrite(szFunc, szDevice, pFd) && InfoForChange(szFunc, pFd->Get(), szDevice, pInfo);
}

// The range must lie inside the device; a 64-bit sum, so that a start near
// 4 GiB does not wrap into it.
bool RangeInside(const struct mtd_info_user &info, uint32_t ulStart, uint32_t ulLength) {
  // Example: size 0x01000000, start 0x00F00000, length 0x00200000 passes the first two tests, but
  // the sum 0x01100000 exceeds the size, so it is rejected.
  return ulStart < info.size && ulLength <= info.size &&
         static_cast<uint64_t>(ulStart) + ulLength <= info.size;
}

int Lock(int fd, const char *szDevice, int nLock, const struct mtd_info_user &info) {
  // The range always runs from offset 0 over info.size bytes, so the whole device is locked or
  // unlocked. Only nLock == 1 selects the lock request.
  struct erase_info_user range = {0, info.size};
  if (ioctl(fd, nLock == 1 ? KIVO_MEMLOCK : KIVO_MEMUNLOCK, &range) != 0) {
    KLIBCSyslog(LOG_ERR, "Could not lock/unlock MTD device: %s, errno = %d\n", szDevice, errno);
    return -1;
  }
  return 0;
}

int Erase(int fd, const char *szDevice, uint32_t ulStart, uint32_t ulLength) {
  // The range goes to the kernel unchecked. The callers either check it with RangeInside or take
  // the whole device.
  struct erase_info_user erase = {ulStart, ulLength};
  if (ioctl(fd, KIVO_MEMERASE, &erase) != 0) {
    KLIBCSyslog(LOG_ERR, "Could not erase MTD device: %s, errno = %d\n", szDevice, errno);
    return -1;
  }
  return 0;
}

// Opens szDevice read-write and makes one request that writes pArg.
int WriteRequest(const char *szFunc, const char *szDevice, unsigned long ulRequest,
                 const void *pArg, UniqueFd *pFd) {
  // If the open fails, no request is made. Otherwise the descriptor stays in *pFd, so the caller
  // can tell which step failed, and errno still holds the request's error for its log line.
  if (!OpenReadWrite(szFunc, szDevice, pFd)) return -1;
  return ioctl(pFd->Get(), ulRequest, pArg) == 0 ? 0 : -1;
}

}  // namespace

void KIVOFisEntryName(const FIS_ENTRY *pEntry, char szName[FIS_NAME_SIZE + 1]) {
  // Exactly 16 bytes are copied whatever they hold, then byte 16 is set to NUL. A name stored as
  // "abc" followed by NULs still reads "abc".
  memcpy(szName, pEntry->szName, FIS_NAME_SIZE);
  szName[FIS_NAME_SIZE] = '\0';
}

int KIVOMTDGetDeviceInfo(const char *szDevice, struct mtd_info_user *pInfo, size_t cbInfo) {
  // cbInfo may exceed the record. All cbInfo bytes are zeroed, but the request fills only the
  // 32-byte record.
  if (!szDevice || !pInfo || cbInfo < sizeof *pInfo) {
    KLOG_FN("parameter error");
    return -1;
  }
  UniqueFd fd;
  if (!OpenReadOnly(__func__, szDevice, &fd)) return -1;
  memset(pInfo, 0, cbInfo);
  if (ioctl(fd.Get(), KIVO_MEMGETINFO, pInfo) != 0) {
    KLOG_FN("fail to get mtd size, errno = %d", errno);
    return -1;
  }
  return 0;
}

int KIVOMTDErasePartition(const char *szDevice) {
  if (!szDevice) {
    KLOG_FN("parameter error");
    return -1;
  }
  UniqueFd fd;
  struct mtd_info_user info;
  if (!OpenForChange(__func__, szDevice, &fd, &info)) return -1;
  // The length comes from the device's own geometry, not from the caller.
  return Erase(fd.Get(), szDevice, 0, info.size);
}

int KIVOMTDErasePartitionRange(const char *szDevice, uint32_t ulStart, uint32_t ulLength) {
  // A zero length is rejected before the open. The range itself can only be checked after the
  // geometry request.
  if (!szDevice || ulLength == 0) {
    KLOG_FN("parameter error");
    return -1;
  }
  UniqueFd fd;
  struct mtd_info_user info;
  if (!OpenForChange(__func__, szDevice, &fd, &info)) return -1;
  if (!RangeInside(info, ulStart, ulLength)) {
    KLOG_FN("parameter error");
    return -1;
  }
  return Erase(fd.Get(), szDevice, ulStart, ulLength);
}

int KIVOMTDErasePartitionRangeFd(int fd, const char *szDevice, const struct mtd_info_user *pInfo,
                                 uint32_t ulStart, uint32_t ulLength) {
  // The range is checked against the caller's pInfo; no geometry request is made on fd here.
  if (fd < 0 || !szDevice || !pInfo || ulLength == 0 || !RangeInside(*pInfo, ulStart, ulLength)) {
    KLOG_FN("parameter error");
    return -1;
  }
  return Erase(fd, szDevice, ulStart, ulLength);
}

int KIVOMTDILock(const char *szDevice, int nLock) {
  if (!szDevice) {
    KLOG_FN("parameter error");
    return -1;
  }
  UniqueFd fd;
  struct mtd_info_user info;
  if (!OpenForChange(__func__, szDevice, &fd, &info)) return -1;
  return Lock(fd.Get(), szDevice, nLock, info);
}

int KIVOMTDUnlock(const char *szDevice) { return KIVOMTDILock(szDevice, 0); }

int KIVOMTDILockFd(int fd, const char *szDevice, int nLock) {
  if (fd < 0 || !szDevice) {
    KLOG_FN("parameter error");
    return -1;
  }
  struct mtd_info_user info;
  // The by-name function's name is passed so that the log lines read as those of KIVOMTDILock.
  if (!InfoForChange("KIVOMTDILock", fd, szDevice, &info)) return -1;
  return Lock(fd, szDevice, nLock, info);
}

int KIVOMTDOpen(const char *szDevice) {
  if (!szDevice) {
    KLOG_FN("parameter error");
    return -1;
  }
  UniqueFd fd;
  if (!OpenReadWrite(__func__, szDevice, &fd)) return -1;
  // Release hands the open descriptor to the caller, which must close it; the local UniqueFd then
  // no longer holds it.
  return fd.Release();
}

int KIVOMTDGetDeviceInfoFd(int fd, struct mtd_info_user *pInfo) {
  if (fd < 0 || !pInfo) {
    KLOG_FN("parameter error");
    return -1;
  }
  memset(pInfo, 0, sizeof *pInfo);
  if (ioctl(fd, KIVO_MEMGETINFO, pInfo) != 0) {
    KLOG_FN_AS("KIVOMTDGetDeviceInfo", "fail to get mtd size, errno = %d", errno);
    return -1;
  }
  return 0;
}

int KIVOMTDModifyPartitionSize(const char *szDevice, uint32_t ulOffset, uint32_t ulSize) {
  if (!szDevice) {
    KLOG_FN("parameter error");
    return -1;
  }
  MTD_PART_RANGE range = {ulOffset, ulSize};
  UniqueFd fd;
  if (WriteRequest(__func__, szDevice, KIVO_MTD_MODIFY_PART_RANGE, &range, &fd) != 0) {
    // A valid fd means the open succeeded and the request failed. An open failure was already
    // logged by OpenReadWrite.
    if (fd.Valid()) {
      KLIBCSyslog(LOG_ERR, "Failed to set the mtd info of %s by ioctl, errno = %d\n", szDevice, errno);
    }
    return -1;
  }
  return 0;
}

int KIVOMTDModifyFISEntry(const char *szDevice, const FIS_ENTRY_UPDATE *pEntry) {
  if (!szDevice || !pEntry) {
    KLOG_FN("parameter error");
    return -1;
  }
  UniqueFd fd;
  if (WriteRequest(__func__, szDevice, KIVO_MTD_MODIFY_FIS_ENTRY, pEntry, &fd) != 0) {
    if (fd.Valid()) {
      KLIBCSyslog(LOG_ERR, "%s: Failed to set the mtd info of %s by ioctl, errno = %d\n", __func__,
             szDevice, errno);
    }
    return -1;
  }
  return 0;
}

int KIVOMTDGetPartitionInfo(const char *szDevice, FIS_ENTRY *pBuf, int cbBuf, int *pcbNeeded) {
  // Only two pairings are accepted: a null pBuf with cbBuf 0, or a non-null pBuf with cbBuf > 0.
  if (!szDevice || !pcbNeeded || (pBuf && cbBuf <= 0) || (!pBuf && cbBuf != 0)) {
    KLOG_FN("parameter error");
    return -1;
  }
  UniqueFd fd;
  if (!OpenReadOnly(__func__, szDevice, &fd)) return -1;
  int nEntries = 0;
  for (;;) {
    FIS_ENTRY entry;
    memset(&entry, 0, sizeof entry);
    errno = 0;
    ssize_t cbRead = KLIBCProcRead(fd.Get(), &entry, sizeof entry);
    // A short read fails the whole call, including end of file before the end mark.
    if (cbRead != static_cast<ssize_t>(sizeof entry)) {
      KLOG_FN("failed to read from %s(errno = %d)", szDevice, errno);
      return -1;
    }
    // The end-mark entry itself is neither counted nor copied.
    if (static_cast<uint8_t>(entry.szName[0]) == FIS_END_MARK) break;
    // A directory without its end mark (a device read far past it) must not
    // overflow the byte count.
    if (nEntries == INT_MAX / static_cast<int>(sizeof entry)) {
      KLOG_FN("no end of the directory in %s", szDevice);
      return -1;
    }
    ++nEntries;
    if (pBuf) {
      // Example: cbBuf 600 holds two entries (512 bytes). The third needs 768 bytes and fails the
      // call, after two entries were already copied into pBuf.
      if (static_cast<uint64_t>(nEntries) * sizeof entry > static_cast<uint64_t>(cbBuf)) {
        KLOG_FN("not enough memory");
        return -1;
      }
      memcpy(&pBuf[nEntries - 1], &entry, sizeof entry);
    }
  }
  *pcbNeeded = nEntries * static_cast<int>(sizeof(FIS_ENTRY));
  // Count-only and fill modes return the same count. For example, 5 entries give *pcbNeeded =
  // 1280.
  return nEntries;
}

FIS_ENTRY_UPDATE KIVOMTDFisEntryUpdate(const char *szName, uint32_t ulBase, uint32_t ulSize,
                                       uint32_t ulDataLength) {
  FIS_ENTRY_UPDATE update;
  memset(&update, 0, sizeof update);
  // At most 15 bytes are copied, and the memset leaves the rest zero. A 20-character name keeps
  // its first 15 characters and stays NUL-terminated.
  memcpy(update.szName, szName, strnlen(szName, sizeof update.szName - 1));
  update.ulFlashBase = ulBase;
  update.ulSize = ulSize;
  update.ulDataLength = ulDataLength;
  return update;
}
