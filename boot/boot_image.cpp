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
#include "runbase/reporting.h"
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

// One file of the boot partition as the record of an install knows it.
// The old state is the backup's copy as read back (an image the partition
// lacked has none); the new one the patch's image.
struct BootFile {
  char szName[UPDT_ID_FILE_SIZE];
  int32_t nOld;  // 1: the partition had it, kept in the backup; 0: it had none
  uint32_t ulOldSize, ulOldCrc;
  int32_t nNew;  // 1: the install writes the patch's image (size and CRC below)
  uint32_t ulNewSize, ulNewCrc;
};

// The record of an install in progress, beside the backup: the patch, the
// boot partition it belongs to, the files the install writes (their kept
// copies), the partition's checksum list and the plan's files it leaves
// alone (as they were). Plain 32-bit fields: the same for every build.
struct BootRecord {
  UPDT_PATCH_ID id;
  char szDevice[64];
  uint32_t ulFsType;
  int32_t rgFsId[2];  // the file system's identity (an ext2 file system: its UUID)
  int32_t nParts;
  BootFile rgPart[UPDT_ID_MAX_IMAGES];
  BootFile list;
  int32_t nUntouched;
  BootFile rgUntouched[UPDT_ID_MAX_IMAGES];
};

constexpr uint32_t kExtFsMagic = 0xEF53;

bool BackupDir(Path szBackup) {
  return JoinPath(szBackup, gUpdtCtx.gszVolumePath, KIVO_BOOT_BACKUP_DIR);
}

bool RecordPath(Path szPath) {
  Path szBackup;
  return BackupDir(szBackup) && JoinPath(szPath, szBackup, UPDT_RUN_RECORD_NAME);
}

// The boot partition of the run's kind.
const char *BootDevice() {
  switch (UPDTDeviceKind(&gUpdtCtx)) {
    case UPDT_KIND_X86:
      return KIVO_BOOT_DEVICE;
    case UPDT_KIND_EMMC:
      return KIVO_EMMC_BOOT_DEVICE;
    case UPDT_KIND_JUNIOR:
      break;
  }
  return nullptr;
}

// The mounted partition's device and file system. Only an ext2 file
// system's identity (its UUID) is kept: another one's may be made of the
// device number, which need not survive a reboot.
bool DescribePartition(BootRecord *pRec) {
  struct statfs sfs;
  const char *szDevice = BootDevice();
  if (!szDevice || statfs(KIVO_BOOT_MOUNT_POINT, &sfs) != 0) {
    KLOG_ERR(kModule, "fail to examine the boot partition [%s] [%m]", KIVO_BOOT_MOUNT_POINT);
    return false;
  }
  snprintf(pRec->szDevice, sizeof pRec->szDevice, "%s", szDevice);
  pRec->ulFsType = static_cast<uint32_t>(sfs.f_type);
  if (pRec->ulFsType == kExtFsMagic) memcpy(pRec->rgFsId, &sfs.f_fsid, sizeof pRec->rgFsId);
  return true;
}

// The boot partition's file szName: 1 with its length and CRC-32, 0 when
// it has none, -1 when it cannot be read.
int PartitionFile(const char *szName, uint32_t *pulSize, uint32_t *pulCrc) {
  Path szPath;
  if (!JoinPath(szPath, KIVO_BOOT_MOUNT_POINT, szName)) return -1;
  return UPDTFileCrc32(szPath, pulSize, pulCrc);
}

// How the partition's file compares with what the record knows.
enum class State { kOld, kNew, kOther };

State PartitionState(const BootFile &f) {
  uint32_t ulSize = 0, ulCrc = 0;
  int nHas = PartitionFile(f.szName, &ulSize, &ulCrc);
  if (nHas < 0) return State::kOther;
  if (nHas == 0) return f.nOld ? State::kOther : State::kOld;
  if (f.nOld && ulSize == f.ulOldSize && ulCrc == f.ulOldCrc) return State::kOld;
  if (f.nNew && ulSize == f.ulNewSize && ulCrc == f.ulNewCrc) return State::kNew;
  return State::kOther;
}

