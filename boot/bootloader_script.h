// The boot-loader update script a patch may carry: the patch runs it itself,
// before any flash or boot image is touched, to decide whether the boot
// loader needs its update and to apply it.
#ifndef BOOT_BOOTLOADER_SCRIPT_H_
#define BOOT_BOOTLOADER_SCRIPT_H_

// The script's name in the patch directory.
#define UPDT_UBOOT_SCRIPT "uboot_do_upd.sh"

// Runs "/bin/sh uboot_do_upd.sh" in the working directory (the patch
// directory) when the script is there; without it, logs that the update is
// skipped. False (logged) only when the shell cannot be started: the
// script's own exit status is the script's business.
bool KIVORedBootUpdCheckAndApply();

#endif  // BOOT_BOOTLOADER_SCRIPT_H_
