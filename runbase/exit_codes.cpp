/*
 * Holds two constant tables about how an update run ends, and looks up their words.
 * gUpdtExitStatuses lists each result code, or pair of codes, with a number equal to how many
 * codes it lists, a string of phase letters and a description. gUpdtRecordWords gives, per phase
 * letter and record number, a second code, the words for that record and optional words used when
 * a flash plan is refused. UPDTRecordWordsFind tries the exact phase, then the rows shared by all
 * phases, then the phase's catch-all row; UPDTPlanRefusalWords reads only phase 'P' rows.
 */
#include "runbase/exit_codes.h"

// The phase strings echo the letters under which gUpdtRecordWords lists a code. For example, "A*"
// for UPDT_ERR_FLASH_BUFFER matches its 'A' row and its '*' row there.
const UPDT_EXIT_STATUS gUpdtExitStatuses[] = {
    {{0}, 1, "RS", "the update has been completed"},
    {{UPDT_ERR_OPEN_START_DIR}, 1, "A", "the current directory cannot be opened"},
    {{UPDT_ERR_RETURN_START_DIR}, 1, "*", "changing back to the start directory failed at the end"},
    {{UPDT_ERR_ENTER_PATCH_DIR}, 1, "A", "the patch directory cannot be entered"},
    {{UPDT_ERR_MOUNT_ROOT}, 1, "A", "the installed root cannot be mounted at /tmpRoot"},
    {{UPDT_ERR_SYSTEM_VERSION, UPDT_ERR_SYSTEM_UNIQUE},
     2,
     "A",
     "the installed system's version record is unreadable"},
    {{UPDT_ERR_PATCH_VERSION, UPDT_ERR_PATCH_UNIQUE},
     2,
     "A",
     "the patch's VERSION is missing, incomplete or without unique, or states a negative size; a "
     "patch file's name holds a newline (7)"},
    {{UPDT_ERR_BUILD_ORDER}, 1, "A", "the patch's build number is not newer"},
    {{UPDT_ERR_UNIQUE}, 1, "A", "the patch is for another model"},
    {{UPDT_ERR_MAJOR_VERSION}, 1, "A", "a major version is below 2"},
    {{UPDT_ERR_NO_SPACE}, 1, "A", "not enough space on the system partition or the volumes"},
    {{UPDT_ERR_UPGRADE_PATH},
     1,
     "A",
     "the installed version is too old, or installed packages block the update"},
    {{UPDT_ERR_BACKUP}, 1, "P", "backing up the boot images or flash partitions failed"},
    {{UPDT_ERR_INSTALL}, 1, "P", "installing the boot images failed"},
    {{UPDT_ERR_READ_FIS}, 1, "P", "the FIS directory cannot be read"},
    {{UPDT_ERR_PREPARE}, 1, "P", "the flash plan or the boot images cannot be prepared"},
    {{UPDT_ERR_PATCH}, 1, "P", "writing the new flash content failed (rolled back)"},
    {{UPDT_ERR_BOOT_PARTITION},
     1,
     "P",
     "unlocking or verifying the boot images failed (also when \"/tmp/cksum.tmp\" cannot be made "
     "the tool's file: then before the install)"},
    {{UPDT_ERR_FLASH_BUFFER}, 1, "A*", "the flash driver's buffer cannot be reserved or released"},
    {{UPDT_ERR_PLACE_ARCHIVE}, 1, "C", "placing the upgrade archive failed (rolled back)"},
    {{UPDT_ERR_SYSTEM_PATCH},
     1,
     "C",
     "the System Migration backup failed on a dual-head system (rolled back)"},
    {{UPDT_EXIT_OTHER},
     1,
     "C",
     "the reboot command could not be replaced after a boot-loader update (rolled back)"},
    {{UPDT_COMPAT_INFORM}, 1, "-", "-p: the compatibility check refuses the update"},
    {{UPDT_EXIT_INVALID},
     1,
     "-",
     "an invalid option or -k argument (record A:-21), -d on a running system, -a not verified"},
};
// Derived from sizeof, so adding or removing a row keeps the count right.
const int gnUpdtExitStatuses = sizeof gUpdtExitStatuses / sizeof gUpdtExitStatuses[0];

