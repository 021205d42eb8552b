// The record of a flash update in progress, "b@ckup/record" in the patch
// directory: the patch it writes, the FIS directory as it was before, every
// partition that is written or moves (old and new place, size and data
// length) and how far the changes got. It is written, flushed to the disk,
// after the dumps and before the first change to the flash, updated before
// each partition is changed and after the last one, and goes with "b@ckup"
// when the run has ended in success or in a restore of the old flash. A run
// that finds it plans from the directory it holds, not from the half
// changed chip: the same patch finishes the update, another one restores
// the old flash first.
#ifndef FLASH_FLASH_RECORD_H_
#define FLASH_FLASH_RECORD_H_

#include <stdint.h>

#include "flash/mtd.h"
#include "runbase/run_record.h"

#define UPDT_RECORD_MAX_ENTRIES 256

// The changes of one partition.
typedef struct _tag_UPDT_RECORD_PART_ {
  char szPart[FIS_NAME_SIZE];
  uint32_t ulOldBase, ulOldSize, ulOldLength;
  uint32_t ulNewBase, ulNewSize, ulNewLength;
} UPDT_RECORD_PART;

// How far the changes got: nothing yet; plan entry k (and everything
// before it) being changed is UPDT_STEP_NOTHING + 1 + k; all done.
#define UPDT_STEP_NOTHING 0
#define UPDT_STEP_DONE 1000

typedef struct _tag_UPDT_FLASH_RECORD_ {
  UPDT_PATCH_ID id;
  int32_t blDumps;  // 1: "b@ckup" holds a whole dump of every partition
  int32_t nStep;
  int32_t nParts;
  UPDT_RECORD_PART rgParts[UPDT_PATCH_INFO_SLOTS];
  int32_t nEntries;  // the FIS directory before the update
  FIS_ENTRY rgEntries[UPDT_RECORD_MAX_ENTRIES];
} UPDT_FLASH_RECORD;

// Reads "b@ckup/record" of the patch directory into the run's record. 1
// when there is one to act on; 0 when there is none; -1 (logged) when
// something else is there (not the tool's own, damaged).
int UPDTFlashRecordLoad();

// The record left by an interrupted run (loaded), or null.
const UPDT_FLASH_RECORD *UPDTFlashRecordGet();

// 1 when the loaded record is of the patch in the working directory (its
// identity taken over the file names of pPlan), else 0.
int UPDTFlashRecordSamePatch(const PATCH_INFO *pPlan, int nPlan);

// Unless a record was loaded: makes the record of this run from the
// directory as read (pEntries), the plan gPatchInfo (after lending) and the
// patch, and writes it with nothing changed yet. 0 or -1 (logged).
int UPDTFlashRecordBegin(const FIS_ENTRY *pEntries, int nEntries, int blDumps);

// Writes how far the changes got. 0 or -1 (logged).
int UPDTFlashRecordStep(int nStep);

// 1 when the run's record says that the flash may have been changed.
int UPDTFlashRecordChanged();

// Forgets the run's record and removes its file. 0 or -1.
int UPDTFlashRecordEnd();

#endif  // FLASH_FLASH_RECORD_H_
