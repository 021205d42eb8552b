// The record of a flash update in progress, "b@ckup/record" in the patch
// directory: the patch it writes, the FIS directory as it was before, the
// length and CRC-32 of every partition as it was read then, every
// partition that is written or moves (old and new place, size and data
// length) and how far the changes got. It is written, flushed to the disk,
// after the dumps and before the first change to the flash, updated before
// each partition is changed and after the last one, and goes (before the
// dumps) when the run has ended in success or in a restore of the old
// flash. A run that finds it first holds it against the chip: a record
// that does not describe this chip (a unit re-flashed by support, a volume
// moved to another unit) is set aside, never planned from. A record that
// does is planned from instead of the half changed chip: the same patch
// finishes the update, another one restores the old flash first, from
// dumps whose sums match.
#ifndef FLASH_FLASH_RECORD_H_
#define FLASH_FLASH_RECORD_H_

#include <stddef.h>
#include <stdint.h>

#include "flash/mtd.h"
#include "runbase/run_record.h"

// Directory of the partition dumps and the record, inside the patch
// directory.
#define UPDT_BACKUP_DIR "b@ckup"

#define UPDT_RECORD_MAX_ENTRIES 256

// How far the changes got: nothing yet; plan entry k (and everything
// before it) being changed is UPDT_STEP_NOTHING + 1 + k; all done.
#define UPDT_STEP_NOTHING 0
#define UPDT_STEP_DONE 1000

// The changes of one partition.
typedef struct _tag_UPDT_RECORD_PART_ {
  char szPart[FIS_NAME_SIZE];
  int32_t nStep;  // the step that announces its change
  int32_t blAnyEntry;  // 1: an earlier interrupted run without dumps changed
                       // it, its entry may be anything until rewritten
  uint32_t ulOldBase, ulOldSize, ulOldLength;
  uint32_t ulNewBase, ulNewSize, ulNewLength;
} UPDT_RECORD_PART;

// A partition as read when the record was made: from its dump (which is
// what a restore writes back), or from the chip for a partition that a run
// without dumps never writes.
typedef struct _tag_UPDT_RECORD_SUM_ {
  uint32_t ulSummed;  // 1: the two fields below hold
  uint32_t ulLength;
  uint32_t ulCrc;
} UPDT_RECORD_SUM;

typedef struct _tag_UPDT_FLASH_RECORD_ {
  UPDT_PATCH_ID id;
  int32_t blDumps;   // 1: "b@ckup" holds a whole dump of every partition
  int32_t nStep;     // the step in progress
  int32_t nReached;  // the furthest step ever announced: a run that finishes
                     // an interrupted one starts its steps again
  int32_t nParts;
  UPDT_RECORD_PART rgParts[UPDT_PATCH_INFO_SLOTS];
  int32_t nEntries;  // the FIS directory before the update, entry by entry:
  UPDT_RECORD_SUM rgSums[UPDT_RECORD_MAX_ENTRIES];
  FIS_ENTRY rgEntries[UPDT_RECORD_MAX_ENTRIES];
} UPDT_FLASH_RECORD;

// What the record is to this run.
typedef enum _tag_UPDT_RECORD_STATE_ {
  UPDT_RECORD_STATE_NONE,      // no record
  UPDT_RECORD_STATE_BEGUN,     // this run's own
  UPDT_RECORD_STATE_LOADED,    // left by an interrupted run, acted on
  UPDT_RECORD_STATE_ADOPTING,  // left by an interrupted run without dumps that this run's
                               // patch takes over: replaced by this run's at Begin
} UPDT_RECORD_STATE;

// The run's flash record: the record and what it is to the run. One value
// per run, owned by the run and given to the flash engine through the run
// context (gUpdtCtx.pFlashRecord); the functions below take it.
struct _tag_UPDT_FLASH_RUN_RECORD_ {
  UPDT_RECORD_STATE eState;
  UPDT_FLASH_RECORD record;
};

// "PATCHDIR/b@ckup/mtd_NAME", or "PATCHDIR/b@ckup" for a null name. 0, or
// -1 (logged) when it does not fit: a cut path must never be used.
int UPDTFlashDumpPath(char *szPath, size_t cbPath, const char *szName);

// Reads "b@ckup/record" of the patch directory into the run's record. 1
// when there is one to act on; 0 when there is none; -1 (logged) when
// something else is there (not the tool's own, damaged).
int UPDTFlashRecordLoad(UPDT_FLASH_RUN_RECORD *pRun);

