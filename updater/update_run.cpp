#include "updater/update_run.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <new>

#include "boot/boot_image.h"
#include "boot/boot_lock.h"
#include "boot/bootloader_script.h"
#include "boot/checksum.h"
#include "flash/flash_plan.h"
#include "flash/flash_record.h"
#include "flash/mtd.h"
#include "flash/patch.h"
#include "lib/conf.h"
#include "lib/error_status.h"
#include "lib/keyvalue.h"
#include "lib/log.h"
#include "lib/proc.h"
#include "lib/trusted_file.h"
#include "lib/volume.h"
#include "runbase/context.h"
#include "updater/placement.h"
#include "runbase/flash_buffer.h"
#include "runbase/reporting.h"
#include "runbase/stop_signal.h"
#include "runbase/util.h"
#include "updater/reboot.h"
#include "updater/service_reset.h"
#include "updater/update_plan.h"
#include "version/capacity.h"
#include "version/upgrade_path.h"
#include "version/version_info.h"

namespace {

const char kModule[] = "updater";

// Where the boot partition is mounted while its images change, and the
// eMMC kind's boot partition.
const char kBootMount[] = KIVO_BOOT_MOUNT_POINT;
const char kEmmcBootDevice[] = KIVO_EMMC_BOOT_DEVICE;
const char kSystemVersionFile[] = "/etc.defaults/VERSION";
// Told to the user when the flash driver's buffer cannot be had.
const char kRebootMessage[] = "Please reboot the system and upgrade immediately.";

// The KivoBoot kind verifies the installed images up to UPDT_VERIFY_ATTEMPTS
// times, each after giving the boot partition back for a while.
constexpr int kVerifyAttempts = UPDT_VERIFY_ATTEMPTS;
constexpr unsigned kVerifyPauseSeconds = 5;

// Where a step hands the run over to.
enum class Next {
  kGoOn,            // the next step of the normal sequence
  kRebootDecision,  // straight to the reboot decision (no post-action)
  kRollback,        // the rollback decision
  kCommonExit,
  kFailureReport,   // without the common exit: there is no start directory
};

// Records the run's error code and the letter of the phase that failed.
Next Fail(int nErr, char chPhase, Next next) {
  gUpdtCtx.nErr = nErr;
  gUpdtCtx.chPhase = chPhase;
  return next;
}

// ---- preparation -------------------------------------------------------------------

// Keeps the working directory to come back to at the end.
Next OpenStartDir() {
  int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    int nErrno = errno;
    KLOG_ERR(kModule, "fail to open current directory. errno=%d, %s", nErrno, strerror(nErrno));
    return Fail(UPDT_ERR_OPEN_START_DIR, 'A', Next::kFailureReport);
  }
  gUpdtCtx.fdStartDir = fd;
  return Next::kGoOn;
}

Next FailToEnter(int nErrno) {
  KLOG_ERR(kModule, "fail to chdir, errno = %d, %s", nErrno, strerror(nErrno));
  return Fail(UPDT_ERR_ENTER_PATCH_DIR, 'A', Next::kCommonExit);
}

// Enters szDir and keeps its absolute path as the patch directory.
Next EnterPatchDir(const char *szDir) {
  if (chdir(szDir) != 0) return FailToEnter(errno);
  char szCwd[sizeof gUpdtCtx.gszPatchDir];
  if (!getcwd(szCwd, sizeof szCwd)) return FailToEnter(errno);
  memcpy(gUpdtCtx.gszPatchDir, szCwd, sizeof szCwd);
  return Next::kGoOn;
}

// The patch is the directory of the program; a bare program name means the
// volume's "upd@te".
Next EnterPatchDirOf(const char *szArgv0) {
  char szDir[sizeof gUpdtCtx.gszPatchDir];
  const char *pSlash = szArgv0 ? strrchr(szArgv0, '/') : nullptr;
  if (!pSlash) {
    snprintf(szDir, sizeof szDir, "%s/upd@te", gUpdtCtx.gszVolumePath);
  } else {
    // A directory cut to the buffer would be another (a parent) directory.
    size_t cchDir = static_cast<size_t>(pSlash - szArgv0);
    if (cchDir >= sizeof szDir) return FailToEnter(ENAMETOOLONG);
    memcpy(szDir, szArgv0, cchDir);
    szDir[cchDir] = '\0';
  }
  return EnterPatchDir(szDir);
}

