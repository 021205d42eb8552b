// The normal update run: preparation, the version gate, the flash phase of
// the device's kind (boot images in a KivoBoot partition, eMMC boot images
// and MTD flash, or MTD flash alone), the post-action, the reboot decision,
// and the success report or the rollback, then the common exit. Its result
// is the process exit status; the installer learns the outcome from the
// progress record, the update log and syslog.
#ifndef UPDATER_UPDATE_RUN_H_
#define UPDATER_UPDATE_RUN_H_

#include "boot/bootloader_script.h"
#include "runbase/exit_codes.h"
#include "updater/options.h"


// How often the KivoBoot kind verifies the installed boot images before
// it gives up, restores the old ones and fails with 21.
#define UPDT_VERIFY_ATTEMPTS 5

// The whole run. szArgv0 locates the patch directory (the program's own
// directory; "<volume>/upd@te" when it holds no "/"); pOptions gives -x, -s
// and -r. Returns 0 on success, else the run's error code.
int UPDTRun(const char *szArgv0, const UPDT_OPTIONS *pOptions);

#endif  // UPDATER_UPDATE_RUN_H_