// The record left by an interrupted run (loaded), or null.
const UPDT_FLASH_RECORD *UPDTFlashRecordGet(const UPDT_FLASH_RUN_RECORD *pRun);

// 1 when the loaded record is of the patch in the working directory (its
// identity taken over the file names of pPlan), else 0.
int UPDTFlashRecordSamePatch(const UPDT_FLASH_RUN_RECORD *pRun, const PATCH_INFO *pPlan,
                             int nPlan);

// 1 when the loaded record describes the chip (gszDevMtdPartition and the
// partition devices of gDevMap): every partition the record never writes
// reads as it was read then (the directory's own partition aside); the
// chip's directory has the recorded entries, where a partition the run had
// come to may also have its new entry (not asked when the run had come to
// the directory's partition, or when a cut entry rewrite left no readable
// directory); every recorded place lies inside the recorded flash and off
// its fixed partitions and boot loader. 0 when it does not, with the first
// difference in szWhy.
int UPDTFlashRecordMatchesChip(const UPDT_FLASH_RUN_RECORD *pRun, char *szWhy, size_t cbWhy);

// 0 when every dump of the loaded record is the tool's own file with the
// length and CRC-32 it was read with; -1 (the dump and what is wrong
// logged) otherwise, or when the record kept no dumps.
int UPDTFlashRecordCheckDumps(const UPDT_FLASH_RUN_RECORD *pRun);

// 0 when the dump of partition szName may be written back: a regular file
// of the tool's, of ulSize bytes, and, when the run's record holds its sum,
// with the recorded length and CRC-32. -1 (logged with szFunc) otherwise.
int UPDTFlashRecordDumpUsable(const UPDT_FLASH_RUN_RECORD *pRun, const char *szFunc,
                              const char *szName, uint32_t ulSize);

// Renames "b@ckup" to an unused "b@ckup-YYYYmmdd-HHMMSS" in the patch
// directory (flushed) and forgets the loaded record: never deleted, the
// engineer may still want it. The new path in szAside. 0 or -1 (logged).
int UPDTFlashRecordSetAside(UPDT_FLASH_RUN_RECORD *pRun, char *szAside, size_t cbAside);

// Unless a record was loaded: makes the record of this run from the
// directory as read (pEntries), the plan gPatchInfo (after lending), the
// patch and the sums of the dumps (blDumps) or of the partitions the plan
// leaves alone, and writes it with nothing changed yet. 0 or -1 (logged):
// then nothing may be changed.
int UPDTFlashRecordBegin(UPDT_FLASH_RUN_RECORD *pRun, const FIS_ENTRY *pEntries, int nEntries,
                         int blDumps);

// Writes how far the changes got; the run's record takes the step only
// once it is on the disk. 0 or -1 (logged): the change it would have
// announced must not be made.
int UPDTFlashRecordStep(UPDT_FLASH_RUN_RECORD *pRun, int nStep);

// 1 when the run's record says that the flash may have been changed.
int UPDTFlashRecordChanged(const UPDT_FLASH_RUN_RECORD *pRun);

// 1 when plan entry k may have been changed: its step was announced (also
// by an interrupted run), or there is no record to tell.
int UPDTFlashRecordReached(const UPDT_FLASH_RUN_RECORD *pRun, int k);

// Another patch may finish what an interrupted run without dumps left
// (there is no copy of the old flash to give back) when its plan pPlan,
// made from the recorded directory, writes every partition that run had
// come to. 1 when it does: the loaded record is then replaced, at
// UPDTFlashRecordBegin, by this run's record, without dumps, in which
// those partitions count as changed. 0 (logged) when it does not.
int UPDTFlashRecordAdopt(UPDT_FLASH_RUN_RECORD *pRun, const PATCH_INFO *pPlan, int nPlan);

// 0 when the run's record keeps no dumps of the old flash (nothing to roll
// back from); 1 otherwise, also without a record.
int UPDTFlashRecordKeepsDumps(const UPDT_FLASH_RUN_RECORD *pRun);

// Forgets the run's record and removes its file (flushed). 0 or -1.
int UPDTFlashRecordEnd(UPDT_FLASH_RUN_RECORD *pRun);

#endif  // FLASH_FLASH_RECORD_H_
