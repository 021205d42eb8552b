#include "updater/update_plan.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "boot/boot_image.h"
#include "boot/checksum.h"
#include "flash/flash_plan.h"
#include "flash/mtd.h"
#include "lib/keyvalue.h"
#include "runbase/context.h"
#include "version/capacity.h"
#include "version/version_info.h"

namespace {

const char kModule[] = "updater";

// The unique text of the patch and of the system: at most 128 characters.
constexpr size_t kUniqueLen = 128;

// The lines logged while *pPlan's step is decided go into its hold.
class Holding {
 public:
  Holding(UPDT_RUN_PLAN *pPlan, UPDT_PLAN_STEP step) { KLIBCLogHoldStart(&pPlan->rgLog[step]); }
  ~Holding() { KLIBCLogHoldStop(); }
  Holding(const Holding &) = delete;
  Holding &operator=(const Holding &) = delete;
};

// The plan's refusal: the first step that refuses. The version gate's
// phase is the analysis, every later one the flash phase.
void Settle(UPDT_RUN_PLAN *pPlan) {
  pPlan->nErr = 0;
  pPlan->chPhase = 'A';
  pPlan->eRefusedAt = UPDT_STEP_GATE;
  for (int i = 0; i < UPDT_PLAN_STEPS; ++i) {
    if (pPlan->rgnStepErr[i] == 0) continue;
    pPlan->nErr = pPlan->rgnStepErr[i];
    pPlan->chPhase = i == UPDT_STEP_GATE ? 'A' : 'P';
    pPlan->eRefusedAt = static_cast<UPDT_PLAN_STEP>(i);
    return;
  }
}

bool Refuse(UPDT_RUN_PLAN *pPlan, int nErr, UPDT_PLAN_STEP step) {
  pPlan->rgnStepErr[step] = nErr;
  Settle(pPlan);
  return false;
}

// A step planned (again): its earlier refusal goes.
void Begin(UPDT_RUN_PLAN *pPlan, UPDT_PLAN_STEP step) {
  KLIBCLogHoldClear(&pPlan->rgLog[step]);
  pPlan->rgnStepErr[step] = 0;
  Settle(pPlan);
}

// A file name with a newline reads as two names wherever names go through
// lines of text: no checksum line can name it, so the copy of the patch for
// System Migration would fail after the flash is written. Such a patch is
// malformed, and refused before anything is written.
bool PatchFileNamesHold() {
  DIR *pDir = opendir(".");
  if (!pDir) return true;  // the analysis reads the patch and says what fails
  bool blHold = true;
  while (const struct dirent *pEnt = readdir(pDir)) {
    if (!strchr(pEnt->d_name, '\n')) continue;
    // Shown on one line, the newline as "\n".
    char szShown[2 * sizeof pEnt->d_name];
    size_t cch = 0;
    for (const char *p = pEnt->d_name; *p && cch + 2 < sizeof szShown; ++p) {
      if (*p == '\n') {
        szShown[cch++] = '\\';
        szShown[cch++] = 'n';
      } else {
        szShown[cch++] = *p;
      }
    }
    szShown[cch] = '\0';
    KLOG_ERR(kModule, "the patch file [%s] has a newline in its name, the patch is refused",
             szShown);
    blHold = false;
    break;
  }
  closedir(pDir);
  return blHold;
}

// A small update must be for the very platform that runs.
bool SmallUpdateIdentityHolds() {
  VERSION_INFO system = {};
  int nErr = 0;
  bool blSame = UPDTReadSystemVersion("/", &system, &nErr) >= 0;

  char szPath[sizeof gUpdtCtx.gszPatchDir + 16];
  snprintf(szPath, sizeof szPath, "%s/VERSION", gUpdtCtx.gszPatchDir);
  char szUnique[kUniqueLen + 1] = "";
  if (blSame) {
    struct stat st;
    if (stat(szPath, &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IRUSR) ||
        st.st_size == 0) {
      KLOG_ERR(kModule, "the file [%s] is not exist", szPath);
      blSame = false;
    }
  }
  if (blSame && KLIBCFileGetKeyValue(szPath, "unique", szUnique, sizeof szUnique, 0) < 1) {
    KLOG_ERR(kModule, "Fail to Read Patch Unique");
    blSame = false;
  }
  if (blSame && strncmp(system.szUnique, szUnique, kUniqueLen) != 0) {
    KLOG_ERR(kModule, "Org Unique = [%s], New Unique=[%s]", system.szUnique, szUnique);
    blSame = false;
  }
  if (!blSame) KLOG_ERR(kModule, "fail to analyze smallupdate Unique");
  return blSame;
}

// The file names, then the version gate of the run's kind: the identity
// of a small update, nothing for a group update, else the analysis, whose
// notes the run writes.
bool PlanGate(const UPDT_OPTIONS *pOptions, UPDT_RUN_PLAN *pPlan) {
  Holding hold(pPlan, UPDT_STEP_GATE);
  if (!PatchFileNamesHold()) return Refuse(pPlan, UPDT_ERR_PATCH_VERSION, UPDT_STEP_GATE);
  if (pOptions->blSmallUpdate) {
    if (!SmallUpdateIdentityHolds()) return Refuse(pPlan, UPDT_ERR_UNIQUE, UPDT_STEP_GATE);
    return true;
  }
  if (gUpdtCtx.gblGroupUpdate) return true;
  memset(&gUpdtCtx.patchVersion, 0, sizeof gUpdtCtx.patchVersion);
  pPlan->blAnalysed = true;
  pPlan->nAnalysis =
      UPDTAnalysePatch(gUpdtCtx.gblNetworkInstall, &gUpdtCtx.patchVersion, &pPlan->notes);
  pPlan->nAnalysisErrno = errno;
  if (pPlan->nAnalysis != 0) return Refuse(pPlan, pPlan->nAnalysis, UPDT_STEP_GATE);
  return true;
}

// The record of an interrupted flash update decides where the flash
// starts from. It is first held against the chip: one that does not
// describe it is set aside and the flash planned as it is. The same patch
// finishes that update (from the directory as it was before it), another
// patch first gets the old flash back from the dumps, once they are known
// to be what was read from the chip. A record that cannot be read, or dumps
// that fail their check, are never overwritten nor used: the run is refused
// before any change. Without blMayFinish (a patch that writes no flash) the
// run never finishes it: the old flash comes back first. Another patch
// after a run that kept no dumps may go on once its plan shows that it
// rewrites everything that run changed (decided with the flash plan).
bool PlanRecord(bool blMayFinish, UPDT_RUN_PLAN *pPlan) {
  Begin(pPlan, UPDT_STEP_RECORD);
  Holding hold(pPlan, UPDT_STEP_RECORD);
  pPlan->eRecord = UPDT_RECORD_NONE;
  pPlan->szRecordWhy[0] = '\0';
  pPlan->szRecordBuild[0] = '\0';
  int nRecord = UPDTFlashRecordLoad(gUpdtCtx.pFlashRecord);
  if (nRecord == 0) return true;
  if (nRecord < 0) {
    pPlan->eRecord = UPDT_RECORD_UNREADABLE;
    return Refuse(pPlan, UPDT_ERR_BACKUP, UPDT_STEP_RECORD);
  }
  if (!UPDTFlashRecordMatchesChip(gUpdtCtx.pFlashRecord, pPlan->szRecordWhy, sizeof pPlan->szRecordWhy)) {
    pPlan->eRecord = UPDT_RECORD_SET_ASIDE;
    return true;
  }
  const UPDT_FLASH_RECORD *pRecord = UPDTFlashRecordGet(gUpdtCtx.pFlashRecord);
  snprintf(pPlan->szRecordBuild, sizeof pPlan->szRecordBuild, "%s", pRecord->id.szBuild);
  const bool blSame =
      blMayFinish && UPDTFlashRecordSamePatch(gUpdtCtx.pFlashRecord, gUpdtCtx.gPatchInfo, gUpdtCtx.gnPatchInfo) != 0;
  if (!blSame && !pRecord->blDumps) {
    if (blMayFinish) {
      pPlan->eRecord = UPDT_RECORD_ADOPT;
      return true;
    }
    pPlan->eRecord = UPDT_RECORD_NO_DUMPS;
    return Refuse(pPlan, UPDT_ERR_BACKUP, UPDT_STEP_RECORD);
  }
  if (pRecord->blDumps && UPDTFlashRecordCheckDumps(gUpdtCtx.pFlashRecord) != 0) {
    pPlan->eRecord = UPDT_RECORD_BAD_DUMPS;
    return Refuse(pPlan, UPDT_ERR_BACKUP, UPDT_STEP_RECORD);
  }
  pPlan->eRecord = blSame ? UPDT_RECORD_FINISH : UPDT_RECORD_RESTORE;
  return true;
}

// Reads the FIS directory into the run context: the record's when the run
// plans from it (the chip's may be half changed).
bool ReadFisDirectory(bool blFromRecord, UPDT_RUN_PLAN *pPlan) {
  free(gUpdtCtx.pPartDir);
  gUpdtCtx.pPartDir = nullptr;
  gUpdtCtx.nPartDir = 0;
  const char *szDev = gUpdtCtx.gszDevMtdPartition;
  const UPDT_FLASH_RECORD *pRecord = blFromRecord ? UPDTFlashRecordGet(gUpdtCtx.pFlashRecord) : nullptr;
  int cbNeeded = 0;
  if (pRecord) {
    cbNeeded = pRecord->nEntries * static_cast<int>(sizeof(FIS_ENTRY));
  } else if (KIVOMTDGetPartitionInfo(szDev, nullptr, 0, &cbNeeded) < 0) {
    KLOG_ERR(kModule, "fail to get partition info");
    return Refuse(pPlan, UPDT_ERR_READ_FIS, UPDT_STEP_FLASH);
  }
  gUpdtCtx.pPartDir = static_cast<FIS_ENTRY *>(malloc(static_cast<size_t>(cbNeeded)));
  if (!gUpdtCtx.pPartDir) {
    int nErrno = errno;
    KLOG_ERR(kModule, "malloc fail, errno = %d, %s", nErrno, strerror(nErrno));
    return Refuse(pPlan, UPDT_ERR_BOOT_PARTITION, UPDT_STEP_FLASH);
  }
  int nEntries = pRecord ? pRecord->nEntries : 0;
  if (pRecord) {
    memcpy(gUpdtCtx.pPartDir, pRecord->rgEntries, static_cast<size_t>(cbNeeded));
  } else {
    nEntries = KIVOMTDGetPartitionInfo(szDev, gUpdtCtx.pPartDir, cbNeeded, &cbNeeded);
  }
  if (nEntries < 0) {
    KLOG_ERR(kModule, "fail to get partition info");
    return Refuse(pPlan, UPDT_ERR_READ_FIS, UPDT_STEP_FLASH);
  }
  gUpdtCtx.nPartDir = nEntries;

  KLOG_ERR(kModule, "number of partitions = [%d]", nEntries);
  for (int i = 0; i < nEntries; ++i) {
    const FIS_ENTRY &e = gUpdtCtx.pPartDir[i];
    char szName[FIS_NAME_SIZE + 1];
    KIVOFisEntryName(&e, szName);
    KLOG_ERR(kModule, "[%s]  0x%08X  0x%08X  0x%08X\n", szName, e.ulFlashBase, e.ulSize,
             e.ulDataLength);
  }
  return true;
}

// Whether the plan needs blocks lent, and whether they can be: the
// lending routine on a copy of the plan (the run lends when it writes).
void ForeseeLending(UPDT_RUN_PLAN *pPlan) {
  PATCH_INFO *rgCopy = pPlan->forecast.rgLent;
  const int nPlan = gUpdtCtx.gnPatchInfo;
  memcpy(rgCopy, gUpdtCtx.gPatchInfo, sizeof pPlan->forecast.rgLent);
  pPlan->forecast.blLending = false;
  pPlan->forecast.blLendingFails = false;
  for (int k = 0; k < nPlan; ++k) {
    if (rgCopy[k].balance < 0) {
      pPlan->forecast.blLending = true;
      break;
    }
  }
  if (!pPlan->forecast.blLending) return;
  Holding hold(pPlan, UPDT_STEP_FORESEEN);
  pPlan->forecast.blLendingFails = ErrUPDTAdjustPartitionSizeIn(rgCopy, nPlan, &pPlan->extent) != 0;
  // Nothing is written then: the run stops before the first erase.
  if (pPlan->forecast.blLendingFails) Refuse(pPlan, UPDT_ERR_PATCH, UPDT_STEP_FORESEEN);
}

// The FIS directory and the flash plan, with the take-over of a run
// without dumps.
bool PlanFlash(UPDT_RUN_PLAN *pPlan) {
  Begin(pPlan, UPDT_STEP_FLASH);
  Holding hold(pPlan, UPDT_STEP_FLASH);
  pPlan->blFlashPlanned = false;
  pPlan->blFlashPlanRefused = false;
  pPlan->blAdoptRefused = false;
  const bool blFromRecord = pPlan->eRecord == UPDT_RECORD_FINISH ||
                            pPlan->eRecord == UPDT_RECORD_ADOPT ||
                            (pPlan->eRecord == UPDT_RECORD_RESTORE && !pPlan->blRestored);
  pPlan->blFisFromRecord = blFromRecord;
  if (!ReadFisDirectory(blFromRecord, pPlan)) return false;
  if (UPDTInitPatchInfoExtent(gUpdtCtx.pPartDir, gUpdtCtx.nPartDir, &pPlan->extent) < 0) {
    KLOG_ERR(kModule, "fail to initialize patch info ");
    pPlan->blFlashPlanRefused = true;
    return Refuse(pPlan, UPDT_ERR_PREPARE, UPDT_STEP_FLASH);
  }
  if (pPlan->eRecord == UPDT_RECORD_ADOPT &&
      !UPDTFlashRecordAdopt(gUpdtCtx.pFlashRecord, gUpdtCtx.gPatchInfo, gUpdtCtx.gnPatchInfo)) {
    pPlan->blAdoptRefused = true;
    return Refuse(pPlan, UPDT_ERR_BACKUP, UPDT_STEP_FLASH);
  }
  pPlan->blFlashPlanned = true;
  return true;
}

// The boot-image plan of the boot partition kinds, from the patch's images.
bool PlanBoot(UPDT_RUN_PLAN *pPlan) {
  Begin(pPlan, UPDT_STEP_BOOT);
  Holding hold(pPlan, UPDT_STEP_BOOT);
  pPlan->blBootPlanned = false;
  if (pPlan->eKind == UPDT_KIND_X86) {
    if (KIVOBootInitPatch(gUpdtCtx.gPatchInfo, gUpdtCtx.gnPatchInfo) != 0) {
      KLOG_ERR(kModule, "fail to initialize patch info");
      return Refuse(pPlan, UPDT_ERR_PREPARE, UPDT_STEP_BOOT);
    }
  } else if (KIVOBootInitPatch(gUpdtCtx.gEmmcPatchInfo, gUpdtCtx.gnEmmcPatchInfo) < 0) {
    KLOG_ERR(kModule, "Fail to initialize patch info");
    return Refuse(pPlan, UPDT_ERR_PREPARE, UPDT_STEP_BOOT);
  }
  pPlan->blBootPlanned = true;
  pPlan->forecast.blCksumTmpUsable = KIVOCksumTmpUsable() != 0;
  char szRecord[sizeof gUpdtCtx.gszVolumePath + 64];
  snprintf(szRecord, sizeof szRecord, "%s/%s/%s", gUpdtCtx.gszVolumePath, KIVO_BOOT_BACKUP_DIR,
           UPDT_RUN_RECORD_NAME);
  pPlan->forecast.blBootRecord = access(szRecord, F_OK) == 0;
  return true;
}

// What the post-action would do with the archive, and whether the reboot
// command would be replaced.
void ForeseeAfterFlash(UPDT_RUN_PLAN *pPlan) {
  UPDT_RUN_FORECAST *pForecast = &pPlan->forecast;
  struct stat st;
  pForecast->blArchive = lstat(UPDT_SYSTEM_ARCHIVE, &st) == 0;
  pForecast->blVolumeIsDir = stat(gUpdtCtx.gszVolumePath, &st) == 0 && S_ISDIR(st.st_mode);
  {
    Holding hold(pPlan, UPDT_STEP_FORESEEN);
    pForecast->blUnpack = pForecast->blArchive && UPDTChooseUnpack(&pForecast->unpack);
  }
  pForecast->blReplaceReboot = false;
  for (const PATCH_INFO &e : gUpdtCtx.gPatchInfo) {
    if (e.file && strcmp(e.file, UPDT_BOOT_LOADER_FILE) == 0 && e.fneedupdate == 1) {
      pForecast->blReplaceReboot = true;
    }
  }
}

}  // namespace

