#include "boot/boot_image.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "boot/boot_lock.h"
#include "boot/checksum.h"
#include "lib/log.h"
#include "lib/proc.h"
#include "lib/shell.h"
#include "lib/trusted_file.h"
#include "lib/volume.h"
#include "runbase/disk_device.h"
#include "runbase/run_record.h"
#include "runbase/util.h"
#include "version/version_info.h"

namespace {

const char kModule[] = "boot_image";

constexpr size_t kPathMax = 1024;
using Path = char[kPathMax];
using QuotedPath = char[KLIBC_SHELL_QUOTED_SIZE(kPathMax)];
using Command = char[2 * sizeof(QuotedPath) + 64];

// How KLIBCProcExecl prepares the copies of the recovery patch: no stdio,
// no lock files, a clean environment, a session and priority of their own.
constexpr int kCopyFlags = PROC_FORK_NULL_STDIO | PROC_FORK_CLOSE_LOCKS | PROC_FORK_CLEAN_ENV |
                           PROC_FORK_SETSID | PROC_FORK_RESET_PRIORITY;

// "dir/name" into szOut; false when it does not fit.
bool JoinPath(Path szOut, const char *szDir, const char *szName) {
  return snprintf(szOut, kPathMax, "%s/%s", szDir, szName) < static_cast<int>(kPathMax);
}

bool Quote(QuotedPath szOut, const char *sz) {
  return KLIBCShellQuote(sz, szOut, sizeof(QuotedPath)) >= 0;
}

// The command fmt with two shell-quoted words; false when a word does not fit.
bool FormatQuoted(Command szCmd, const char *szFmt, const char *szA, const char *szB) {
  QuotedPath szQa, szQb;
  if (!Quote(szQa, szA) || !Quote(szQb, szB)) return false;
  return snprintf(szCmd, sizeof(Command), szFmt, szQa, szQb) < static_cast<int>(sizeof(Command));
}

// The patch directory; the run works in it.
const char *PatchDir() { return gUpdtCtx.gszPatchDir[0] ? gUpdtCtx.gszPatchDir : "."; }

bool IsFile(const char *szPath) { return access(szPath, F_OK) == 0; }

// Files of the patch that must not stay on the boot partition.
bool IsRemovedFromBootPartition(const char *szFile) {
  return strcmp(szFile, "updater") == 0 || strcmp(szFile, "VERSION") == 0 ||
         (strcmp(szFile, "hda1.tgz") == 0 && !gUpdtCtx.gblSupportEmmcBoot);
}

bool ValidPlan(const PATCH_INFO *pPlan, int nPlan) {
  if (!pPlan || nPlan < 0 || nPlan > UPDT_PATCH_INFO_SLOTS) return false;
  for (int i = 0; i < nPlan; ++i) {
    if (!pPlan[i].part || !pPlan[i].file) return false;
  }
  return true;
}

// The extended regular expression that matches a record line whose third
// field, the name, is szName and nothing more: "zImage.sig" or "zImage.old"
// are other files, and a dot in a name matches only a dot. Letter case is
// left to grep -i. False when it does not fit.
bool NameFieldPattern(Path szOut, const char *szName) {
  static const char kFields[] = "^[[:blank:]]*[^[:blank:]]+[[:blank:]]+[^[:blank:]]+[[:blank:]]+";
  static const char kEnd[] = "([[:blank:]]|$)";
  size_t cch = strlen(kFields);
  memcpy(szOut, kFields, cch);
  for (const char *p = szName; *p; ++p) {
    // The characters special in an extended expression are taken literally.
    if (strchr(".[\\()*+?{|^$", *p)) {
      if (cch + 1 >= kPathMax) return false;
      szOut[cch++] = '\\';
    }
    if (cch + 1 >= kPathMax) return false;
    szOut[cch++] = *p;
  }
  if (cch + sizeof kEnd > kPathMax) return false;
  memcpy(szOut + cch, kEnd, sizeof kEnd);
  return true;
}

// Appends the lines of the patch's checksum list whose name field is szName
// (letter case ignored) to szList, through the shell as szCmd shows. The
// list is made the tool's own file first, so the shell's ">>" cannot be sent
// through a link planted in /tmp. Returns grep's exit status: 1 when no line
// names the file (also for a name with a newline, which no line can hold
// and which grep would split into two patterns); -1 when it did not run.
int CollectChecksumLines(const char *szName, const char *szList, Command szCmd) {
  szCmd[0] = '\0';
  Path szPattern;
  QuotedPath szQPattern, szQList;
  if (!NameFieldPattern(szPattern, szName) || !Quote(szQPattern, szPattern) ||
      !Quote(szQList, szList)) {
    return -1;
  }
  snprintf(szCmd, sizeof(Command), "/bin/grep -i -E -e %s %s >> %s", szQPattern,
           KIVO_CKSUM_FILE, szQList);
  int fd = KLIBCTrustedOpen(szList, O_WRONLY | O_CREAT | O_APPEND);
  if (fd < 0) return -1;
  close(fd);
  if (strchr(szName, '\n')) return 1;
  return UPDTShellExitStatus(szCmd);
}

// Copies the boot partition file szName into the backup directory szBackup
// with the command left in szCmd; whether the copy succeeded.
bool BackUpFile(const char *szBackup, const char *szName, Command szCmd) {
  szCmd[0] = '\0';
  Path szSrc;
  return JoinPath(szSrc, KIVO_BOOT_MOUNT_POINT, szName) &&
         FormatQuoted(szCmd, "cp -f %s %s", szSrc, szBackup) && UPDTShellExitStatus(szCmd) == 0;
}

uint32_t AllocatedBytes(const struct stat &st) {
  return static_cast<uint32_t>(static_cast<uint64_t>(st.st_blocks) * 512);
}

bool IsMountPoint(const char *szDir) {
  FS_INFO *pInfo = nullptr;
  bool blMounted = FSInfoGet(szDir, &pInfo) > 0;
  FSInfoFree(pInfo);
  return blMounted;
}

// Puts back the boot partition file szName from the backup, or removes it
// when the backup has none; the result of the removal, or the copy's raw
// wait status (0 on success).
int RestoreFile(const char *szName) {
  Path szBackup, szSrc, szDst;
  if (!JoinPath(szBackup, gUpdtCtx.gszVolumePath, KIVO_BOOT_BACKUP_DIR) ||
      !JoinPath(szSrc, szBackup, szName) || !JoinPath(szDst, KIVO_BOOT_MOUNT_POINT, szName)) {
    return -1;
  }
  int nRet;
  if (!IsFile(szSrc)) {
    // No old image: the partition had none. Already gone is restored too.
    nRet = unlink(szDst);
    if (nRet != 0 && errno == ENOENT) nRet = 0;
    KLOG_ERR(kModule, "Removing file [%s], result[%d]", szDst, nRet);
    return nRet;
  }
  Command szCmd;
  nRet = FormatQuoted(szCmd, "/bin/cp -f %s %s", szSrc, szDst) ? UPDTShellWaitStatus(szCmd) : -1;
  KLOG_ERR(kModule, "Copying file [%s] as [%s], result[%d]", szSrc, szDst, nRet);
  return nRet;
}

// Free space of szRoot minus the allocated bytes of the listed files;
// logged when negative. The estimate never stops the backup.
bool EstimateSpace(const char *szRoot, const char (*rgszName)[KIVO_PATCH_FILE_SLOT], int nName) {
  struct statfs sfs;
  if (statfs(szRoot, &sfs) != 0) {
    KLOG_ERR(kModule, "failed to statfs %s", szRoot);
    return false;
  }
  int64_t llFree = static_cast<int64_t>(sfs.f_bsize) * static_cast<int64_t>(sfs.f_bavail);
  for (int i = 0; i < nName; ++i) {
    Path szPath;
    struct stat st;
    if (!JoinPath(szPath, PatchDir(), rgszName[i]) || stat(szPath, &st) != 0) {
      KLOG_ERR(kModule, "can't stat file %s", rgszName[i]);
      return true;  // no verdict
    }
    llFree -= static_cast<int64_t>(st.st_blocks) * 512;
  }
  if (llFree < 0) KLOG_ERR(kModule, "not enough space.");
  return true;
}

// Steps of the recovery patch backup after the root is mounted.
int CopyRecoveryPatch(const char (*rgszName)[KIVO_PATCH_FILE_SLOT], int nName) {
  Path szTarget;
  snprintf(szTarget, sizeof szTarget, "%s%s", UPDT_ROOT_MOUNT_POINT, KIVO_RECOVERY_PATCH_DIR);
  if (!EstimateSpace(UPDT_ROOT_MOUNT_POINT, rgszName, nName)) {
    KLOG_ERR(kModule, "not enough space for backup kivo image.");
    return -1;
  }

  QuotedPath szQTarget;
  Command szCmd;
  if (!Quote(szQTarget, szTarget)) return -1;
  snprintf(szCmd, sizeof szCmd, "/bin/rm -rf %s", szQTarget);
  int nRet = UPDTShellExitStatus(szCmd);
  if (nRet != 0) {
    KLOG_ERR(kModule, "fail to clear kivo boot folder (%s). WEXITSTATUS()=%d", szTarget, nRet);
  }
  snprintf(szCmd, sizeof szCmd, "/bin/mkdir -p %s", szQTarget);
  errno = 0;
  nRet = UPDTShellExitStatus(szCmd);
  if (nRet != 0 && errno != EEXIST) {
    KLOG_ERR(kModule, "fail to create kivo boot folder (%s). WEXITSTATUS()=%d", szTarget, nRet);
    KLOG_ERR(kModule, "fail to make kivo boot folder (%s).", szTarget);
    return -1;
  }

  unlink(KIVO_RECOVERY_CKSUM_LIST);
  for (int i = 0; i < nName; ++i) {
    Path szSrc;
    // An absolute source: a file named like an option stays a file.
    if (!JoinPath(szSrc, PatchDir(), rgszName[i]) ||
        KLIBCProcExecl("/bin/cp", kCopyFlags, "-f", szSrc, szTarget, nullptr) != 0) {
      KLOG_ERR(kModule, "fail to backup image files. file(%s), to path(%s)", rgszName[i], szTarget);
      KLOG_ERR(kModule, "fail to back up image to %s", szTarget);
      return -1;
    }
    nRet = CollectChecksumLines(rgszName[i], KIVO_RECOVERY_CKSUM_LIST, szCmd);
    if (nRet != 0) {
      KLOG_ERR(kModule, "failed to get checksum, file(%s), Error[%d]", rgszName[i], nRet);
      KLOG_ERR(kModule, "fail to back up image to %s", szTarget);
      return -1;
    }
  }

  Path szTargetList;
  if (!JoinPath(szTargetList, szTarget, KIVO_CKSUM_FILE) ||
      KLIBCProcExecl("/bin/cp", kCopyFlags, "-af", KIVO_RECOVERY_CKSUM_LIST, szTargetList,
                     nullptr) != 0) {
    KLOG_ERR(kModule, "failed to update recover patch checksum");
    KLOG_ERR(kModule, "fail to back up image to %s", szTarget);
    return -1;
  }
  KLOG_ERR(kModule, "successfully backup image for System Migration in path (%s).", szTarget);
  return 0;
}

// The record of an install in progress, beside the backup: the patch and
// the boot partition names it writes.
struct BootRecord {
  UPDT_PATCH_ID id;
  int32_t nParts;
  char rgszPart[UPDT_ID_MAX_IMAGES][UPDT_ID_FILE_SIZE];
};

bool RecordPath(Path szPath) {
  Path szBackup;
  return JoinPath(szBackup, gUpdtCtx.gszVolumePath, KIVO_BOOT_BACKUP_DIR) &&
         JoinPath(szPath, szBackup, UPDT_RUN_RECORD_NAME);
}

// Flushes a file of the backup to the disk: the restore relies on it once
// the install has begun.
bool SyncFile(const char *szPath, int nFlags) {
  int fd = open(szPath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | nFlags);
  bool blOk = fd >= 0 && fsync(fd) == 0;
  if (fd >= 0) close(fd);
  if (!blOk) KLOG_ERR(kModule, "fail to flush [%s] [%m]", szPath);
  return blOk;
}

// After the backup: its files and the record of the install reach the disk
// before the first image is replaced.
int BeginInstallRecord(const PATCH_INFO *pPlan, int nPlan, const char *szBackup) {
  BootRecord rec;
  memset(&rec, 0, sizeof rec);
  if (UPDTPatchIdentity(pPlan, nPlan, &rec.id) != 0) return -1;
  for (int i = 0; i < nPlan && rec.nParts < UPDT_ID_MAX_IMAGES; ++i) {
    if (pPlan[i].fneedupdate != 1) continue;
    snprintf(rec.rgszPart[rec.nParts++], UPDT_ID_FILE_SIZE, "%s", pPlan[i].part);
  }
  for (int i = 0; i <= rec.nParts; ++i) {
    Path szFile;
    const char *szName = i < rec.nParts ? rec.rgszPart[i] : KIVO_CKSUM_FILE;
    if (JoinPath(szFile, szBackup, szName) && IsFile(szFile) && !SyncFile(szFile, 0)) return -1;
  }
  Path szRecord;
  if (!SyncFile(szBackup, O_DIRECTORY) || !RecordPath(szRecord) ||
      UPDTRecordWrite(szRecord, &rec, sizeof rec) != 0) {
    return -1;
  }
  return 0;
}

// An install interrupted after its backup left the record: its backup is
// the only copy of the old images. The same patch keeps it (1); for
// another patch the old images come back from it first and the backup may
// be made afresh (0). -1: neither can be done.
int TakeOverInterruptedInstall(const PATCH_INFO *pPlan, int nPlan) {
  Path szRecord;
  BootRecord rec;
  size_t cb = 0;
  if (!RecordPath(szRecord)) return -1;
  int nRet = UPDTRecordRead(szRecord, &rec, sizeof rec, &cb);
  if (nRet == 0) return 0;
  if (nRet < 0 || cb != sizeof rec || rec.nParts < 0 || rec.nParts > UPDT_ID_MAX_IMAGES) {
    KLOG_ERR(kModule, "cannot read the record of an interrupted install [%s]", szRecord);
    return -1;
  }
  UPDT_PATCH_ID id;
  if (UPDTPatchIdentity(pPlan, nPlan, &id) == 0 && UPDTSamePatch(&id, &rec.id)) {
    KLOG_ERR(kModule, "keeping the backup of the interrupted install of this patch");
    return 1;
  }
  KLOG_ERR(kModule, "an interrupted install of another patch: restoring its images first");
  PATCH_INFO rgOld[UPDT_ID_MAX_IMAGES];
  memset(rgOld, 0, sizeof rgOld);
  for (int i = 0; i < rec.nParts; ++i) {
    rec.rgszPart[i][UPDT_ID_FILE_SIZE - 1] = '\0';
    rgOld[i].part = rec.rgszPart[i];
    rgOld[i].file = rec.rgszPart[i];
    rgOld[i].fneedupdate = 1;
  }
  if (rec.nParts == 0 || KIVOBootRestorePatch(rgOld, rec.nParts) != 0) {
    KLOG_ERR(kModule, "fail to restore the images of the interrupted install");
    return -1;
  }
  return 0;
}

}  // namespace