// Whether the backup's copy of f is the one the record describes; what is
// wrong with it in szWhy.
bool CopyMatches(const BootFile &f, char *szWhy, size_t cbWhy) {
  Path szBackup, szCopy;
  struct stat st;
  uint32_t ulSize = 0, ulCrc = 0;
  if (!BackupDir(szBackup) || !JoinPath(szCopy, szBackup, f.szName)) {
    snprintf(szWhy, cbWhy, "its name does not fit");
    return false;
  }
  if (lstat(szCopy, &st) != 0) {
    snprintf(szWhy, cbWhy, "it is missing");
    return false;
  }
  if (!KLIBCTrustedFileExists(szCopy) || UPDTFileCrc32(szCopy, &ulSize, &ulCrc) != 1) {
    snprintf(szWhy, cbWhy, "it is not a file of this tool or cannot be read");
    return false;
  }
  if (ulSize != f.ulOldSize || ulCrc != f.ulOldCrc) {
    snprintf(szWhy, cbWhy, "%u bytes, CRC-32 %08x; recorded %u bytes, CRC-32 %08x", ulSize, ulCrc,
             f.ulOldSize, f.ulOldCrc);
    return false;
  }
  return true;
}

// Puts one file back as the record had it. Left alone when it is the old
// one still (the install never reached it); removed when the partition had
// none; copied from the backup otherwise, and read back. 0, or -1 (logged).
int RestoreRecordedFile(const BootFile &f) {
  Path szBackup, szSrc, szDst;
  if (!BackupDir(szBackup) || !JoinPath(szSrc, szBackup, f.szName) ||
      !JoinPath(szDst, KIVO_BOOT_MOUNT_POINT, f.szName)) {
    return -1;
  }
  if (PartitionState(f) == State::kOld) {
    KLOG_ERR(kModule, "[%s] is the old one still, left as it is", f.szName);
    return 0;
  }
  int nRet;
  if (!f.nOld) {
    // No old image: the partition had none. Already gone is restored too.
    nRet = unlink(szDst);
    if (nRet != 0 && errno == ENOENT) nRet = 0;
    KLOG_ERR(kModule, "Removing file [%s], result[%d]", szDst, nRet);
    return nRet;
  }
  char szWhy[128];
  if (!CopyMatches(f, szWhy, sizeof szWhy)) {
    KLOG_ERR(kModule, "the kept copy [%s] does not match its record (%s), not written", szSrc,
             szWhy);
    return -1;
  }
  Command szCmd;
  nRet = FormatQuoted(szCmd, "/bin/cp -f %s %s", szSrc, szDst) ? UPDTShellWaitStatus(szCmd) : -1;
  KLOG_ERR(kModule, "Copying file [%s] as [%s], result[%d]", szSrc, szDst, nRet);
  if (nRet == 0 && PartitionState(f) != State::kOld) {
    KLOG_ERR(kModule, "[%s] does not read back as its kept copy", szDst);
    nRet = -1;
  }
  return nRet;
}

// A file the restore needs from the backup (the partition's differs from
// the old one) whose kept copy fails its check: named in szBad.
bool NeededCopiesMatch(const BootRecord &rec, bool blAll, Path szBad, char *szWhy, size_t cbWhy) {
  for (int i = 0; i <= rec.nParts; ++i) {
    const BootFile &f = i < rec.nParts ? rec.rgPart[i] : rec.list;
    if (!f.nOld || (!blAll && PartitionState(f) == State::kOld)) continue;
    if (!CopyMatches(f, szWhy, cbWhy)) {
      snprintf(szBad, kPathMax, "%s", f.szName);
      return false;
    }
  }
  return true;
}