// The file names and the version gate, as planned: their lines, the
// analysis' notes and, on a network install, the check of the system on
// disk, which only the run makes (it mounts it).
Next VersionGate(UPDT_RUN_PLAN *pPlan) {
  KLIBCLogHoldRelease(&pPlan->rgLog[UPDT_STEP_GATE]);
  if (!pPlan->blAnalysed) {
    const int nErr = pPlan->rgnStepErr[UPDT_STEP_GATE];
    if (nErr != 0) return Fail(nErr, 'A', Next::kCommonExit);
    return Next::kGoOn;
  }
  // The log line names the errno that the analysis left.
  errno = pPlan->nAnalysisErrno;
  int nRet = UPDTFinishAnalysis(gUpdtCtx.gblNetworkInstall, pPlan->nAnalysis,
                                &gUpdtCtx.patchVersion, &pPlan->notes);
  if (nRet != 0) {
    KLOG_ERR(kModule, "fail to analyze, error = %d, %s", nRet, strerror(errno));
    return Fail(nRet, 'A', Next::kCommonExit);
  }
  return Next::kGoOn;
}

// ---- flash phase -------------------------------------------------------------------

// The flash driver's buffer: reserved before any flash work, released at the
// end. A kernel without it (ENOSYS) is no failure.
bool FlashBufferCall(int nReserve) {
  if (UPDTFlashDriverBuffer(nReserve) == 0) return true;
  int nErrno = errno;
  KLOG_ERR(kModule, "fail to malloc mtd driver buffer, error = %d, %s", nErrno, strerror(nErrno));
  if (nErrno == ENOSYS) return true;
  UPDTSetUserMessage(kRebootMessage, 1);
  return false;
}

// The verification writes cksum's output to a fixed name in /tmp; when that
// name cannot be made the tool's own file, no attempt can succeed, so it is
// found out before the images are installed, and said once.
bool CanVerifyImages() {
  if (KIVOCksumTmpPrepare() == 0) return true;
  int nErrno = errno;
  KLOG_ERR(kModule, "cannot verify images: %s cannot be used, errno = %d, %s", KIVO_CKSUM_TMP,
           nErrno, strerror(nErrno));
  return false;
}

// The KivoBoot partition held open (unlocked) for the install; it is
// locked again on every way out of it.
class BootPartitionOpen {
 public:
  BootPartitionOpen() = default;
  ~BootPartitionOpen() { Close(); }
  BootPartitionOpen(const BootPartitionOpen &) = delete;
  BootPartitionOpen &operator=(const BootPartitionOpen &) = delete;

  bool Open() {
    if (KIVOBootPartitionUnlock() != 0) {
      KLOG_ERR(kModule, "fail to unlock boot partition");
      return false;
    }
    blOpen_ = true;
    return true;
  }
  void Close() {
    if (blOpen_) KIVOBootPartitionLock();
    blOpen_ = false;
  }

 private:
  bool blOpen_ = false;
};

