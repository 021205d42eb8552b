// The codes an update run ends with, in one place: their names, the phases
// whose last progress record carries them, what each means to the operator,
// and the words the tools print for a record. The updater, the analysis and
// every tool that explains a run take them from here.
#ifndef RUNBASE_EXIT_CODES_H_
#define RUNBASE_EXIT_CODES_H_

// Error codes of an update run; each is also the process exit status, and
// its last progress record carries it with a minus sign.
#define UPDT_ERR_OPEN_START_DIR 1    // the current directory cannot be opened
#define UPDT_ERR_RETURN_START_DIR 2  // changing back to it fails at the end
#define UPDT_ERR_ENTER_PATCH_DIR 3   // the patch directory cannot be entered
#define UPDT_ERR_MOUNT_ROOT 5        // network install: "/tmpRoot" cannot be mounted
#define UPDT_ERR_SYSTEM_VERSION 6    // system VERSION lacks a key or is invalid
#define UPDT_ERR_PATCH_VERSION 7     // patch VERSION missing, incomplete or invalid
#define UPDT_ERR_SYSTEM_UNIQUE 8     // system "unique" unreadable
#define UPDT_ERR_PATCH_UNIQUE 9      // patch "unique" unreadable
#define UPDT_ERR_BUILD_ORDER 10      // the patch's build is not newer
#define UPDT_ERR_UNIQUE 12           // the patch is for another platform
#define UPDT_ERR_MAJOR_VERSION 13    // a major version below 2, or no memory
#define UPDT_ERR_BACKUP 15           // backing up boot images or partitions
#define UPDT_ERR_NO_SPACE 16         // analysis: system partition or data volumes too small
#define UPDT_ERR_INSTALL 16          // flash phase: installing the boot images
#define UPDT_ERR_READ_FIS 18         // the FIS directory cannot be read
#define UPDT_ERR_PREPARE 19          // boot-loader script, image or flash plan
#define UPDT_ERR_UPGRADE_PATH 20     // analysis: intermediate version or packages first
#define UPDT_ERR_PATCH 20            // flash phase: writing the new flash content
#define UPDT_ERR_BOOT_PARTITION 21   // unlock, verification, FIS memory
#define UPDT_ERR_FLASH_BUFFER 23     // the flash driver's buffer
#define UPDT_ERR_PLACE_ARCHIVE 26    // placing the upgrade archive
#define UPDT_ERR_SYSTEM_PATCH 61     // recovery patch backup on a dual-head system

// Exit statuses of the other modes.
#define UPDT_COMPAT_INFORM 62        // -p: the installer informs the user or blocks
#define UPDT_EXIT_INVALID 255        // an invalid option or -k argument, -d or -a refused
// The record an invalid option leaves: A:-21.
#define UPDT_RECORD_INVALID_OPTION 21

// A code no other row of its phase names.
#define UPDT_EXIT_OTHER (-1)

// The phases of a row or a record besides the run's letters (A, P, C, R, S).
#define UPDT_PHASE_ANY '*'   // the letter of whatever phase the run was in
#define UPDT_PHASE_NONE '-'  // no phase of an update run (another mode)

// One exit status as the operator's documentation lists it: the codes that
// share its meaning and the phases whose record ends with it.
typedef struct _tag_UPDT_EXIT_STATUS_ {
  int anCodes[2];          // nCodes codes; UPDT_EXIT_OTHER for "any other"
  int nCodes;
  const char *szPhases;    // phase letters, UPDT_PHASE_ANY or UPDT_PHASE_NONE
  const char *szMeaning;
} UPDT_EXIT_STATUS;

// The words the tools print for a failed run's last record (or a finished
// one's), and what the run's flash plan says when it ends with the code
// before anything is written.
typedef struct _tag_UPDT_RECORD_WORDS_ {
  char chPhase;             // the record's letter, or UPDT_PHASE_ANY
  int nRecord;              // the code the record carries; UPDT_EXIT_OTHER: any other
  int nExit;                // the exit status the run ends with
  const char *szWords;
  const char *szPlanWords;  // null: a flash plan never ends with it
} UPDT_RECORD_WORDS;

extern const UPDT_EXIT_STATUS gUpdtExitStatuses[];
extern const int gnUpdtExitStatuses;
extern const UPDT_RECORD_WORDS gUpdtRecordWords[];
extern const int gnUpdtRecordWords;

// The words of the record chPhase:-nRecord (chPhase:0 for a finished run):
// the phase's own row first, then a row for any phase, then the phase's row
// for any other code. Null when no row names it.
const UPDT_RECORD_WORDS *UPDTRecordWordsFind(char chPhase, int nRecord);

// What a flash plan that refuses with nCode says; null when a plan does not
// end with that code.
const char *UPDTPlanRefusalWords(int nCode);

#endif  // RUNBASE_EXIT_CODES_H_
