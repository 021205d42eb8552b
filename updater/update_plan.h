// The plan of an update run: every decision the run makes, in the run's
// order, made before anything is changed on the appliance. The file-name
// check, the version gate and its notes, what a record left by an
// interrupted flash update means, the device kind with its boot-image or
// flash plan (in the run context's plan fields), and the refusal the run
// would end with. The update run carries the plan out (update_run.h); the
// dry run prints it. Planning writes nothing: the lines the deciding
// routines log are held in the plan, one hold per step, and reach syslog
// when the run comes to that step.
//
// What only the carrying out can find (a write that fails, the system on
// disk of a network install, the verification after the copy) is not
// decided here; what can be foreseen of it is (see UPDT_RUN_FORECAST).
#ifndef UPDATER_UPDATE_PLAN_H_
#define UPDATER_UPDATE_PLAN_H_

#include <stdint.h>

#include "flash/flash_plan.h"
#include "flash/flash_record.h"
#include "lib/log.h"
#include "runbase/exit_codes.h"
#include "runbase/context.h"
#include "updater/options.h"
#include "updater/placement.h"
#include "version/upgrade_path.h"

// Marker file in the patch directory: the patch carries no flash update.
#define UPDT_NO_FLASH_MARKER "noflashupdate"

// What the record of an interrupted flash update ("b@ckup/record") means
// for this run.
typedef enum _tag_UPDT_RECORD_PLAN_ {
  UPDT_RECORD_NONE,        // there is none: the flash is planned as it is
  UPDT_RECORD_UNREADABLE,  // something is there that cannot be read: refused (15)
  UPDT_RECORD_SET_ASIDE,   // it does not describe this chip: set aside, planned as it is
  UPDT_RECORD_FINISH,      // the same patch: finished from the recorded directory
  UPDT_RECORD_RESTORE,     // another patch: the old flash is restored from the dumps first
  UPDT_RECORD_ADOPT,       // another patch after a run without dumps: it takes over,
                           // when its plan rewrites what that run changed
  UPDT_RECORD_NO_DUMPS,    // a run without dumps that this patch cannot finish: refused (15)
  UPDT_RECORD_BAD_DUMPS,   // a dump is not what was read from the chip: refused (15)
} UPDT_RECORD_PLAN;

// The steps whose decisions are made ahead; each holds the lines its
// deciding routines logged.
typedef enum _tag_UPDT_PLAN_STEP_ {
  UPDT_STEP_GATE,     // the file names and the version gate
  UPDT_STEP_BOOT,     // the boot-image plan
  UPDT_STEP_RECORD,   // the record of an interrupted flash update
  UPDT_STEP_FLASH,    // the FIS directory and the flash plan
  UPDT_STEP_FORESEEN, // what the plan foresees of the carrying out (shown, never logged)
  UPDT_PLAN_STEPS,
} UPDT_PLAN_STEP;

// What the plan foresees of steps that only the carrying out makes: the
// same routines, asked without acting.
typedef struct _tag_UPDT_RUN_FORECAST_ {
  bool blLending;         // the flash plan needs blocks lent between partitions
  bool blLendingFails;    // ... and they cannot be lent: error 20 before the first erase
  PATCH_INFO rgLent[UPDT_PATCH_INFO_SLOTS];  // the flash plan after the lending
  bool blCksumTmpUsable;  // "/tmp/cksum.tmp" can be made the tool's own file
  bool blArchive;         // the patch holds the system archive
  bool blVolumeIsDir;     // the volume is a directory
  bool blUnpack;          // the archive would be unpacked (else moved)
  UPDT_UNPACK_RULE unpack;  // why
  bool blReplaceReboot;   // a boot loader is written: the reboot command is replaced
  bool blBootRecord;      // a record of an interrupted boot-image install is on the volume:
                          // the run holds it against the mounted partition
} UPDT_RUN_FORECAST;