// Reads the record of an interrupted install: 1 read, 0 none, -1 (told)
// there but not usable.
int LoadRecord(BootRecord *pRec) {
  Path szRecord, szBackup;
  size_t cb = 0;
  if (!RecordPath(szRecord) || !BackupDir(szBackup)) return -1;
  int nRet = UPDTRecordRead(szRecord, pRec, sizeof *pRec, &cb);
  if (nRet == 0) return 0;
  if (nRet < 0 || cb != sizeof *pRec || pRec->nParts < 0 || pRec->nParts > UPDT_ID_MAX_IMAGES ||
      pRec->nUntouched < 0 || pRec->nUntouched > UPDT_ID_MAX_IMAGES) {
    UPDT_NOTICE(kModule,
                "the record of an interrupted install [%s] cannot be read: the boot partition is "
                "left as it is; look at %s, which holds the old boot images, and set it aside "
                "(rename it) before the next update",
                szRecord, szBackup);
    return -1;
  }
  pRec->szDevice[sizeof pRec->szDevice - 1] = '\0';
  for (int i = 0; i < pRec->nParts; ++i) pRec->rgPart[i].szName[UPDT_ID_FILE_SIZE - 1] = '\0';
  for (int i = 0; i < pRec->nUntouched; ++i) {
    pRec->rgUntouched[i].szName[UPDT_ID_FILE_SIZE - 1] = '\0';
  }
  pRec->list.szName[UPDT_ID_FILE_SIZE - 1] = '\0';
  return 1;
}

// Whether the record was made on this boot partition and describes it: the
// same device and file system, the files the install leaves alone as they
// were, and each file it writes the old or the new one, but for one at most
// (the copy a kill cut short). Why not in szWhy.
bool RecordDescribesPartition(const BootRecord &rec, char *szWhy, size_t cbWhy) {
  BootRecord here;
  memset(&here, 0, sizeof here);
  if (!DescribePartition(&here)) {
    snprintf(szWhy, cbWhy, "the boot partition cannot be examined");
    return false;
  }
  if (strcmp(here.szDevice, rec.szDevice) != 0 || here.ulFsType != rec.ulFsType ||
      memcmp(here.rgFsId, rec.rgFsId, sizeof here.rgFsId) != 0) {
    snprintf(szWhy, cbWhy, "it was made on another boot partition");
    return false;
  }
  for (int i = 0; i < rec.nUntouched; ++i) {
    if (PartitionState(rec.rgUntouched[i]) != State::kOld) {
      snprintf(szWhy, cbWhy, "[%s], which the install leaves alone, has changed since",
               rec.rgUntouched[i].szName);
      return false;
    }
  }
  int nOther = 0;
  for (int i = 0; i < rec.nParts; ++i) nOther += PartitionState(rec.rgPart[i]) == State::kOther;
  if (nOther > 1) {
    snprintf(szWhy, cbWhy, "%d images are neither the old nor the new ones", nOther);
    return false;
  }
  return true;
}

// A record that does not describe this boot partition: its directory is
// set aside under a dated name and the run goes on as on an untouched
// partition. 0, or -1 (told) when it cannot be set aside.
int SetBackupAside(const char *szWhy) {
  Path szBackup;
  char szAside[kPathMax + 32];
  if (!BackupDir(szBackup) || UPDTSetAside(szBackup, szAside, sizeof szAside) != 0) {
    UPDT_NOTICE(kModule,
                "the record of an interrupted install in %s cannot be set aside: the boot "
                "partition is left as it is; rename %s by hand before the next update",
                szBackup, szBackup);
    return -1;
  }
  UPDT_NOTICE(kModule,
              "the record of an interrupted install in %s is set aside as %s (%s)",
              szBackup, szAside, szWhy);
  return 0;
}