int KIVOBootInitPatch(PATCH_INFO *pPlan, int nPlan) {
  if (!ValidPlan(pPlan, nPlan)) {
    KLOG_ERR(kModule, "bad parameters");
    return -1;
  }
  for (int i = 0; i < nPlan; ++i) {
    PATCH_INFO *p = &pPlan[i];
    struct stat st;
    if (IsFile(p->file)) {
      if (stat(p->file, &st) != 0) {
        KLOG_FN("failed to stat file %s", p->file);
        return -1;
      }
      // The copy onto the boot partition would fail on a directory, block
      // for good on a FIFO with the partition held, and install an empty
      // image as if it were one: refuse them before anything is touched.
      if (!S_ISREG(st.st_mode) || st.st_size == 0) {
        KLOG_FN("file %s is not a regular file or is empty", p->file);
        return -1;
      }
      p->fneedupdate = 1;
      p->datalen = AllocatedBytes(st);
      continue;
    }
    p->fneedupdate = 0;
    if (p->required) {
      KLOG_ERR(kModule, "Lake of %s for upgrade", p->file);
      return -1;
    }
    // What the boot partition holds under that name stays as it is.
    Path szPath;
    if (!JoinPath(szPath, KIVO_BOOT_MOUNT_POINT, p->part) || stat(szPath, &st) != 0) {
      if (errno != ENOENT) {
        KLOG_ERR(kModule, "Failed to stat file %s", szPath);
        return -1;
      }
      p->datalen = 0;
    } else {
      p->datalen = AllocatedBytes(st);
    }
  }
  return 0;
}