// The third field repeats the record except on the invalid-option row, where
// UPDT_RECORD_INVALID_OPTION pairs with UPDT_EXIT_INVALID. The plan words are set only on three
// 'P' rows.
const UPDT_RECORD_WORDS gUpdtRecordWords[] = {
    {'R', 0, 0, "the update has been completed", nullptr},
    {'S', 0, 0, "the update has been completed", nullptr},
    // Codes whose letter is whatever phase the run was in.
    {'*', UPDT_ERR_RETURN_START_DIR, UPDT_ERR_RETURN_START_DIR,
     "changing back to the start directory failed at the end", nullptr},
    {'*', UPDT_ERR_FLASH_BUFFER, UPDT_ERR_FLASH_BUFFER,
     "releasing the flash driver's buffer failed", nullptr},
    {'A', UPDT_ERR_OPEN_START_DIR, UPDT_ERR_OPEN_START_DIR,
     "the current directory cannot be opened", nullptr},
    {'A', UPDT_ERR_ENTER_PATCH_DIR, UPDT_ERR_ENTER_PATCH_DIR,
     "the patch directory cannot be entered", nullptr},
    {'A', UPDT_ERR_MOUNT_ROOT, UPDT_ERR_MOUNT_ROOT,
     "the installed root cannot be mounted at /tmpRoot", nullptr},
    {'A', UPDT_ERR_SYSTEM_VERSION, UPDT_ERR_SYSTEM_VERSION,
     "the system's version record is unreadable", nullptr},
    {'A', UPDT_ERR_PATCH_VERSION, UPDT_ERR_PATCH_VERSION,
     "the patch's VERSION is missing or incomplete", nullptr},
    {'A', UPDT_ERR_SYSTEM_UNIQUE, UPDT_ERR_SYSTEM_UNIQUE,
     "the system's unique value cannot be read", nullptr},
    {'A', UPDT_ERR_PATCH_UNIQUE, UPDT_ERR_PATCH_UNIQUE, "the patch's VERSION has no unique value",
     nullptr},
    {'A', UPDT_ERR_BUILD_ORDER, UPDT_ERR_BUILD_ORDER, "the patch's build number is not newer",
     nullptr},
    {'A', UPDT_ERR_UNIQUE, UPDT_ERR_UNIQUE, "the patch is for another model", nullptr},
    {'A', UPDT_ERR_MAJOR_VERSION, UPDT_ERR_MAJOR_VERSION,
     "a major version is below 2, or no memory for the package list", nullptr},
    {'A', UPDT_ERR_NO_SPACE, UPDT_ERR_NO_SPACE,
     "not enough space on the system partition or the volumes", nullptr},
    {'A', UPDT_ERR_UPGRADE_PATH, UPDT_ERR_UPGRADE_PATH,
     "the installed version is too old, or installed packages block the update", nullptr},
    {'A', UPDT_RECORD_INVALID_OPTION, UPDT_EXIT_INVALID, "an invalid option", nullptr},
    {'A', UPDT_ERR_FLASH_BUFFER, UPDT_ERR_FLASH_BUFFER,
     "the flash driver's buffer cannot be reserved", nullptr},
    {'P', UPDT_ERR_BACKUP, UPDT_ERR_BACKUP, "backing up the boot images or flash partitions failed",
     nullptr},
    {'P', UPDT_ERR_INSTALL, UPDT_ERR_INSTALL, "installing the boot images failed", nullptr},
    {'P', UPDT_ERR_READ_FIS, UPDT_ERR_READ_FIS, "the FIS directory cannot be read",
     "the FIS directory cannot be read"},
    {'P', UPDT_ERR_PREPARE, UPDT_ERR_PREPARE,
     "the boot-loader script did not start, or the boot images or the flash plan could not be "
     "prepared",
     "the flash plan cannot be made; nothing is written"},
    {'P', UPDT_ERR_PATCH, UPDT_ERR_PATCH,
     "writing the new flash content failed; the run rolls the flash back",
     "the blocks cannot be lent; the update stops before the first erase"},
    {'P', UPDT_ERR_BOOT_PARTITION, UPDT_ERR_BOOT_PARTITION,
     "unlocking the boot partition or verifying the new boot images failed", nullptr},
    {'C', UPDT_ERR_PLACE_ARCHIVE, UPDT_ERR_PLACE_ARCHIVE,
     "placing the upgrade archive failed; the run rolls back", nullptr},
    {'C', UPDT_ERR_SYSTEM_PATCH, UPDT_ERR_SYSTEM_PATCH,
     "the boot-image backup for System Migration failed on a dual-head system; the run rolls back",
     nullptr},
    {'C', UPDT_EXIT_OTHER, UPDT_EXIT_OTHER,
     "replacing the reboot command failed; the run rolls back", nullptr},
};
const int gnUpdtRecordWords = sizeof gUpdtRecordWords / sizeof gUpdtRecordWords[0];

namespace {

// Linear scan in which the first row matching both letter and record wins; it returns null when
// none matches.
const UPDT_RECORD_WORDS *Find(char chPhase, int nRecord) {
  for (int i = 0; i < gnUpdtRecordWords; ++i) {
    if (gUpdtRecordWords[i].chPhase == chPhase && gUpdtRecordWords[i].nRecord == nRecord)
      return &gUpdtRecordWords[i];
  }
  return nullptr;
}

}  // namespace

// In phase 'A', UPDT_ERR_FLASH_BUFFER finds the 'A' row about reserving the buffer before the
// shared row about releasing it. A nonzero record without a row falls back to the phase's
// UPDT_EXIT_OTHER row, which the table names only under 'C'. Record 0 never falls back.
const UPDT_RECORD_WORDS *UPDTRecordWordsFind(char chPhase, int nRecord) {
  const UPDT_RECORD_WORDS *p = Find(chPhase, nRecord);
  if (!p) p = Find(UPDT_PHASE_ANY, nRecord);
  // Every failure of its phase ends with a code; only a success carries 0.
  if (!p && nRecord != 0) p = Find(chPhase, UPDT_EXIT_OTHER);
  return p;
}

// Null when the code has no 'P' row or its row has no plan words. For example, UPDT_ERR_BACKUP
// gives null, and UPDT_ERR_PATCH gives the words about lending blocks.
const char *UPDTPlanRefusalWords(int nCode) {
  const UPDT_RECORD_WORDS *p = Find('P', nCode);
  return p ? p->szPlanWords : nullptr;
}