// Puts back every file of the record and then removes it. With blRefuse,
// nothing is written when a copy the restore needs fails its check (-2,
// told). 0, or -1 when a file failed (the record is kept).
int RestoreFromRecord(const BootRecord &rec, bool blRefuse) {
  Path szBad, szBackup;
  char szWhy[128];
  if (blRefuse && !NeededCopiesMatch(rec, false, szBad, szWhy, sizeof szWhy)) {
    BackupDir(szBackup);
    UPDT_NOTICE(kModule,
                "the kept copy of [%s] in %s does not match its record (%s): the old boot images "
                "cannot be put back, the update is refused and the boot partition is left as it "
                "is; look at %s and set it aside (rename it) to install over the partition as it "
                "is",
                szBad, szBackup, szWhy, szBackup);
    return -2;
  }
  bool blFailed = false;
  for (int i = 0; i <= rec.nParts; ++i) {
    const BootFile &f = i < rec.nParts ? rec.rgPart[i] : rec.list;
    KLOG_ERR(kModule, "Restoring [%s]", f.szName);
    if (RestoreRecordedFile(f) != 0) {
      KLOG_ERR(kModule, "Restore [%s] fail, remove it from kivoboot", f.szName);
      blFailed = true;
    }
  }
  if (blFailed) return -1;
  // The old images are back: the backup is no longer the only copy.
  return KIVOBootBackupDone();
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

// Describes the partition's file szName for the record: for a file the
// install writes, from its copy in the backup szBackup, read back (a short
// or failed copy is caught here, not by reading the partition again) and
// flushed; none kept (an optional image whose copy failed) reads as none,
// which the restore removes; for a file the install leaves alone, from the
// partition. false (logged) when it cannot be read or the copy is not the
// partition's file.
bool DescribeOld(const char *szBackup, const char *szName, bool blWritten, BootFile *pFile) {
  snprintf(pFile->szName, sizeof pFile->szName, "%s", szName);
  Path szPath, szCopy;
  struct stat st;
  if (!JoinPath(szPath, KIVO_BOOT_MOUNT_POINT, szName) || !JoinPath(szCopy, szBackup, szName)) {
    return false;
  }
  pFile->nOld = 0;
  if (blWritten && (lstat(szCopy, &st) != 0 || !S_ISREG(st.st_mode))) return true;
  if (lstat(szPath, &st) != 0) return errno == ENOENT;
  const char *szRead = blWritten ? szCopy : szPath;
  if (UPDTFileCrc32(szRead, &pFile->ulOldSize, &pFile->ulOldCrc) != 1 ||
      static_cast<uint64_t>(st.st_size) != pFile->ulOldSize || (blWritten && !SyncFile(szCopy, 0))) {
    KLOG_ERR(kModule, "fail to keep [%s]: [%s] is not the partition's file", szName, szRead);
    return false;
  }
  pFile->nOld = 1;
  return true;
}

// After the backup: its files and the record of the install reach the disk
// before the first image is replaced.
int BeginInstallRecord(const PATCH_INFO *pPlan, int nPlan, const char *szBackup) {
  static BootRecord rec;
  memset(&rec, 0, sizeof rec);
  if (UPDTPatchIdentity(pPlan, nPlan, &rec.id) != 0 || !DescribePartition(&rec)) return -1;
  for (int i = 0; i < nPlan; ++i) {
    const bool blWritten = pPlan[i].fneedupdate == 1;
    int32_t &n = blWritten ? rec.nParts : rec.nUntouched;
    if (n == UPDT_ID_MAX_IMAGES || strlen(pPlan[i].part) >= UPDT_ID_FILE_SIZE) return -1;
    BootFile *pFile = blWritten ? &rec.rgPart[n] : &rec.rgUntouched[n];
    if (!DescribeOld(szBackup, pPlan[i].part, blWritten, pFile)) return -1;
    for (int k = 0; blWritten && k < rec.id.nImages; ++k) {
      if (strcmp(rec.id.rgImages[k].szFile, pPlan[i].file) != 0) continue;
      pFile->nNew = 1;
      pFile->ulNewSize = rec.id.rgImages[k].ulSize;
      pFile->ulNewCrc = rec.id.rgImages[k].ulCrc;
    }
    ++n;
  }
  // The backup's own name reaches the disk with the volume's directory.
  if (!SyncFile(gUpdtCtx.gszVolumePath, O_DIRECTORY)) return -1;
  Path szRecord;
  if (!DescribeOld(szBackup, KIVO_CKSUM_FILE, true, &rec.list) ||
      !SyncFile(szBackup, O_DIRECTORY) || !RecordPath(szRecord) ||
      UPDTRecordWrite(szRecord, &rec, sizeof rec) != 0) {
    return -1;
  }
  return 0;
}

// An install interrupted after its backup left the record: its backup is
// the only copy of the old images. A record that does not describe this
// partition is set aside (0: a fresh backup follows). The same patch keeps
// the backup (1) when every kept copy matches its record; for another patch
// the old images come back from it first and the backup may be made afresh
// (0). -1 (told): neither can be done, nothing was written.
int TakeOverInterruptedInstall(const PATCH_INFO *pPlan, int nPlan) {
  static BootRecord rec;
  int nRet = LoadRecord(&rec);
  if (nRet <= 0) return nRet;
  char szWhy[128];
  if (!RecordDescribesPartition(rec, szWhy, sizeof szWhy)) return SetBackupAside(szWhy);
  UPDT_PATCH_ID id;
  if (UPDTPatchIdentity(pPlan, nPlan, &id) == 0 && UPDTSamePatch(&id, &rec.id)) {
    Path szBad, szBackup;
    BackupDir(szBackup);
    // A failed verification of this install puts back every file it writes.
    if (!NeededCopiesMatch(rec, true, szBad, szWhy, sizeof szWhy)) {
      UPDT_NOTICE(kModule,
                  "the kept copy of [%s] in %s does not match its record (%s): a failed "
                  "verification could not put the old boot images back, so the interrupted "
                  "install is not finished and the boot partition is left as it is; look at %s "
                  "and set it aside (rename it) to install over the partition as it is",
                  szBad, szBackup, szWhy, szBackup);
      return -1;
    }
    KLOG_ERR(kModule, "keeping the backup of the interrupted install of this patch");
    return 1;
  }
  KLOG_ERR(kModule, "an interrupted install of another patch: restoring its images first");
  if (RestoreFromRecord(rec, true) != 0) {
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
  static BootRecord rec;
  int nRecord = LoadRecord(&rec);
  if (nRecord < 0) return -1;
  if (nRecord == 0) {
    // Nothing was installed over the old images, or they are back already.
    KLOG_ERR(kModule, "no record of an install in %s: nothing to restore", KIVO_BOOT_BACKUP_DIR);
    return 0;
  }
  for (int i = 0; i < nPlan; ++i) {
    if (pPlan[i].fneedupdate != 1) KLOG_ERR(kModule, "Skip restoring [%s]", pPlan[i].part);
  }
  // The images go back onto the partition, never into the bare directory.
  const char *szDevice = nullptr;
  if (!IsMountPoint(KIVO_BOOT_MOUNT_POINT)) {
    szDevice = BootDevice();
    if (!szDevice || KIVOBootLock(szDevice, 1) != 0) {
      KLOG_ERR(kModule, "fail to mount boot partition %s to restore images",
               szDevice ? szDevice : "(none)");
      return -1;
    }
  }
  // The list last, so that it describes the images now in place: the one
  // kept by the backup, or none when the partition had none.
  int nRet = RestoreFromRecord(rec, false);
  if (szDevice) KIVOBootLock(szDevice, 0);
  return nRet;
}

int KIVOBootGroupTakeOver(const PATCH_INFO *pPlan, int nPlan) {
  if (!ValidPlan(pPlan, nPlan)) {
    KLOG_ERR(kModule, "bad parameters");
    return -1;
  }
  static BootRecord rec;
  int nRet = LoadRecord(&rec);
  if (nRet <= 0) return nRet;
  char szWhy[160];
  if (!RecordDescribesPartition(rec, szWhy, sizeof szWhy)) return SetBackupAside(szWhy);
  for (int i = 0; i < rec.nParts; ++i) {
    bool blWrites = false;
    for (int k = 0; k < nPlan && !blWrites; ++k) {
      blWrites = pPlan[k].fneedupdate == 1 && strcmp(pPlan[k].part, rec.rgPart[i].szName) == 0;
    }
    if (!blWrites) {
      Path szBackup;
      BackupDir(szBackup);
      UPDT_NOTICE(kModule,
                  "the group update does not write [%s], which the interrupted install recorded "
                  "in %s changes: refused, the boot partition and %s are left as they are; run "
                  "the patch of that install again, or another patch without -g (it puts the old "
                  "images back first), or a group update that writes every image it names",
                  rec.rgPart[i].szName, szBackup, szBackup);
      return -1;
    }
  }
  snprintf(szWhy, sizeof szWhy, "the group update rewrites every image it names");
  return SetBackupAside(szWhy);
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