int KIVOBootBackupPatch(PATCH_INFO *pPlan, int nPlan) {
  Path szBackup;
  QuotedPath szQBackup;
  Command szCmd;
  if (!ValidPlan(pPlan, nPlan) ||
      !JoinPath(szBackup, gUpdtCtx.gszVolumePath, KIVO_BOOT_BACKUP_DIR) ||
      !Quote(szQBackup, szBackup)) {
    KLOG_ERR(kModule, "bad parameters");
    return -1;
  }
  int nKept = TakeOverInterruptedInstall(pPlan, nPlan);
  if (nKept != 0) return nKept > 0 ? 0 : -1;
  snprintf(szCmd, sizeof szCmd, "/bin/mkdir -p %s", szQBackup);
  if (UPDTShellExitStatus(szCmd) != 0) {
    KLOG_ERR(kModule, "fail to create %s.", KIVO_BOOT_BACKUP_DIR);
    return -1;
  }
  for (int i = 0; i < nPlan; ++i) {
    const PATCH_INFO *p = &pPlan[i];
    if (p->fneedupdate != 1) continue;
    if (BackUpFile(szBackup, p->part, szCmd)) continue;
    if (p->required) {
      // Never install over an image that has no backup.
      KLOG_ERR(kModule, "fail to backup images. %s", szCmd);
      return -1;
    }
    // An optional image the partition lacks: a copy left from an earlier
    // run (or half of this one) is not its old content and must not be
    // restored; without it the restore removes the new image.
    Path szOld;
    if (JoinPath(szOld, szBackup, p->part)) unlink(szOld);
  }

  // The install replaces the partition's checksum list, so it is kept with
  // the images: restored without it, the old images would be described by
  // the new list and fail every verification.
  Path szList, szOldList;
  if (!JoinPath(szList, KIVO_BOOT_MOUNT_POINT, KIVO_CKSUM_FILE) ||
      !JoinPath(szOldList, szBackup, KIVO_CKSUM_FILE)) {
    KLOG_ERR(kModule, "bad parameters");
    return -1;
  }
  if (IsFile(szList)) {
    if (!BackUpFile(szBackup, KIVO_CKSUM_FILE, szCmd)) {
      KLOG_ERR(kModule, "fail to backup checksum file. %s", szCmd);
      return -1;
    }
  } else if (unlink(szOldList) != 0 && errno != ENOENT) {
    // A list left from an earlier run would be restored onto a partition
    // that had none.
    KLOG_ERR(kModule, "fail to remove old %s/%s [%m]", KIVO_BOOT_BACKUP_DIR, KIVO_CKSUM_FILE);
    return -1;
  }
  if (BeginInstallRecord(pPlan, nPlan, szBackup) != 0) {
    KLOG_ERR(kModule, "fail to write the record of the install");
    return -1;
  }
  return 0;
}