// Boot images in the KivoBoot partition, opened and closed through its lock.
Next UpdateKivoBoot(UPDT_RUN_PLAN *pRun, const UPDT_OPTIONS *pOptions) {
  PATCH_INFO *pPlan = gUpdtCtx.gPatchInfo;
  const int nPlan = gUpdtCtx.gnPatchInfo;
  const bool blGroup = gUpdtCtx.gblGroupUpdate != 0;

  BootPartitionOpen partition;
  if (!partition.Open()) return Fail(UPDT_ERR_BOOT_PARTITION, 'P', Next::kCommonExit);
  UPDTSetProgress('P', 10);
  UPDTPlanBootAgain(pRun);
  KLIBCLogHoldRelease(&pRun->rgLog[UPDT_STEP_BOOT]);
  if (!pRun->blBootPlanned) {
    return Fail(pRun->rgnStepErr[UPDT_STEP_BOOT], 'P', Next::kCommonExit);
  }
  UPDTSetProgress('P', 30);
  // A group update keeps no backup; it deals with the record of an
  // interrupted install instead.
  if ((blGroup ? KIVOBootGroupTakeOver(pPlan, nPlan) : KIVOBootBackupPatch(pPlan, nPlan)) != 0 ||
      UPDTStopRequested("Backing up the boot images")) {
    KLOG_ERR(kModule, "failed to backup images");
    return Fail(UPDT_ERR_BACKUP, 'P', Next::kCommonExit);
  }
  UPDTSetProgress('P', 40);
  if (!pOptions->blSmallUpdate && !CanVerifyImages()) {
    return Fail(UPDT_ERR_BOOT_PARTITION, 'P', Next::kCommonExit);
  }

  for (int nRetry = 0;;) {
    if (KIVOBootInstallPatch(pPlan, nPlan, pOptions->blSmallUpdate ? 1 : 0) != 0 ||
        UPDTStopRequested("Installing the boot images")) {
      KLOG_ERR(kModule, "failed to install images");
      if (!blGroup) KIVOBootRestorePatch(pPlan, nPlan);
      return Fail(UPDT_ERR_INSTALL, 'P', Next::kCommonExit);
    }
    UPDTSetProgress('P', 60);
    if (pOptions->blSmallUpdate) break;

    // The images are read back from a freshly mounted partition.
    partition.Close();
    sleep(kVerifyPauseSeconds);
    if (!partition.Open()) return Fail(UPDT_ERR_BOOT_PARTITION, 'P', Next::kCommonExit);
    // A termination request during the pause or the verification (a Ctrl-C
    // ends cksum with it) fails the verification for good: no further
    // attempt.
    bool blStop = UPDTStopRequested("Verifying the boot images");
    if (!blStop && KIVOBootVerifyPatch(kBootMount) == 0) break;
    blStop = blStop || UPDTStopRequested("Verifying the boot images");

    KLOG_ERR(kModule, "failed to verify images, retry %d", nRetry);
    if (blGroup) return Fail(UPDT_ERR_BOOT_PARTITION, 'P', Next::kCommonExit);
    if (++nRetry == kVerifyAttempts || blStop) {
      // Images that never verified are not left to boot from: the old ones
      // come back before the rollback.
      KIVOBootRestorePatch(pPlan, nPlan);
      partition.Close();
      gUpdtCtx.blNoRollback = false;
      return Fail(UPDT_ERR_BOOT_PARTITION, 'P', Next::kRollback);
    }
  }

  // The new images are in place for good: a later failure of the run does
  // not take them back.
  if (!blGroup) KIVOBootBackupDone();
  UPDTSetProgress('P', 70);
  partition.Close();
  UPDTSetProgress('P', 80);
  UPDTSetProgress('P', 100);
  return Next::kGoOn;
}

// The eMMC boot partition, mounted on the boot mount point unless it is
// there already.
void MountEmmcBoot() {
  if (KLIBCTrustedDirMake(kBootMount) != 0) {
    KLOG_ERR(kModule, "Fail to make directory [%s]", kBootMount);
    return;
  }
  FS_INFO *pInfo = nullptr;
  bool blMounted = FSInfoGet(kBootMount, &pInfo) > 0 && pInfo &&
                   strcmp(pInfo->szDevice, kEmmcBootDevice) == 0;
  FSInfoFree(pInfo);
  if (blMounted) {
    KLOG_ERR(kModule, "root [%s] is already mounted on [%s]", kEmmcBootDevice, kBootMount);
    return;
  }
  char szCmd[128];
  snprintf(szCmd, sizeof szCmd, "/bin/mount %s %s %s", "", kEmmcBootDevice, kBootMount);
  if (UPDTShellExitStatus(szCmd) != 0) {
    KLOG_ERR(kModule, "Fail to mount volume [%s] on [%s]", kEmmcBootDevice, kBootMount);
  }
}

// The eMMC boot partition mounted for the install, unmounted on every way
// out of it.
class EmmcBootMounted {
 public:
  EmmcBootMounted() { MountEmmcBoot(); }
  ~EmmcBootMounted() { UPDTUmount(kBootMount); }
  EmmcBootMounted(const EmmcBootMounted &) = delete;
  EmmcBootMounted &operator=(const EmmcBootMounted &) = delete;
};

