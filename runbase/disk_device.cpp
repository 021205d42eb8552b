/*
 * Chooses the block device of the system partition from a configuration flag that is read once per
 * process.
 */
#include "runbase/disk_device.h"

#include <stdio.h>

#include "lib/conf.h"
#include "lib/log.h"

int KIVODiskSupportRaid() {
  // -1 means not yet read. A negative answer from KLIBCConfFlagGet is not kept, so the flag is
  // asked for again on the next call.
  static int snSupportRaid = -1;
  if (snSupportRaid < 0) snSupportRaid = KLIBCConfFlagGet("supportraid");
  return snSupportRaid;
}

int KIVODiskSysDevicePathGet(char *szPath, size_t cbPath) {
  if (!szPath || cbPath == 0) {
    KLOG_ERR("disk/disk_sys_device_path_get",
             "out put szDevPath can not be NULL and path length can't be zero");
    return -1;
  }
  if (KIVODiskSupportRaid()) {
    snprintf(szPath, cbPath, "%s", KIVO_SYS_DEVICE_RAID);
  } else {
    snprintf(szPath, cbPath, "%s/%sa1", "/dev", "sd");  // first partition of the first disk
  }
  return 0;
}
