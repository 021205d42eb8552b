#include "flash/patch.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <syslog.h>
#include <unistd.h>

#include <memory>
#include <new>

#include "flash/flash_plan.h"
#include "flash/flash_record.h"
#include "lib/log.h"
#include "lib/scoped.h"
#include "lib/shell.h"
#include "lib/trusted_file.h"
#include "runbase/stop_signal.h"
#include "runbase/context.h"
#include "runbase/reporting.h"
#include "runbase/run_record.h"
#include "runbase/util.h"

// "flash_patch:LINE(function) text": the form of the step-by-step lines.
#define PATCH_LOG(func, fmt, ...) \
  KLIBCSyslog(LOG_ERR, "%s:%d(%s) " fmt, kModule, __LINE__, (func), ##__VA_ARGS__)

namespace {

constexpr const char *kModule = "flash_patch";
constexpr const char *kDoPatch = "UPDTDoPatch";

// A path in the patch directory, and its quoted form on a command line.
constexpr size_t kPathMax = 512;
constexpr size_t kQuotedMax = KLIBC_SHELL_QUOTED_SIZE(kPathMax);
constexpr size_t kCommandMax = 2 * kQuotedMax + 64;

// Progress of the patching, in work units: erasing a byte counts 5, writing
// and verifying a byte 1 each. One patching's counters, handed down to the
// steps that count.
struct PatchProgress {
  uint64_t ullTotal = 0;
  uint64_t ullDone = 0;      // units of the finished erase steps
  uint64_t ullPosition = 0;  // units reached so far

  void Report() const { UPDTSetProgress('P', UPDTPatchProgressValue(ullPosition, ullTotal)); }
};

// The work units the total counts per byte of the images to write: the
// partition's erase (5 per byte, and a partition is larger than its image),
// the write and the verify (1 each).
constexpr double kUnitsPerImageByte = 7.7;

// Formats a path and writes its shell-quoted form to szQuoted. False when
// either does not fit: a cut path must never reach a command line.
bool QuotedPath(char (&szQuoted)[kQuotedMax], const char *szFmt, ...)
    __attribute__((format(printf, 2, 3)));
bool QuotedPath(char (&szQuoted)[kQuotedMax], const char *szFmt, ...) {
  char szPath[kPathMax];
  va_list ap;
  va_start(ap, szFmt);
  int n = vsnprintf(szPath, sizeof szPath, szFmt, ap);
  va_end(ap);
  if (n < 0 || static_cast<size_t>(n) >= sizeof szPath) {
    KLOG_FN("path too long");
    return false;
  }
  return KLIBCShellQuote(szPath, szQuoted, sizeof szQuoted) >= 0;
}

bool FormatCommand(char (&szCmd)[kCommandMax], const char *szFmt, ...)
    __attribute__((format(printf, 2, 3)));
bool FormatCommand(char (&szCmd)[kCommandMax], const char *szFmt, ...) {
  va_list ap;
  va_start(ap, szFmt);
  int n = vsnprintf(szCmd, sizeof szCmd, szFmt, ap);
  va_end(ap);
  if (n < 0 || static_cast<size_t>(n) >= sizeof szCmd) {
    KLOG_FN("command too long");
    return false;
  }
  return true;
}

// Erases one range of the device open on fd and counts it, failed or not,
// toward the progress. Returns the bytes erased.
uint32_t EraseRange(int fd, const char *szDevice, const struct mtd_info_user &info,
                    uint32_t ulStart, uint32_t ulLength, PatchProgress *pProgress) {
  uint32_t ulErased = ulLength;
  if (KIVOMTDErasePartitionRangeFd(fd, szDevice, &info, ulStart, ulLength) != 0) {
    KLIBCSyslog(LOG_ERR, "%s: KIVOMTDErasePartitionRange() %d - %d fail", kDoPatch,
           static_cast<int>(ulStart), static_cast<int>(ulStart + ulLength));
    ulErased = 0;
  }
  pProgress->ullPosition += 5ull * ulLength;
  pProgress->Report();
  return ulErased;
}

enum AttemptResult { kAttemptDone, kAttemptFailed, kAttemptStop };

// The rollback's steps (below).
int RestorePartition(const FIS_ENTRY *pEntries, int nEntries, const char *szPart, int k);

// A run that finishes an interrupted update repeats every step, and each
// partition's entry is rewritten through the directory's partition. When
// the interrupted run had come to that partition itself (erased, half
// written or holding the patch's image), it is written back from its dump
// first: the steps then start from the directory an uninterrupted run
// starts from.
int RestoreDirectoryBeforeFinishing() {
  const UPDT_FLASH_RECORD *pRecord = UPDTFlashRecordGet(gUpdtCtx.pFlashRecord);
  if (!pRecord || !pRecord->blDumps) return 0;
  for (int k = 0; k < gUpdtCtx.gnPatchInfo; ++k) {
    const PATCH_INFO &entry = gUpdtCtx.gPatchInfo[k];
    if (entry.fneedupdate != 1 || !UPDTIsDirectoryPartition(entry.part)) continue;
    if (!UPDTFlashRecordReached(gUpdtCtx.pFlashRecord, k)) return 0;
    KLOG_FN("the interrupted update had come to [%s]: writing it back from its dump first",
            entry.part);
    return RestorePartition(pRecord->rgEntries, pRecord->nEntries, entry.part, k);
  }
  return 0;
}

// The copy and the compare on open descriptors (below).
bool OpenFile(const char *szFunc, const char *szPath, int flags, UniqueFd *pFd);
int CopyInto(const char *szSource, int fdSource, const char *szTarget, int fdTarget,
             int64_t llExpected, size_t cbChunk, PatchProgress *pProgress);
int CompareWith(const char *szSource, int fdSource, const char *szTarget, int fdTarget,
                int64_t llExpected, size_t cbChunk, PatchProgress *pProgress);

// One attempt to erase, write and verify the partition on szDevice, opened
// once for all of it.
AttemptResult PatchAttempt(const PATCH_INFO &entry, const char *szDevice, ssize_t n,
                           PatchProgress *pProgress) {
  UniqueFd dev(KIVOMTDOpen(szDevice));
  if (!dev.Valid() || KIVOMTDILockFd(dev.Get(), szDevice, 0) != 0) {
    KLIBCSyslog(LOG_ERR, "%s: unlock [%s] fail", kDoPatch, szDevice);
    return kAttemptFailed;
  }
  PATCH_LOG(kDoPatch, "Try to Erase MTD Partition(%s), [%zd/%d]...", szDevice, n,
            UPDT_PATCH_ATTEMPTS);
  struct mtd_info_user info;
  // An erase size of 0 is no answer either: nothing could be erased with it.
  if (KIVOMTDGetDeviceInfoFd(dev.Get(), &info) != 0 || info.erasesize == 0) {
    KLIBCSyslog(LOG_ERR, "Failed to get information of the device [%s]!!\n", szDevice);
    return kAttemptStop;
  }
  if (info.erasesize > UPDT_MAX_ERASE_BLOCK) {
    PATCH_LOG(kDoPatch, "ERROR!! Erase Size Per Cycle Smaller Than Flash Minimal Erase Size!!");
    return kAttemptStop;
  }
  const uint32_t ulRest = info.size % UPDT_ERASE_CHUNK;
  if (ulRest % info.erasesize != 0) {
    KLIBCSyslog(LOG_ERR, "%s: KIVOMTDErasePartition() fail, Erase MTD rest of size fail !!", kDoPatch);
    return kAttemptFailed;
  }
  uint64_t ullErased = 0;
  const uint32_t ulWhole = info.size - ulRest;
  for (uint32_t ulOff = 0; ulOff < ulWhole; ulOff += UPDT_ERASE_CHUNK) {
    ullErased += EraseRange(dev.Get(), szDevice, info, ulOff, UPDT_ERASE_CHUNK, pProgress);
  }
  for (uint32_t ulOff = ulWhole; ulOff < info.size; ulOff += info.erasesize) {
    ullErased += EraseRange(dev.Get(), szDevice, info, ulOff, info.erasesize, pProgress);
  }
  if (ullErased != info.size) {
    KLIBCSyslog(LOG_ERR, "%s: KIVOMTDErasePartition() fail", kDoPatch);
    return kAttemptFailed;
  }
  pProgress->ullDone += 5ull * info.size;

  char szImage[kPathMax];
  int cch = snprintf(szImage, sizeof szImage, "%s/%s", gUpdtCtx.gszPatchDir, entry.file);
  if (cch < 0 || static_cast<size_t>(cch) >= sizeof szImage) return kAttemptFailed;
  PATCH_LOG(kDoPatch, "Try to Write MTD Partition(%s), [%zd/%d]...", szDevice, n,
            UPDT_PATCH_ATTEMPTS);
  UniqueFd image;
  if (!OpenFile("UPDTCopyFile", szImage, O_RDONLY, &image) ||
      CopyInto(szImage, image.Get(), szDevice, dev.Get(), entry.datalen, UPDT_WRITE_CHUNK,
               pProgress) != 0) {
    return kAttemptFailed;
  }
  PATCH_LOG(kDoPatch, "Try to Verify MTD Partition(%s), [%zd/%d]...", szDevice, n,
            UPDT_PATCH_ATTEMPTS);
  if (!OpenFile("UPDTVerifyFile", szImage, O_RDONLY, &image) ||
      CompareWith(szImage, image.Get(), szDevice, dev.Get(), entry.datalen, UPDT_VERIFY_CHUNK,
                  pProgress) != 0) {
    return kAttemptFailed;
  }
  return kAttemptDone;
}

// Gives the kernel partition of szPart its place and size; its device, or
// null (logged with the caller's name).
const char *MovePartition(const char *szFunc, const char *szPart, uint32_t ulBase,
                          uint32_t ulSize) {
  const char *szDevice = SzUPDTGetDeviceByName(szPart);
  if (!szDevice) {
    KLIBCSyslog(LOG_ERR, "%s(%d): fail to get device path", szFunc, __LINE__);
    return nullptr;
  }
  if (KIVOMTDModifyPartitionSize(szDevice, ulBase, ulSize) != 0) {
    KLIBCSyslog(LOG_ERR, "%s: KIVOMTDModifyPartitionSize() fail", szFunc);
    return nullptr;
  }
  return szDevice;
}

int RewriteFisEntry(const char *szName, uint32_t ulBase, uint32_t ulSize, uint32_t ulDataLength) {
  FIS_ENTRY_UPDATE update = KIVOMTDFisEntryUpdate(szName, ulBase, ulSize, ulDataLength);
  return KIVOMTDModifyFISEntry(gUpdtCtx.gszDevMtdPartition, &update);
}

// Opens a file of the copy or the compare; fails on a negative descriptor.
bool OpenFile(const char *szFunc, const char *szPath, int flags, UniqueFd *pFd) {
  pFd->Reset(open(szPath, flags));
  if (!pFd->Valid()) {
    PATCH_LOG(szFunc, "open [%s] error: (%d) %s.", szPath, errno, strerror(errno));
    return false;
  }
  return true;
}

std::unique_ptr<char[]> AllocChunk(const char *szFunc, size_t cbChunk) {
  std::unique_ptr<char[]> p(new (std::nothrow) char[cbChunk]);
  if (!p) {
    PATCH_LOG(szFunc, "malloc [%zd] fail: (%d) %s.", static_cast<ssize_t>(cbChunk), errno,
              strerror(errno));
  }
  return p;
}

// Reads szSource chunk by chunk into pBuf and hands each chunk to
// onChunk(bytes, offset), which returns false on failure. Every chunk counts
// toward the progress. A source whose length is not the expected one fails:
// the image changed after the plan was made, and the directory entry would
// promise bytes that were never written.
template <typename OnChunk>
int ForEachChunk(const char *szFunc, const char *szSource, int fdSource, char *pBuf,
                 size_t cbChunk, int64_t llExpected, PatchProgress *pProgress, OnChunk onChunk) {
  int64_t llDone = 0;
  for (;;) {
    errno = 0;
    ssize_t cbRead = read(fdSource, pBuf, cbChunk);
    if (cbRead < 0 || errno != 0) {
      PATCH_LOG(szFunc, "read file [%s] error: (%d) %s.", szSource, errno, strerror(errno));
      return -1;
    }
    if (cbRead == 0) {
      if (llDone != llExpected) {
        PATCH_LOG(szFunc, "read file [%s] only %lld bytes, %lld bytes needed: (%d) %s.", szSource,
                  static_cast<long long>(llDone), static_cast<long long>(llExpected), errno,
                  strerror(errno));
        return -1;
      }
      return 0;
    }
    if (!onChunk(cbRead, llDone)) return -1;
    llDone += cbRead;
    pProgress->ullPosition += static_cast<uint64_t>(cbRead);
    pProgress->Report();
  }
}

// The copy and the compare on open descriptors, from the start of the
// target whatever its file offset (the patch's device descriptor served
// the erase requests first).
int CopyInto(const char *szSource, int fdSource, const char *szTarget, int fdTarget,
             int64_t llExpected, size_t cbChunk, PatchProgress *pProgress) {
  if (llExpected == 0 || cbChunk == 0) return -1;
  std::unique_ptr<char[]> pBuf = AllocChunk("UPDTCopyFile", cbChunk);
  if (!pBuf) return -1;
  return ForEachChunk("UPDTCopyFile", szSource, fdSource, pBuf.get(), cbChunk, llExpected,
                      pProgress, [&](ssize_t cb, int64_t llOffset) {
                        if (pwrite(fdTarget, pBuf.get(), cb, llOffset) == cb) return true;
                        PATCH_LOG("UPDTCopyFile", "write file [%s] error: (%d) %s.", szTarget,
                                  errno, strerror(errno));
                        return false;
                      });
}

int CompareWith(const char *szSource, int fdSource, const char *szTarget, int fdTarget,
                int64_t llExpected, size_t cbChunk, PatchProgress *pProgress) {
  if (llExpected == 0 || cbChunk == 0) return -1;
  std::unique_ptr<char[]> pSrcBuf = AllocChunk("UPDTVerifyFile", cbChunk);
  if (!pSrcBuf) return -1;
  std::unique_ptr<char[]> pDstBuf = AllocChunk("UPDTVerifyFile", cbChunk);
  if (!pDstBuf) return -1;
  return ForEachChunk(
      "UPDTVerifyFile", szSource, fdSource, pSrcBuf.get(), cbChunk, llExpected, pProgress,
      [&](ssize_t cb, int64_t llOffset) {
        // Only as many bytes as the image holds; the rest of the partition is not read.
        if (pread(fdTarget, pDstBuf.get(), cb, llOffset) != cb) {
          PATCH_LOG("UPDTVerifyFile", "read file [%s] error: (%d) %s.", szTarget, errno,
                    strerror(errno));
          return false;
        }
        if (memcmp(pSrcBuf.get(), pDstBuf.get(), cb) != 0) {
          PATCH_LOG("UPDTVerifyFile", "compare file [%s] vs [%s] error at offset 0x%lld",
                    szSource, szTarget, static_cast<long long>(llOffset));
          return false;
        }
        return true;
      });
}

bool DumpPath(char (&szPath)[kPathMax], const char *szName) {
  return UPDTFlashDumpPath(szPath, sizeof szPath, szName) == 0;
}

// Writes a dump (or the directory that holds it) through to the disk: the
// rollback depends on it once the first partition has been erased.
bool SyncToDisk(const char *szPath, int flags) {
  UniqueFd fd(open(szPath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | flags));
  if (!fd.Valid() || fsync(fd.Get()) != 0) {
    KLOG_FN("fail to flush [%s]: (%d) %s", szPath, errno, strerror(errno));
    return false;
  }
  return true;
}

// An interrupted update left its dumps: they are the only copy of the old
// flash and are kept as they are. Each is checked (the rollback checks it
// again before it relies on it); the progress goes as for a backup.
int KeepOldPartitions(const FIS_ENTRY *pEntries, int nEntries) {
  const UPDT_FLASH_RECORD *pRecord = UPDTFlashRecordGet(gUpdtCtx.pFlashRecord);
  for (int i = 0; i < nEntries; ++i) {
    char szName[FIS_NAME_SIZE + 1];
    KIVOFisEntryName(&pEntries[i], szName);
    if (pRecord->blDumps) {
      if (UPDTFlashRecordDumpUsable(gUpdtCtx.pFlashRecord, "UPDTBackupOldPartition", szName, pEntries[i].ulSize) == 0) {
        KLOG_FN_AS("UPDTBackupOldPartition", "keeping the dump of [%s]", szName);
      }
    }
    UPDTSetProgress('P', 30 + 5 * i);
  }
  return 0;
}

}  // namespace

int UPDTPatchProgressValue(uint64_t ullPosition, uint64_t ullTotal) {
  // An empty image among those to write makes the total 0.
  if (ullTotal == 0) return 60;
  uint64_t ullValue = 60 + ullPosition * 40 / ullTotal;
  return ullValue > 100 ? 100 : static_cast<int>(ullValue);
}

int UPDTBackupOldPartition(const FIS_ENTRY *pEntries, int nEntries) {
  if (!pEntries || nEntries <= 0) {
    KLOG_FN("parameter error ");
    return -1;
  }
  if (UPDTFlashRecordGet(gUpdtCtx.pFlashRecord)) return KeepOldPartitions(pEntries, nEntries);
  char szBackup[kPathMax];
  char szDir[kQuotedMax];
  char szCmd[kCommandMax];
  if (!DumpPath(szBackup, nullptr) || !QuotedPath(szDir, "%s", szBackup) ||
      !FormatCommand(szCmd, "/bin/rm -rf %s; /bin/mkdir -p %s", szDir, szDir)) {
    return -1;
  }
  KLIBCSyslog(LOG_ERR, "szCmd=[%s]", szCmd);
  if (UPDTExecute(szCmd) != 0) return -1;

  for (int i = 0; i < nEntries; ++i) {
    char szName[FIS_NAME_SIZE + 1];
    KIVOFisEntryName(&pEntries[i], szName);
    const char *szDevice = SzUPDTGetDeviceByName(szName);
    if (!szDevice) {
      KLOG_FN("fail to get device path");
      return -1;
    }
    char szDump[kPathMax];
    char szIf[kQuotedMax];
    char szOf[kQuotedMax];
    if (!DumpPath(szDump, szName) || !QuotedPath(szIf, "%s", szDevice) ||
        !QuotedPath(szOf, "%s", szDump) ||
        !FormatCommand(szCmd, "/bin/dd if=%s of=%s bs=16384", szIf, szOf)) {
      return -1;
    }
    KLOG_FN("command=[%s]", szCmd);
    if (UPDTExecute(szCmd) != 0 || !SyncToDisk(szDump, 0)) return -1;
    UPDTSetProgress('P', 30 + 5 * i);
  }
  // The names of the dumps reach the disk with their directory, and the
  // directory's own name with the patch directory.
  return SyncToDisk(szBackup, O_DIRECTORY) && SyncToDisk(gUpdtCtx.gszPatchDir, O_DIRECTORY) ? 0
                                                                                           : -1;
}

int UPDTDoPatch(const FIS_ENTRY *pEntries, int nEntries) {
  if (!pEntries || nEntries <= 0) {
    KLOG_FN("parameter error ");
    return -1;
  }
  PATCH_INFO *pPlan = gUpdtCtx.gPatchInfo;
  const int nPlan = gUpdtCtx.gnPatchInfo;
  for (int k = 0; k < nPlan; ++k) {
    if (pPlan[k].balance < 0) {
      KLOG_FN("NEED RESIZE THE PARTITION");
      // The flash of the directory the plan was made from; a directory
      // that gives none lets nothing move.
      UPDT_FLASH_EXTENT flash;
      UPDTFlashExtentGet(pEntries, nEntries, &flash);
      if (ErrUPDTAdjustPartitionSizeIn(pPlan, nPlan, &flash) != 0) {
        KLOG_FN("fail to resize");
        return -1;
      }
      break;
    }
  }
  // The record of this run (the plan as it will be written) reaches the
  // disk before the first change: whatever stops the run from here on, the
  // next one finishes or undoes it.
  if (UPDTFlashRecordBegin(gUpdtCtx.pFlashRecord, pEntries, nEntries, gUpdtCtx.gblGroupUpdate ? 0 : 1) != 0) {
    KLOG_FN("fail to write the record of the update");
    return -1;
  }
  if (RestoreDirectoryBeforeFinishing() != 0) {
    KLOG_FN("fail to write the directory's partition back");
    return -1;
  }

  uint64_t ullImages = 0;
  for (int k = 0; k < nPlan; ++k) {
    if (pPlan[k].fneedupdate == 1) ullImages += pPlan[k].datalen;
  }
  PatchProgress progress;
  progress.ullTotal = static_cast<uint64_t>(kUnitsPerImageByte * static_cast<double>(ullImages));

  uint64_t ullWrittenBefore = 0;  // write and verify units of the finished partitions
  for (int k = 0; k < nPlan; ++k) {
    const PATCH_INFO &entry = pPlan[k];
    if (entry.fneedupdate != 1) {
      KLIBCSyslog(LOG_ERR, "%s: skip updating [%s]", __func__, entry.part ? entry.part : "");
      continue;
    }
    if (UPDTFlashRecordStep(gUpdtCtx.pFlashRecord, UPDT_STEP_NOTHING + 1 + k) != 0) return -1;
    // The partition moves once; the attempts only repeat erase, write and verify.
    const char *szDevice = MovePartition(__func__, entry.part, entry.start, entry.size);
    if (!szDevice) return -1;
    ssize_t n = 0;
    for (; n < UPDT_PATCH_ATTEMPTS; ++n) {
      // Between attempts and partitions: a termination request ends the
      // writing here as failed, and the rollback follows.
      if (UPDTStopRequested("Writing the flash")) return -1;
      progress.ullPosition = progress.ullDone + 2 * ullWrittenBefore;
      progress.Report();
      AttemptResult result = PatchAttempt(entry, szDevice, n, &progress);
      if (result == kAttemptDone) break;
      if (result == kAttemptStop) {
        PATCH_LOG(__func__, "Try to Update [%s] %zd counts failed ...", szDevice, n);
        return -1;
      }
    }
    if (n == UPDT_PATCH_ATTEMPTS) {
      PATCH_LOG(__func__, "Try to Update [%s] %zd counts failed ...", szDevice, n);
      return -1;
    }
    if (RewriteFisEntry(entry.part, entry.start, entry.size, entry.datalen) != 0) {
      KLIBCSyslog(LOG_ERR, "%s: KIVOMTDModifyFISEntry() fail", __func__);
      return -1;
    }
    KLIBCSyslog(LOG_ERR, "%s: Finish updating [%s]", __func__, entry.part);
    ullWrittenBefore += entry.datalen;
  }
  return UPDTFlashRecordStep(gUpdtCtx.pFlashRecord, UPDT_STEP_DONE);
}

int UPDTCopyFile(const char *szSource, const char *szTarget, int64_t llExpected, size_t cbChunk) {
  if (!szSource || !szTarget || llExpected == 0 || cbChunk == 0) return -1;
  UniqueFd src, dst;
  // The target is a device written from its start: never created or truncated.
  if (!OpenFile(__func__, szSource, O_RDONLY, &src) ||
      !OpenFile(__func__, szTarget, O_WRONLY, &dst)) {
    return -1;
  }
  // Alone, the copy counts toward no patching's total.
  PatchProgress progress;
  return CopyInto(szSource, src.Get(), szTarget, dst.Get(), llExpected, cbChunk, &progress);
}

int UPDTVerifyFile(const char *szSource, const char *szTarget, int64_t llExpected,
                   size_t cbChunk) {
  if (!szSource || !szTarget || llExpected == 0 || cbChunk == 0) return -1;
  UniqueFd src, dst;
  if (!OpenFile(__func__, szSource, O_RDONLY, &src) ||
      !OpenFile(__func__, szTarget, O_RDONLY, &dst)) {
    return -1;
  }
  PatchProgress progress;
  return CompareWith(szSource, src.Get(), szTarget, dst.Get(), llExpected, cbChunk, &progress);
}

namespace {

constexpr const char *kRollBack = "UPDTRollBack";

// Writes partition szPart (plan entry k) back from its dump and restores
// its directory entry from pEntries.
int RestorePartition(const FIS_ENTRY *pEntries, int nEntries, const char *szPart, int k) {
  int idx = GetIdxByName(szPart, pEntries, nEntries);
  if (idx < 0) {
    KLOG_FN_AS(kRollBack, "get idx of partition %d [%s] fail", k, szPart ? szPart : "");
    return -1;
  }
  const FIS_ENTRY &old = pEntries[idx];
  char szOldName[FIS_NAME_SIZE + 1];
  KIVOFisEntryName(&old, szOldName);
  if (UPDTFlashRecordDumpUsable(gUpdtCtx.pFlashRecord, kRollBack, szOldName, old.ulSize) != 0) return -1;
  const char *szDevice = MovePartition(kRollBack, szPart, old.ulFlashBase, old.ulSize);
  if (!szDevice) return -1;
  if (KIVOMTDUnlock(szDevice) != 0) {
    KLIBCSyslog(LOG_ERR, "%s: unlock [%s] fail", kRollBack, szDevice);
    return -1;
  }
  PATCH_LOG(kRollBack, "KIVOMTDErasePartition(%s)...", szDevice);
  if (KIVOMTDErasePartition(szDevice) != 0) {
    KLIBCSyslog(LOG_ERR, "%s: KIVOMTDErasePartition() fail", kRollBack);
    return -1;
  }
  char szDump[kPathMax];
  char szIf[kQuotedMax];
  char szOf[kQuotedMax];
  char szCmd[kCommandMax];
  if (!DumpPath(szDump, szOldName) || !QuotedPath(szIf, "%s", szDump) ||
      !QuotedPath(szOf, "%s", szDevice) ||
      !FormatCommand(szCmd, "/bin/dd if=%s of=%s bs=131072", szIf, szOf)) {
    return -1;
  }
  KLOG_FN_AS(kRollBack, "command=[%s]", szCmd);
  if (UPDTExecute(szCmd) != 0) return -1;
  if (RewriteFisEntry(szOldName, old.ulFlashBase, old.ulSize, old.ulDataLength) != 0) {
    KLIBCSyslog(LOG_ERR, "%s: KIVOMTDModifyFISEntry() fail", kRollBack);
    return -1;
  }
  return 0;
}

// Whether plan entry k may have been changed: its step was announced, or a
// partition whose step was announced was given blocks of its old place.
bool MayHaveChanged(const FIS_ENTRY *pEntries, int nEntries, int k) {
  if (UPDTFlashRecordReached(gUpdtCtx.pFlashRecord, k)) return true;
  const PATCH_INFO *pPlan = gUpdtCtx.gPatchInfo;
  int idx = GetIdxByName(pPlan[k].part, pEntries, nEntries);
  if (idx < 0) return true;
  const uint64_t ullOld = pEntries[idx].ulFlashBase;
  const uint64_t ullOldEnd = ullOld + pEntries[idx].ulSize;
  for (int j = 0; j < gUpdtCtx.gnPatchInfo; ++j) {
    if (j == k || pPlan[j].fneedupdate != 1 || !UPDTFlashRecordReached(gUpdtCtx.pFlashRecord, j)) continue;
    const uint64_t ullNew = pPlan[j].start;
    if (ullNew < ullOldEnd && ullOld < ullNew + pPlan[j].size) return true;
  }
  return false;
}

// Writes plan entry k back from its dump and restores its directory entry.
int RollBackEntry(const FIS_ENTRY *pEntries, int nEntries, int k) {
  const PATCH_INFO &entry = gUpdtCtx.gPatchInfo[k];
  if (entry.fneedupdate != 1) {
    KLIBCSyslog(LOG_ERR, "%s: skip recoverying [%s]", kRollBack, entry.part ? entry.part : "");
    return 0;
  }
  // A partition the run never came to is as it was: erasing it to write
  // the same bytes back only risks it.
  if (!MayHaveChanged(pEntries, nEntries, k)) {
    KLIBCSyslog(LOG_ERR, "%s: [%s] was never changed, nothing to recover", kRollBack, entry.part);
    return 0;
  }
  return RestorePartition(pEntries, nEntries, entry.part, k);
}

}  // namespace

int UPDTRestoreFromRecord() {
  const UPDT_FLASH_RECORD *pRecord = UPDTFlashRecordGet(gUpdtCtx.pFlashRecord);
  if (!pRecord) {
    KLOG_FN("parameter error ");
    return -1;
  }
  if (pRecord->nReached == UPDT_STEP_NOTHING) return 0;
  if (!pRecord->blDumps) {
    KLOG_FN("the interrupted update kept no dumps: the old flash cannot be restored");
    return -1;
  }
  // The directory partition first, as in the rollback.
  for (int pass = 0; pass < 2; ++pass) {
    for (int k = 0; k < pRecord->nParts; ++k) {
      const char *szPart = pRecord->rgParts[k].szPart;
      if (UPDTIsDirectoryPartition(szPart) != (pass == 0)) continue;
      if (RestorePartition(pRecord->rgEntries, pRecord->nEntries, szPart, k) != 0) return -1;
    }
  }
  return 0;
}

int UPDTRollBack(const FIS_ENTRY *pEntries, int nEntries) {
  if (!pEntries || nEntries <= 0) {
    KLOG_FN("parameter error ");
    return -1;
  }
  // A rewritten directory partition goes back first: every other entry is
  // restored through it, which fails while it is erased or half written.
  int kDir = -1;
  for (int k = 0; k < gUpdtCtx.gnPatchInfo; ++k) {
    const PATCH_INFO &entry = gUpdtCtx.gPatchInfo[k];
    if (entry.fneedupdate == 1 && UPDTIsDirectoryPartition(entry.part)) {
      kDir = k;
      if (RollBackEntry(pEntries, nEntries, k) != 0) return -1;
      break;
    }
  }
  for (int k = 0; k < gUpdtCtx.gnPatchInfo; ++k) {
    if (k != kDir && RollBackEntry(pEntries, nEntries, k) != 0) return -1;
  }
  return 0;
}