// Boot images of the eMMC kind; the MTD update follows.
Next UpdateEmmcBoot(UPDT_RUN_PLAN *pRun) {
  PATCH_INFO *pPlan = gUpdtCtx.gEmmcPatchInfo;
  const int nPlan = gUpdtCtx.gnEmmcPatchInfo;

  EmmcBootMounted mounted;
  UPDTSetProgress('P', 10);
  UPDTPlanBootAgain(pRun);
  KLIBCLogHoldRelease(&pRun->rgLog[UPDT_STEP_BOOT]);
  if (!pRun->blBootPlanned) {
    return Fail(pRun->rgnStepErr[UPDT_STEP_BOOT], 'P', Next::kCommonExit);
  }
  UPDTSetProgress('P', 20);
  if ((gUpdtCtx.gblGroupUpdate ? KIVOBootGroupTakeOver(pPlan, nPlan)
                               : KIVOBootBackupPatch(pPlan, nPlan)) < 0 ||
      UPDTStopRequested("Backing up the boot images")) {
    KLOG_ERR(kModule, "failed to backup images");
    return Fail(UPDT_ERR_BACKUP, 'P', Next::kCommonExit);
  }
  UPDTSetProgress('P', 30);
  if (!CanVerifyImages()) return Fail(UPDT_ERR_BOOT_PARTITION, 'P', Next::kCommonExit);
  // Installed as a full update also for -r: the verification below reads the
  // boot partition's checksum list, which only a full install rewrites; with
  // the old list every changed image would fail it and be rolled back.
  // A group update made no backup: a restore would delete the images it
  // cannot find there and leave the partition without a kernel.
  if (KIVOBootInstallPatch(pPlan, nPlan, 0) != 0 ||
      UPDTStopRequested("Installing the boot images")) {
    KLOG_ERR(kModule, "failed to install images");
    if (!gUpdtCtx.gblGroupUpdate) KIVOBootRestorePatch(pPlan, nPlan);
    return Fail(UPDT_ERR_INSTALL, 'P', Next::kCommonExit);
  }
  UPDTSetProgress('P', 40);
  if (KIVOBootVerifyPatch(kBootMount) != 0 || UPDTStopRequested("Verifying the boot images")) {
    KLOG_ERR(kModule, "failed to verify images");
    if (!gUpdtCtx.gblGroupUpdate) KIVOBootRestorePatch(pPlan, nPlan);
    return Fail(UPDT_ERR_BOOT_PARTITION, 'P', Next::kCommonExit);
  }
  UPDTSetProgress('P', 50);
  return Next::kGoOn;
}

// "PATCHDIR/b@ckup", for the notices.
const char *BackupDirShown() {
  static char szDir[sizeof gUpdtCtx.gszPatchDir + sizeof UPDT_BACKUP_DIR + 1];
  snprintf(szDir, sizeof szDir, "%s/%s", gUpdtCtx.gszPatchDir, UPDT_BACKUP_DIR);
  return szDir;
}

// Another patch after an interrupted run that kept no dumps, which it
// cannot take over.
Next RefuseWithoutDumps(const char *szBuild) {
  KLOG_ERR(kModule, "the interrupted update kept no dumps: the old flash cannot be restored");
  UPDT_NOTICE(kModule,
              "An interrupted group update (build %s) left %s without dumps, and this patch does "
              "not rewrite every partition it changed: only that patch can finish it. Run it "
              "again with -g.",
              szBuild, BackupDirShown());
  return Fail(UPDT_ERR_BACKUP, 'P', Next::kCommonExit);
}

// What the plan made of the record of an interrupted update, carried out:
// a record that does not describe the chip is set aside, another patch
// gets the old flash back from the dumps (and its flash planned again from
// the chip), a refusal says how out. The same patch finishes the update,
// another after a run without dumps takes it over (said with the plan).
Next CarryOutRecord(UPDT_RUN_PLAN *pRun) {
  KLIBCLogHoldRelease(&pRun->rgLog[UPDT_STEP_RECORD]);
  switch (pRun->eRecord) {
    case UPDT_RECORD_NONE:
    case UPDT_RECORD_ADOPT:
      return Next::kGoOn;
    case UPDT_RECORD_UNREADABLE:
      KLOG_ERR(kModule,
               "cannot read the record of an interrupted update, the flash is left as it is");
      UPDT_NOTICE(kModule,
                  "The record in %s cannot be read: the flash may be half written and the dumps "
                  "there the only copy of the old flash. Run the patch of the interrupted update "
                  "again, or move %s away to update the flash as it is now.",
                  BackupDirShown(), BackupDirShown());
      return Fail(UPDT_ERR_BACKUP, 'P', Next::kCommonExit);
    case UPDT_RECORD_SET_ASIDE: {
      char szAside[sizeof gUpdtCtx.gszPatchDir + 64];
      if (UPDTFlashRecordSetAside(gUpdtCtx.pFlashRecord, szAside, sizeof szAside) != 0) {
        UPDT_NOTICE(kModule,
                    "The record of an interrupted update in %s does not describe this chip (%s) "
                    "and cannot be set aside: move %s away to update the flash as it is now.",
                    BackupDirShown(), pRun->szRecordWhy, BackupDirShown());
        return Fail(UPDT_ERR_BACKUP, 'P', Next::kCommonExit);
      }
      UPDT_NOTICE(kModule,
                  "The record of an interrupted update in %s does not describe this chip (%s): "
                  "set aside as %s, the flash is updated as it is now.",
                  BackupDirShown(), pRun->szRecordWhy, szAside);
      return Next::kGoOn;
    }
    case UPDT_RECORD_NO_DUMPS:
      return RefuseWithoutDumps(pRun->szRecordBuild);
    case UPDT_RECORD_BAD_DUMPS:
      UPDT_NOTICE(kModule,
                  "A dump in %s is not what was read from the chip (see above): the flash cannot "
                  "be restored from it and is left as it is. Look at %s; moving it away lets an "
                  "update write the flash as it is now, without a copy of the old flash.",
                  BackupDirShown(), BackupDirShown());
      return Fail(UPDT_ERR_BACKUP, 'P', Next::kCommonExit);
    case UPDT_RECORD_FINISH:
      KLOG_ERR(kModule, "finishing the interrupted update of this patch");
      return Next::kGoOn;
    case UPDT_RECORD_RESTORE:
      break;
  }
  KLOG_ERR(kModule, "an interrupted update of another patch: restoring the flash it changed");
  if (UPDTRestoreFromRecord() != 0) {
    KLOG_ERR(kModule, "fail to restore the flash of the interrupted update");
    UPDT_NOTICE(kModule,
                "The flash changed by an interrupted update could not be restored from %s; it is "
                "kept. Run the patch of the interrupted update (build %s) again.",
                BackupDirShown(), pRun->szRecordBuild);
    return Fail(UPDT_ERR_BACKUP, 'P', Next::kCommonExit);
  }
  // The flash is the old one again: its dumps are no longer the only copy.
  UPDTFlashRecordEnd(gUpdtCtx.pFlashRecord);
  pRun->blRestored = true;
  return Next::kGoOn;
}

