#include "flash/flash_record.h"

#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>

#include "flash/flash_plan.h"
#include "flash/patch.h"
#include "lib/log.h"
#include "runbase/context.h"

namespace {

UPDT_FLASH_RECORD gRecord;
bool gblActive = false;  // the record is this run's (loaded or begun)
bool gblLoaded = false;  // ... and it was left by an interrupted run

// "PATCHDIR/b@ckup/record"; false when it does not fit.
bool RecordPath(char (&szPath)[512]) {
  int n = snprintf(szPath, sizeof szPath, "%s/%s/%s", gUpdtCtx.gszPatchDir, UPDT_BACKUP_DIR,
                   UPDT_RUN_RECORD_NAME);
  return n > 0 && static_cast<size_t>(n) < sizeof szPath;
}

// The bytes written: the directory only as long as it is.
size_t RecordLength(int nEntries) {
  return offsetof(UPDT_FLASH_RECORD, rgEntries) + static_cast<size_t>(nEntries) * sizeof(FIS_ENTRY);
}

int Write() {
  char szPath[512];
  if (!RecordPath(szPath)) return -1;
  return UPDTRecordWrite(szPath, &gRecord, RecordLength(gRecord.nEntries));
}

}  // namespace

int UPDTFlashRecordLoad() {
  gblActive = false;
  gblLoaded = false;
  char szPath[512];
  if (!RecordPath(szPath)) return -1;
  size_t cb = 0;
  int nRet = UPDTRecordRead(szPath, &gRecord, sizeof gRecord, &cb);
  if (nRet != 1) return nRet;
  if (cb < offsetof(UPDT_FLASH_RECORD, rgEntries) || gRecord.nEntries <= 0 ||
      gRecord.nEntries > UPDT_RECORD_MAX_ENTRIES || cb != RecordLength(gRecord.nEntries) ||
      gRecord.nParts < 0 || gRecord.nParts > UPDT_PATCH_INFO_SLOTS ||
      gRecord.id.nImages < 0 || gRecord.id.nImages > UPDT_ID_MAX_IMAGES) {
    KLOG_FN("the record [%s] does not hold a run", szPath);
    return -1;
  }
  gRecord.id.szUnique[sizeof gRecord.id.szUnique - 1] = '\0';
  gRecord.id.szBuild[sizeof gRecord.id.szBuild - 1] = '\0';
  gblActive = true;
  gblLoaded = true;
  KLOG_FN("found the record of an interrupted update: build %s, step %d, %d partitions",
          gRecord.id.szBuild, gRecord.nStep, gRecord.nParts);
  return 1;
}

const UPDT_FLASH_RECORD *UPDTFlashRecordGet() { return gblLoaded ? &gRecord : nullptr; }

int UPDTFlashRecordSamePatch(const PATCH_INFO *pPlan, int nPlan) {
  if (!gblLoaded) return 0;
  UPDT_PATCH_ID id;
  return UPDTPatchIdentity(pPlan, nPlan, &id) == 0 && UPDTSamePatch(&id, &gRecord.id) ? 1 : 0;
}

int UPDTFlashRecordBegin(const FIS_ENTRY *pEntries, int nEntries, int blDumps) {
  if (gblLoaded) return 0;
  gblActive = false;
  if (!pEntries || nEntries <= 0 || nEntries > UPDT_RECORD_MAX_ENTRIES) {
    KLOG_FN("parameter error ");
    return -1;
  }
  memset(&gRecord, 0, sizeof gRecord);
  if (UPDTPatchIdentity(gUpdtCtx.gPatchInfo, gUpdtCtx.gnPatchInfo, &gRecord.id) != 0) return -1;
  gRecord.blDumps = blDumps ? 1 : 0;
  gRecord.nStep = UPDT_STEP_NOTHING;
  for (int k = 0; k < gUpdtCtx.gnPatchInfo; ++k) {
    const PATCH_INFO &e = gUpdtCtx.gPatchInfo[k];
    if (e.fneedupdate != 1 || !e.part) continue;
    int idx = GetIdxByName(e.part, pEntries, nEntries);
    if (idx < 0) return -1;
    UPDT_RECORD_PART &p = gRecord.rgParts[gRecord.nParts++];
    snprintf(p.szPart, sizeof p.szPart, "%s", e.part);
    p.ulOldBase = pEntries[idx].ulFlashBase;
    p.ulOldSize = pEntries[idx].ulSize;
    p.ulOldLength = pEntries[idx].ulDataLength;
    p.ulNewBase = e.start;
    p.ulNewSize = e.size;
    p.ulNewLength = e.datalen;
  }
  gRecord.nEntries = nEntries;
  memcpy(gRecord.rgEntries, pEntries, static_cast<size_t>(nEntries) * sizeof(FIS_ENTRY));
  // A group update made no dumps, so no directory for them either.
  char szDir[512];
  int n = snprintf(szDir, sizeof szDir, "%s/%s", gUpdtCtx.gszPatchDir, UPDT_BACKUP_DIR);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof szDir ||
      (mkdir(szDir, 0755) != 0 && errno != EEXIST)) {
    KLOG_FN("fail to make [%s]: (%d) %s", szDir, errno, strerror(errno));
    return -1;
  }
  if (Write() != 0) return -1;
  gblActive = true;
  return 0;
}

int UPDTFlashRecordStep(int nStep) {
  if (!gblActive) return -1;
  if (gRecord.nStep == nStep) return 0;
  gRecord.nStep = nStep;
  return Write();
}

int UPDTFlashRecordChanged() { return gblActive && gRecord.nStep != UPDT_STEP_NOTHING ? 1 : 0; }

int UPDTFlashRecordEnd() {
  gblActive = false;
  gblLoaded = false;
  char szPath[512];
  if (!RecordPath(szPath)) return -1;
  return UPDTRecordRemove(szPath);
}
