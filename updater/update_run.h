// The normal update run: preparation, the version gate, the flash phase of
// the device's kind (boot images in a KivoBoot partition, eMMC boot images
// and MTD flash, or MTD flash alone), the post-action, the reboot decision,
// and the success report or the rollback, then the common exit. Its result
// is the process exit status; the installer learns the outcome from the
// progress record, the update log and syslog.
#ifndef UPDATER_UPDATE_RUN_H_
#define UPDATER_UPDATE_RUN_H_

#include "updater/options.h"

// Error codes of a run besides those of the analysis (5 to 20, version/)
// and of the reboot substitution (any non-zero result).
#define UPDT_ERR_OPEN_START_DIR 1   // the current directory cannot be opened
#define UPDT_ERR_RETURN_START_DIR 2  // changing back to it fails at the end
#define UPDT_ERR_ENTER_PATCH_DIR 3  // the patch directory cannot be entered
#define UPDT_ERR_BACKUP 15          // backing up boot images or partitions
#define UPDT_ERR_INSTALL 16         // installing the boot images
#define UPDT_ERR_READ_FIS 18        // the FIS directory cannot be read
#define UPDT_ERR_PREPARE 19         // boot-loader script, image or flash plan
#define UPDT_ERR_PATCH 20           // writing the new flash content
#define UPDT_ERR_BOOT_PARTITION 21  // unlock, verification, FIS memory
#define UPDT_ERR_FLASH_BUFFER 23    // the flash driver's buffer
#define UPDT_ERR_PLACE_ARCHIVE 26   // placing the upgrade archive
#define UPDT_ERR_SYSTEM_PATCH 61    // recovery patch backup on a dual-head system

// Marker file in the patch directory: the patch carries no flash update.
#define UPDT_NO_FLASH_MARKER "noflashupdate"
// Boot-loader update script that a patch may carry.
#define UPDT_UBOOT_SCRIPT "uboot_do_upd.sh"

// The whole run. szArgv0 locates the patch directory (the program's own
// directory; "<volume>/upd@te" when it holds no "/"); pOptions gives -x, -s
// and -r. Returns 0 on success, else the run's error code.
int UPDTRun(const char *szArgv0, const UPDT_OPTIONS *pOptions);

#endif  // UPDATER_UPDATE_RUN_H_