int KIVOBootBackupDone() {
  Path szRecord;
  return RecordPath(szRecord) ? UPDTRecordRemove(szRecord) : -1;
}

int KIVOBootInstallPatch(PATCH_INFO *pPlan, int nPlan, int blSmallUpdate) {
  if (!ValidPlan(pPlan, nPlan)) {
    KLOG_ERR(kModule, "bad parameters");
    return -1;
  }
  // Both records must be readable; neither is used further.
  VERSION_INFO sys = {};
  int nErr = 0;
  if (UPDTReadSystemVersion("/", &sys, &nErr) != 0) {
    KLOG_ERR(kModule, "Failed to get sys (/) info");
    return nErr != 0 ? nErr : -1;
  }
  PATCH_VERSION_INFO patch = {};
  nErr = 0;
  if (UPDTReadPatchVersion(PatchDir(), &patch, &nErr) != 0) {
    KLOG_ERR(kModule, "Failed to get patch (%s) info", PatchDir());
    return nErr != 0 ? nErr : -1;
  }

  unlink(KIVO_BOOT_CKSUM_LIST);
  for (int i = 0; i < nPlan; ++i) {
    const PATCH_INFO *p = &pPlan[i];
    if (p->fneedupdate != 1 || strcmp(p->part, KIVO_CKSUM_FILE) == 0) continue;
    Path szTarget;
    Command szCmd;
    bool blOk;
    if (IsRemovedFromBootPartition(p->file)) {
      QuotedPath szQTarget;
      blOk = JoinPath(szTarget, KIVO_BOOT_MOUNT_POINT, p->file) && Quote(szQTarget, szTarget);
      if (blOk) snprintf(szCmd, sizeof szCmd, "/bin/rm -f %s", szQTarget);
      KLOG_ERR(kModule, "file [%s/%s] is being removed", KIVO_BOOT_MOUNT_POINT, p->file);
    } else {
      if (!blSmallUpdate) {
        if (CollectChecksumLines(p->part, KIVO_BOOT_CKSUM_LIST, szCmd) != 0) {
          KLOG_ERR(kModule, "Fail to get checksum. [%s]", szCmd);
          return -1;
        }
        KLOG_ERR(kModule, "checksum generated by [%s]", szCmd);
      }
      // The image takes the boot partition's name: "rd.bin" becomes "rd.gz".
      blOk = JoinPath(szTarget, KIVO_BOOT_MOUNT_POINT, p->part) &&
             FormatQuoted(szCmd, "/bin/cp -f %s %s", p->file, szTarget);
      KLOG_ERR(kModule, "file [%s] is being copied to [%s]", p->file, szTarget);
    }
    if (!blOk || UPDTShellExitStatus(szCmd) != 0) {
      KLOG_ERR(kModule, "fail to install patch.");
      return -1;
    }
    KLOG_ERR(kModule, "file [%s] process done.", szTarget);
  }

  if (!blSmallUpdate) {
    Path szList;
    Command szCmd;
    if (!JoinPath(szList, KIVO_BOOT_MOUNT_POINT, KIVO_CKSUM_FILE) ||
        !FormatQuoted(szCmd, "/bin/cp -f %s %s", KIVO_BOOT_CKSUM_LIST, szList)) {
      return -1;
    }
    int nRet = UPDTExecute(szCmd);
    if (nRet != 0) {
      KLOG_ERR(kModule, "Cmd [%s] fail, ret = %d [%m]", szCmd, nRet);
      return -1;
    }
    KLOG_ERR(kModule, "checksum file updated by [%s]", szCmd);
  }
  int nRet = UPDTShellWaitStatus("/bin/sync");
  if (nRet != 0) {
    KLOG_ERR(kModule, "Cmd [%s] fail, ret = %d", "/bin/sync", nRet);
    return -1;
  }
  return 0;
}