// MTD flash: plan, back up, write. The eMMC kind reports it in the upper
// half of the flash progress.
Next UpdateMtd(UPDT_RUN_PLAN *pRun, bool blEmmc) {
  Next next = CarryOutRecord(pRun);
  if (next != Next::kGoOn) return next;
  if (pRun->blRestored) UPDTPlanFlashAgain(pRun);
  KLIBCLogHoldRelease(&pRun->rgLog[UPDT_STEP_FLASH]);
  const int nFlashErr = pRun->rgnStepErr[UPDT_STEP_FLASH];
  if (nFlashErr != 0 && !pRun->blFlashPlanRefused && !pRun->blAdoptRefused) {
    return Fail(nFlashErr, 'P', Next::kCommonExit);  // the directory
  }

  UPDTSetProgress('P', blEmmc ? 60 : 10);
  if (pRun->blFlashPlanRefused) return Fail(nFlashErr, 'P', Next::kCommonExit);
  const bool blAdopt = pRun->eRecord == UPDT_RECORD_ADOPT;
  if (blAdopt) {
    if (pRun->blAdoptRefused) return RefuseWithoutDumps(pRun->szRecordBuild);
    UPDT_NOTICE(kModule,
                "An interrupted group update (build %s) left %s without dumps; this patch "
                "rewrites every partition it changed and goes on without dumps and without "
                "rollback of the flash.",
                pRun->szRecordBuild, BackupDirShown());
  }
  UPDTSetProgress('P', blEmmc ? 70 : 20);
  if ((!gUpdtCtx.gblGroupUpdate && !blAdopt &&
       UPDTBackupOldPartition(gUpdtCtx.pPartDir, gUpdtCtx.nPartDir) < 0) ||
      UPDTStopRequested("Backing up the flash")) {
    KLOG_ERR(kModule, "fail to backup old patch info ");
    return Fail(UPDT_ERR_BACKUP, 'P', Next::kCommonExit);
  }
  UPDTSetProgress('P', blEmmc ? 80 : 60);
  if (UPDTDoPatch(gUpdtCtx.pPartDir, gUpdtCtx.nPartDir) < 0) {
    KLOG_ERR(kModule, "fail to patch new binaries!!");
    // Every change is announced in the record first: with none announced
    // the flash is as it was, and a rollback would only erase partitions
    // to write the same bytes back.
    if (!UPDTFlashRecordChanged(gUpdtCtx.pFlashRecord)) {
      KLOG_ERR(kModule, "the flash was not changed, nothing to roll back");
      return Fail(UPDT_ERR_PATCH, 'P', Next::kCommonExit);
    }
    gUpdtCtx.blNoRollback = false;
    return Fail(UPDT_ERR_PATCH, 'P', Next::kRollback);
  }
  UPDTSetProgress('P', 100);
  gUpdtCtx.nErr = 0;
  return Next::kGoOn;
}

