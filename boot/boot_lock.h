// The boot partition ("/dev/kivoboot2") is mounted on "/tmp/bootmnt" only
// while its images are changed. Programs that change it take a System V
// semaphore known to all of them by its key before mounting and give it back
// after unmounting; with the dynamic boot module the kernel also counts the
// installers that hold the boot device ("/proc/sys/kernel/kivo_install_flag").
//
// Each process remembers whether it holds the lock and whether it raised the
// install count, and gives back only what it took: the semaphore never rises
// above 1 for the other programs, and the kernel's count never drops for an
// installer that did not raise it.
#ifndef BOOT_BOOT_LOCK_H_
#define BOOT_BOOT_LOCK_H_

// The semaphore set shared by every program that changes the boot partition.
#define KIVO_BOOT_SEM_KEY 0x09335808

#define KIVO_BOOT_DEVICE "/dev/kivoboot2"
// The boot partition of the eMMC kind.
#define KIVO_EMMC_BOOT_DEVICE "/dev/sda4"
#define KIVO_BOOT_MOUNT_POINT "/tmp/bootmnt"

#define KIVO_DYN_MODULE_FLAG "/proc/sys/kernel/kivo_dyn_module"
#define KIVO_INSTALL_FLAG "/proc/sys/kernel/kivo_install_flag"

// Longest device path KIVOBootLock accepts.
#define KIVO_BOOT_DEVICE_MAX 4095

// 1 when the kernel runs the dynamic boot module (boot images are files in
// the boot partition: "/proc/sys/kernel/kivo_dyn_module" holds a non-zero
// integer), else 0 (logged when the flag cannot be read).
int KIVOIsUsbBoot();

// Gets the semaphore set, creating it with the value 1 (free) when it does
// not exist yet; an existing set keeps its value. 1 with *pnSemId set, or 0.
int KIVOBootSemGet(int *pnSemId);

// Gives the lock back when this process holds it. 1 on success (also when
// there was nothing to give back), 0 on failure (logged).
int KIVOBootSemRelease();

// Lowers the install count when this process raised it (dynamic boot module
// only), then gives the lock back. 1, or 0 when the count could not be
// lowered (logged).
int KIVOBootRelease();

// nMode 1: takes the lock (waiting while another program holds it; without
// it when the semaphore cannot be used), raises the install count, and
// mounts szDevice (null: "/dev/kivoboot2") on "/tmp/bootmnt" as ext2, else
// vfat. 0, or -1 after giving back what it took (logged, except when the
// device is busy). Any other mode unmounts "/tmp/bootmnt" and releases: 0.
int KIVOBootLock(const char *szDevice, int nMode);

// Opens the boot partition for changes: KIVOBootLock("/dev/kivoboot2", 1).
int KIVOBootPartitionUnlock();

// Closes it again: KIVOBootLock("/dev/kivoboot2", 0); always 0.
int KIVOBootPartitionLock();

#endif  // BOOT_BOOT_LOCK_H_