void UPDTPlanRun(const UPDT_OPTIONS *pOptions, UPDT_PLAN_CHIP eChip, UPDT_RUN_PLAN *pPlan) {
  *pPlan = UPDT_RUN_PLAN{};
  Settle(pPlan);
  pPlan->blChipAtItsStep = eChip == UPDT_PLAN_CHIP_AT_ITS_STEP;
  pPlan->eKind = UPDTDeviceKind(&gUpdtCtx);
  pPlan->blNoFlash = access(UPDT_NO_FLASH_MARKER, F_OK) == 0;
  if (!PlanGate(pOptions, pPlan)) return;

  // The plans the kind starts from, in the run context.
  const bool blMtd = pPlan->eKind != UPDT_KIND_X86;
  if (pPlan->blNoFlash) {
    // A patch without flash writes gets an interrupted flash update undone.
    if (blMtd) {
      UPDTContextLoadMtdPlan(&gUpdtCtx);
      if (!pPlan->blChipAtItsStep && !PlanRecord(false, pPlan)) return;
    }
  } else {
    if (pPlan->eKind == UPDT_KIND_X86) {
      UPDTContextLoadBootPlan(gUpdtCtx.gPatchInfo, &gUpdtCtx.gnPatchInfo);
    } else {
      if (pPlan->eKind == UPDT_KIND_EMMC) {
        UPDTContextLoadBootPlan(gUpdtCtx.gEmmcPatchInfo, &gUpdtCtx.gnEmmcPatchInfo);
      }
      UPDTContextLoadMtdPlan(&gUpdtCtx);
    }
    if (pPlan->eKind != UPDT_KIND_JUNIOR && !PlanBoot(pPlan)) return;
    if (blMtd && !pPlan->blChipAtItsStep) {
      if (!PlanRecord(true, pPlan) || !PlanFlash(pPlan)) return;
      ForeseeLending(pPlan);
      if (pPlan->nErr != 0) return;
    }
  }
  ForeseeAfterFlash(pPlan);
}

void UPDTPlanBootAgain(UPDT_RUN_PLAN *pPlan) { PlanBoot(pPlan); }

void UPDTPlanMtdAgain(UPDT_RUN_PLAN *pPlan) {
  Begin(pPlan, UPDT_STEP_FLASH);
  if (PlanRecord(true, pPlan)) PlanFlash(pPlan);
}

void UPDTPlanRecordWithoutFlash(UPDT_RUN_PLAN *pPlan) { PlanRecord(false, pPlan); }

void UPDTPlanFlashAgain(UPDT_RUN_PLAN *pPlan) { PlanFlash(pPlan); }

void UPDTPlanFree(UPDT_RUN_PLAN *pPlan) {
  for (KLIBC_LOG_HOLD &hold : pPlan->rgLog) KLIBCLogHoldClear(&hold);
}