// The kind's plans are in the run context (the plan loaded them).
void SayKind(UPDT_DEVICE_KIND kind) {
  switch (kind) {
    case UPDT_KIND_X86:
      KLOG_ERR(kModule, "The KivoBoot partitions exist.");
      return;
    case UPDT_KIND_EMMC:
      KLOG_ERR(kModule, "The Emmc exist.");
      break;
    case UPDT_KIND_JUNIOR:
      break;
  }
  KLOG_ERR(kModule, "This is junior, gszDevMtdPartition=[%s]", gUpdtCtx.gszDevMtdPartition);
}

// After the flash work, or instead of it: a group or small update has no
// post-action.
Next AfterFlash(const UPDT_OPTIONS *pOptions) {
  if (gUpdtCtx.gblGroupUpdate || pOptions->blSmallUpdate) {
    UPDTSetProgress('C', 100);
    KLOG_ERR(kModule, "==== Finish updater post-action ====");
    return Next::kRebootDecision;
  }
  return Next::kGoOn;
}

// A patch that writes no flash after an interrupted flash update: the
// half written flash gets its old content back from the dumps first, as
// for any other patch, or the run is refused and "b@ckup" kept.
Next SkipFlash(UPDT_RUN_PLAN *pRun, const UPDT_OPTIONS *pOptions) {
  if (pRun->eKind != UPDT_KIND_X86) {  // no MTD flash there
    UPDTPlanRecordWithoutFlash(pRun);
    Next next = CarryOutRecord(pRun);
    if (next != Next::kGoOn) return next;
  }
  KLOG_ERR(kModule, "==== Skip flash update ====");
  UPDTSetProgress('C', 0);
  gUpdtCtx.blNoRollback = true;
  gUpdtCtx.nErr = 0;
  return AfterFlash(pOptions);
}

Next FlashPhase(UPDT_RUN_PLAN *pRun, const UPDT_OPTIONS *pOptions) {
  KLOG_ERR(kModule, "==== Start flash update ====");
  KLOG_ERR(kModule, "This is X86 platform");
  const UPDT_DEVICE_KIND kind = pRun->eKind;
  SayKind(kind);

  // Back into the patch directory by its absolute path: the start
  // directory handle stays the one taken at the start of the run.
  Next next = EnterPatchDir(gUpdtCtx.gszPatchDir);
  if (next != Next::kGoOn) return next;

  UPDTSetProgress('A', 10);
  if (!FlashBufferCall(1)) return Fail(UPDT_ERR_FLASH_BUFFER, 'A', Next::kCommonExit);
  UPDTSetProgress('P', 0);
  if (!KIVORedBootUpdCheckAndApply()) {
    KLOG_ERR(kModule, "fail to check if the uboot update is needed");
    return Fail(UPDT_ERR_PREPARE, 'P', Next::kCommonExit);
  }
  // The record and the flash are planned from the chip as the run has it
  // now: with the flash driver's buffer reserved, reading it is flash work,
  // and after the boot-loader script, which may have changed it.
  const bool blMtd = kind != UPDT_KIND_X86;
  if (blMtd && pRun->rgnStepErr[UPDT_STEP_BOOT] == 0) UPDTPlanMtdAgain(pRun);

  switch (kind) {
    case UPDT_KIND_X86:
      next = UpdateKivoBoot(pRun, pOptions);
      break;
    case UPDT_KIND_EMMC:
      next = UpdateEmmcBoot(pRun);
      if (next == Next::kGoOn) {
        next = UpdateMtd(pRun, true);
        // The new boot images are in place by now: an MTD step that ends
        // the run before the flash is written (no rollback follows) takes
        // them back, so that they never boot with the old flash. A group
        // update keeps what it wrote.
        if (next == Next::kCommonExit && !gUpdtCtx.gblGroupUpdate) {
          KIVOBootRestorePatch(gUpdtCtx.gEmmcPatchInfo, gUpdtCtx.gnEmmcPatchInfo);
        }
      }
      break;
    case UPDT_KIND_JUNIOR:
      next = UpdateMtd(pRun, false);
      break;
  }
  if (next != Next::kGoOn) return next;

  KLOG_ERR(kModule, "==== Finish flash update ====");
  UPDTSetProgress('C', 0);
  gUpdtCtx.blNoRollback = false;
  return AfterFlash(pOptions);
}

// ---- post-action, reboot decision, reports -----------------------------------------

bool IsMiniDock() {
  static int gnMiniDock = -1;
  if (gnMiniDock < 0) gnMiniDock = KLIBCConfFlagGet("minidock");
  return gnMiniDock == 1;
}

