// Which block device holds the installed system's partition.
#ifndef RUNBASE_DISK_DEVICE_H_
#define RUNBASE_DISK_DEVICE_H_

#include <stddef.h>

// The system partition of a RAID-capable model, and of the others.
#define KIVO_SYS_DEVICE_RAID "/dev/md0"

// 1 when "/etc.defaults/kivoinfo.conf" has "supportraid" = "yes". Read once
// per process; later calls give the first answer.
int KIVODiskSupportRaid();

// Writes the system partition's block device into szPath (cbPath bytes, cut
// to fit): "/dev/md0" on RAID-capable models, else "/dev/sda1". 0, or -1
// (logged) for a null buffer or a length of 0.
int KIVODiskSysDevicePathGet(char *szPath, size_t cbPath);

#endif  // RUNBASE_DISK_DEVICE_H_
