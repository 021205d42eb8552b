#include "boot/bootloader_script.h"

#include <unistd.h>

#include "lib/log.h"
#include "runbase/util.h"

namespace {

// The update run's lines: the appliance's log readers know them by its name.
const char kModule[] = "updater";

}  // namespace

bool KIVORedBootUpdCheckAndApply() {
  if (access(UPDT_UBOOT_SCRIPT, F_OK) != 0) {
    KLOG_ERR(kModule, "%s(%d): Skip bootloader update, no %s exists", __func__, __LINE__,
             UPDT_UBOOT_SCRIPT);
    return true;
  }
  if (UPDTShellWaitStatus("/bin/sh " UPDT_UBOOT_SCRIPT) == -1) {
    KLOG_ERR(kModule, "%s(%d):Execute %s Error", __func__, __LINE__, UPDT_UBOOT_SCRIPT);
    return false;
  }
  return true;
}