Next PostAction() {
  if (!IsMiniDock() && UPDTBackupSystemPatch() != 0 && KLIBCConfSupportDualHead()) {
    KLOG_ERR(kModule, "Failed to backup image");
    return Fail(UPDT_ERR_SYSTEM_PATCH, 'C', Next::kRollback);
  }
  // A termination request during the copy (a Ctrl-C may have ended a cp of
  // it) fails the copy, before the archive is placed.
  if (UPDTStopRequested("Backing up the recovery patch")) {
    return Fail(UPDT_ERR_SYSTEM_PATCH, 'C', Next::kRollback);
  }
  if (UPDTPlaceUpgradeArchive() < 0 || UPDTStopRequested("Placing the archive")) {
    UPDTCleanUpgradeFiles();
    KLOG_ERR(kModule, "Fail to move/extract hda1 and packages!!");
    return Fail(UPDT_ERR_PLACE_ARCHIVE, 'C', Next::kRollback);
  }
  UPDTSetProgress('C', 70);
  UPDTMovePackages();
  UPDTSetProgress('C', 100);
  KLOG_ERR(kModule, "==== Finish updater post-action ====");
  return Next::kGoOn;
}

// A rewritten boot loader needs the device powered off and on, not just
// restarted: the reboot command is replaced and the hardware daemon stopped.
Next RebootDecision() {
  bool blBootLoader = false;
  for (const PATCH_INFO &e : gUpdtCtx.gPatchInfo) {
    if (e.file && strcmp(e.file, UPDT_BOOT_LOADER_FILE) == 0 && e.fneedupdate == 1) {
      blBootLoader = true;
      break;
    }
  }
  if (!blBootLoader) {
    gUpdtCtx.nErr = 0;
    return Next::kGoOn;
  }
  KLOG_ERR(kModule,
           "Boot loader is upgraded, and poweroff is required, replacing the original reboot.");
  int nRet = UPDTReplaceReboot();
  // A termination request while the commands were replaced fails the
  // replacement, whose rollback puts them back.
  if (nRet == 0 && UPDTStopRequested("Replacing the reboot command")) nRet = -1;
  // A failure reported as -1 would end in the record "C:1", which reads as
  // progress; it is recorded as the exit status it becomes anyway.
  if (nRet < 0) nRet = 255;
  if (nRet != 0) return Fail(nRet, 'C', Next::kRollback);
  gUpdtCtx.nErr = 0;
  gUpdtCtx.chPhase = 'C';
  int nPid = KLIBCPidFileRead(UPDT_BEXMD_PID_FILE);
  if (nPid > 0) {
    KLOG_ERR(kModule, "Send SIGTERM to Bexmd");
    kill(nPid, SIGTERM);
  }
  return Next::kGoOn;
}

// The record goes first, flushed: a run killed while the dumps go must
// not leave a record that trusts dumps partly gone.
void RemoveBackupDir() {
  const char *szPath = BackupDirShown();
  if (UPDTFlashRecordEnd(gUpdtCtx.pFlashRecord) != 0) {
    KLOG_ERR(kModule, "fail to remove the record in %s, the dumps stay", szPath);
    return;
  }
  int nRet = KLIBCProcExeclDefault("/bin/rm", "-rf", szPath);
  if (nRet != 0) KLOG_ERR(kModule, "fail to remove %s [%d]", szPath, nRet);
}

void SuccessReport(const UPDT_OPTIONS *pOptions) {
  gUpdtCtx.chPhase = pOptions->blFinishS ? 'S' : 'R';
  UPDTSetProgress(gUpdtCtx.chPhase, 0);
  const char szDone[] = "Congratulations!! The update has been completed!!";
  KLOG_ERR(kModule, "%s", szDone);
  UPDTLogWrite(szDone);
  if (UPDTDeviceKind(&gUpdtCtx) == UPDT_KIND_EMMC && !gUpdtCtx.gblGroupUpdate) KIVOBootBackupDone();
  RemoveBackupDir();
  UPDTPlacementDone();
}

void RollbackDecision() {
  // The dumps stay while the flash is neither the old nor the new system:
  // the next run finishes or undoes the update from them.
  bool blFlashOld = !UPDTFlashRecordChanged(gUpdtCtx.pFlashRecord);
  if (!gUpdtCtx.blNoRollback && !gUpdtCtx.gblGroupUpdate) {
    UPDTRestoreReboot();
    if (UPDTDeviceKind(&gUpdtCtx) == UPDT_KIND_EMMC) {
      KIVOBootRestorePatch(gUpdtCtx.gEmmcPatchInfo, gUpdtCtx.gnEmmcPatchInfo);
    }
    // A run that took over a flash left half written without dumps has
    // no old flash to give back; its record stays for the next run.
    if (!UPDTFlashRecordKeepsDumps(gUpdtCtx.pFlashRecord)) {
      KLOG_ERR(kModule, "no dumps of the old flash: %s stays for the next run", UPDT_BACKUP_DIR);
    } else if (UPDTRollBack(gUpdtCtx.pPartDir, gUpdtCtx.nPartDir) < 0) {
      KLOG_ERR(kModule, "UPDTRollBack() fail");
    } else {
      blFlashOld = true;
    }
    UPDTCleanUpgradeFiles();
  }
  if (blFlashOld) {
    RemoveBackupDir();
  } else {
    KLOG_ERR(kModule, "the flash is not restored: %s stays for the next run", UPDT_BACKUP_DIR);
  }
}