int KIVOBootRestorePatch(PATCH_INFO *pPlan, int nPlan) {
  if (!ValidPlan(pPlan, nPlan)) {
    KLOG_ERR(kModule, "bad parameters");
    return -1;
  }
  // The images go back onto the partition, never into the bare directory.
  const char *szDevice = nullptr;
  if (!IsMountPoint(KIVO_BOOT_MOUNT_POINT)) {
    szDevice = gUpdtCtx.gblKivoBootPartitions ? KIVO_BOOT_DEVICE
               : gUpdtCtx.gblSupportEmmcBoot  ? KIVO_EMMC_BOOT_DEVICE
                                              : nullptr;
    if (!szDevice || KIVOBootLock(szDevice, 1) != 0) {
      KLOG_ERR(kModule, "fail to mount boot partition %s to restore images",
               szDevice ? szDevice : "(none)");
      return -1;
    }
  }

  bool blFailed = false;
  for (int i = 0; i < nPlan; ++i) {
    const PATCH_INFO *p = &pPlan[i];
    if (p->fneedupdate != 1) {
      KLOG_ERR(kModule, "Skip restoring [%s]", p->part);
      continue;
    }
    KLOG_ERR(kModule, "Restoring [%s]", p->part);
    if (RestoreFile(p->part) != 0) {
      KLOG_ERR(kModule, "Restore [%s] fail, remove it from kivoboot", p->part);
      blFailed = true;
    }
  }
  // The list last, so that it describes the images now in place: the one
  // kept by the backup, or none when the partition had none.
  KLOG_ERR(kModule, "Restoring [%s]", KIVO_CKSUM_FILE);
  if (RestoreFile(KIVO_CKSUM_FILE) != 0) {
    KLOG_ERR(kModule, "Restore [%s] fail, remove it from kivoboot", KIVO_CKSUM_FILE);
    blFailed = true;
  }
  if (szDevice) KIVOBootLock(szDevice, 0);
  if (blFailed) return -1;
  // The old images are back: the backup is no longer the only copy.
  return KIVOBootBackupDone();
}

int UPDTBackupSystemPatch() {
  char rgszName[32][KIVO_PATCH_FILE_SLOT];
  int nName = 0;
  int nRet = -1;
  if (KIVOSystemPatchFileGet(PatchDir(), rgszName, sizeof rgszName, &nName) != 0) {
    KLOG_ERR(kModule, "fail to get system patch file names");
  } else {
    char szDev[32];
    if (KIVODiskSysDevicePathGet(szDev, sizeof szDev) != 0 || UPDTMountRoot(szDev) != 0) {
      KLOG_ERR(kModule, "fail to mount root partition at %s", UPDT_ROOT_MOUNT_POINT);
    } else {
      nRet = CopyRecoveryPatch(rgszName, nName);
    }
  }
  // Also after a failure before the mount: nothing of ours stays mounted.
  UPDTUmount(UPDT_ROOT_MOUNT_POINT);
  return nRet;
}