typedef struct _tag_UPDT_RUN_PLAN_ {
  // The refusal the plan comes to: 0, or the run's error code, the letter
  // of its phase and the step it comes at: the first step, in the run's
  // order, that refuses (each step's own code in rgnStepErr).
  int nErr;
  char chPhase;
  UPDT_PLAN_STEP eRefusedAt;
  int rgnStepErr[UPDT_PLAN_STEPS];

  UPDT_DEVICE_KIND eKind;
  bool blNoFlash;    // the patch carries "noflashupdate"
  bool blChipAtItsStep;  // the record and the flash are planned when the run comes to them

  // The version gate: the analysis' answer, its notes (written by the run)
  // and the errno it left, which the run's log line names.
  int nAnalysis;
  int nAnalysisErrno;
  UPDT_NOTES notes;
  bool blAnalysed;  // the analysis was made (neither -g nor -r)

  // The record of an interrupted flash update (MTD kinds).
  UPDT_RECORD_PLAN eRecord;
  char szRecordWhy[256];  // why it does not describe this chip
  char szRecordBuild[UPDT_ID_BUILD_SIZE];  // the build of the record's patch

  // The flash plan: the FIS directory it starts from is gUpdtCtx.pPartDir;
  // the plan is gUpdtCtx.gPatchInfo.
  bool blFlashPlanned;
  bool blFisFromRecord;     // the directory is the record's, not the chip's
  bool blFlashPlanRefused;  // the plan cannot be made (19, after the directory was read)
  bool blAdoptRefused;      // the plan does not rewrite what a run without dumps changed
  bool blRestored;          // the run has restored the old flash from the dumps
  UPDT_FLASH_EXTENT extent; // the flash the plan may use

  // The boot-image plan: gUpdtCtx.gPatchInfo (KivoBoot) or gEmmcPatchInfo.
  bool blBootPlanned;

  UPDT_RUN_FORECAST forecast;

  KLIBC_LOG_HOLD rgLog[UPDT_PLAN_STEPS];
} UPDT_RUN_PLAN;

// When the plan reads the chip (the MTD kinds' record of an interrupted
// update and FIS directory). Reading the chip is flash work: the update
// run does it when it comes to those steps, with the flash driver's buffer
// reserved (UPDTPlanMtdAgain, UPDTPlanRecordWithoutFlash); a dry run reads
// it at once.
typedef enum _tag_UPDT_PLAN_CHIP_ {
  UPDT_PLAN_CHIP_NOW,
  UPDT_PLAN_CHIP_AT_ITS_STEP,
} UPDT_PLAN_CHIP;

// Makes the plan of an update run in the patch directory (the working
// directory, gUpdtCtx.gszPatchDir) with pOptions, changing nothing on the
// appliance: it fills *pPlan and the run context's plan fields
// (patchVersion, gPatchInfo, gEmmcPatchInfo, gDevMap, gszDevMtdPartition,
// pPartDir). The plan stops at the first refusal, as the run would. Free
// with UPDTPlanFree.
void UPDTPlanRun(const UPDT_OPTIONS *pOptions, UPDT_PLAN_CHIP eChip, UPDT_RUN_PLAN *pPlan);

// A step planned (again) when the run comes to it, from what the run's own
// earlier steps made of the appliance; its refusal, if any, replaces the
// plan's. The boot images, once the boot partition is mounted (the images
// the patch leaves alone are measured there). The record and the flash,
// once the flash driver's buffer is reserved and the boot-loader script
// has run (it may have changed the chip). The record for a patch that
// writes no flash (it never finishes an interrupted update). The flash,
// after the old flash was restored from the dumps.
void UPDTPlanBootAgain(UPDT_RUN_PLAN *pPlan);
void UPDTPlanMtdAgain(UPDT_RUN_PLAN *pPlan);
void UPDTPlanRecordWithoutFlash(UPDT_RUN_PLAN *pPlan);
void UPDTPlanFlashAgain(UPDT_RUN_PLAN *pPlan);

// Frees the held lines (the FIS directory stays the run context's).
void UPDTPlanFree(UPDT_RUN_PLAN *pPlan);

#endif  // UPDATER_UPDATE_PLAN_H_