int FailureReport() {
  char szBuild[16] = "";
  if (KLIBCFileGetKeyValue(kSystemVersionFile, "buildnumber", szBuild, sizeof szBuild, 0) < 1) {
    KLOG_ERR(kModule, "Failed to get build number " KLIBC_ERR_FMT, KLIBC_ERR_ARGS);
  } else if (strcmp(szBuild, UPDT_SERVICE_RESET_BUILD) == 0) {
    KLOG_ERR(kModule, "Start reset reason for v.%s ", szBuild);
    UPDTResetServiceReason();
  } else {
    KLOG_ERR(kModule, "No need to reset reason for v.%s ", szBuild);
  }
  char szMsg[64];
  snprintf(szMsg, sizeof szMsg, "Failed to accomplish the update! (errno = %d)", gUpdtCtx.nErr);
  KLOG_ERR(kModule, "%s", szMsg);
  UPDTLogWrite(szMsg);
  UPDTSetProgress(gUpdtCtx.chPhase, -gUpdtCtx.nErr);
  return gUpdtCtx.nErr;
}

int CommonExit() {
  if (!FlashBufferCall(0)) gUpdtCtx.nErr = UPDT_ERR_FLASH_BUFFER;
  free(gUpdtCtx.pPartDir);
  gUpdtCtx.pPartDir = nullptr;
  gUpdtCtx.nPartDir = 0;
  bool blBack = fchdir(gUpdtCtx.fdStartDir) == 0;
  close(gUpdtCtx.fdStartDir);
  gUpdtCtx.fdStartDir = -1;
  if (!blBack) gUpdtCtx.nErr = UPDT_ERR_RETURN_START_DIR;
  if (gUpdtCtx.nErr == 0) {
    UPDTSetProgress(gUpdtCtx.chPhase, 0);
    return 0;
  }
  return FailureReport();
}

// The run's plan and its flash record, freed with the run; the record is
// given to the flash engine through the run context while the run lasts.
class RunPlan {
 public:
  RunPlan() : record(new (std::nothrow) UPDT_FLASH_RUN_RECORD()) {
    gUpdtCtx.pFlashRecord = record.get();
  }
  ~RunPlan() {
    UPDTPlanFree(&plan);
    gUpdtCtx.pFlashRecord = nullptr;
  }
  RunPlan(const RunPlan &) = delete;
  RunPlan &operator=(const RunPlan &) = delete;
  UPDT_RUN_PLAN plan{};
  // On the heap: it holds a whole FIS directory.
  std::unique_ptr<UPDT_FLASH_RUN_RECORD> record;
};

}  // namespace

int UPDTRun(const char *szArgv0, const UPDT_OPTIONS *pOptions) {
  gUpdtCtx.blDecompress = pOptions->blDecompress;
  RunPlan run;
  Next next = OpenStartDir();
  if (next == Next::kFailureReport) return FailureReport();
  next = EnterPatchDirOf(szArgv0);
  // Every decision first, nothing written; then the plan is carried out.
  if (next == Next::kGoOn) {
    UPDTPlanRun(pOptions, UPDT_PLAN_CHIP_AT_ITS_STEP, &run.plan);
    next = VersionGate(&run.plan);
  }
  // From the first change on, a termination signal fails the step it
  // arrives in instead of ending the process half-way.
  if (next == Next::kGoOn) UPDTStopSignalsHold();
  if (next == Next::kGoOn) {
    next = run.plan.blNoFlash ? SkipFlash(&run.plan, pOptions) : FlashPhase(&run.plan, pOptions);
  }
  if (next == Next::kGoOn) next = PostAction();
  if (next == Next::kGoOn || next == Next::kRebootDecision) next = RebootDecision();
  if (next == Next::kGoOn) {
    SuccessReport(pOptions);
  } else if (next == Next::kRollback) {
    RollbackDecision();
  }
  int nRet = CommonExit();
  UPDTStopSignalsRelease(nRet != 0);
  return nRet;
}
