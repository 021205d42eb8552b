// The boot images that live as files in a boot partition (the x86 and eMMC
// kinds): kernel "zImage", ramdisk "rd.gz" (from the patch's "rd.bin") and
// "vendor". The partition is mounted on "/tmp/bootmnt" while they are
// prepared, backed up to the volume, installed and, when a later step fails,
// restored. Also the copy of the unpacked patch that the installed system
// keeps for System Migration ("/.kivo/patch" below "/tmpRoot").
//
// A plan entry's `part` is the file name on the boot partition, its `file`
// the name in the patch directory, which is the working directory of the run.
#ifndef BOOT_BOOT_IMAGE_H_
#define BOOT_BOOT_IMAGE_H_

#include "runbase/context.h"

// Where the old boot images and the boot partition's checksum list are
// kept on the run's volume (gszVolumePath).
#define KIVO_BOOT_BACKUP_DIR "kivob@ckup"

// The recovery patch for System Migration, below the installed root.
#define KIVO_RECOVERY_PATCH_DIR "/.kivo/patch"

// The lists of checksum lines collected from the patch's "checksum.kivo":
// for the boot partition, and for the recovery patch.
#define KIVO_BOOT_CKSUM_LIST "/tmp/checksum.kivo.tmp"
#define KIVO_RECOVERY_CKSUM_LIST "/tmp/checksum.kivo.recover"

// Decides which images are written: fneedupdate = 1 and datalen = the patch
// file's allocated bytes for each image in the patch; fneedupdate = 0 and
// datalen = the boot partition file's allocated bytes (0 when missing) for
// the others. 0, or -1 (logged) when a required image is missing or a file
// cannot be examined.
int KIVOBootInitPatch(PATCH_INFO *pPlan, int nPlan);

// Copies the boot partition's files of the entries to be written, and its
// "checksum.kivo" when it has one, into gszVolumePath/kivob@ckup, flushes
// them and writes the record of the install (runbase/run_record.h) beside
// them: the partition (device, file system), each written file's kept copy
// as read back (length, CRC-32) and the patch's image, the list, and the
// plan's files left alone as they are. 0, or -1 (logged) when the directory
// cannot be made or an image the partition has, the list or the record
// cannot be kept: nothing is installed over what has no backup. When the
// record of an interrupted install is there, its backup is the only copy of
// the old images. A record that does not describe this partition is set
// aside (renamed beside it) and a fresh backup made. For the same patch the
// backup is kept as it is (0) when every kept copy matches its record; for
// another patch the files the install changed come back from it first (one
// it never reached is left alone). -1, told in syslog and the update log
// with what to do, when the record cannot be read or a copy that would be
// needed does not match: nothing is written, the backup kept.
int KIVOBootBackupPatch(PATCH_INFO *pPlan, int nPlan);

// A group update keeps no backup: a record of an interrupted install is
// set aside (renamed beside it to a dated name) when the group update
// rewrites every image it names, or when it does not describe this boot
// partition. 0 (also without a record), or -1 (told in syslog and the
// update log) when the record cannot be read or names an image the group
// update does not write: refused, the record kept.
int KIVOBootGroupTakeOver(const PATCH_INFO *pPlan, int nPlan);

// The install has ended (the images are the new ones for good, or the old
// ones again): the record of the install is removed. 0 or -1.
int KIVOBootBackupDone();

// Installs the entries to be written onto "/tmp/bootmnt": each image under
// its boot partition name, "updater", "VERSION" (and "hda1.tgz" without eMMC
// boot) removed instead. Unless blSmallUpdate, the patch's checksum lines of
// the installed images become the boot partition's "checksum.kivo". 0; -1,
// or the version readers' error number (6 to 9) when a version record
// cannot be read; each failure logged.
int KIVOBootInstallPatch(PATCH_INFO *pPlan, int nPlan, int blSmallUpdate);

// Puts back the files that the record of the install names: one that is
// still its old self is left alone, one the partition had none of is
// removed, the others are copied from the backup when the copy matches its
// record (never otherwise) and read back. Then the same for the partition's
// "checksum.kivo", so that it describes the images again (removed when the
// partition had none); then the record of the install goes
// (KIVOBootBackupDone); it stays when anything failed. Without a record
// there is nothing to restore (0). Works on the mounted partition:
// when "/tmp/bootmnt" is not mounted, the boot partition of the run's kind
// is mounted for the restore and unmounted after. 0, or -1 when any entry,
// the list (or the mount) failed; the others are still restored.
int KIVOBootRestorePatch(PATCH_INFO *pPlan, int nPlan);

// Copies the patch's files (see KIVOSystemPatchFileGet) and their checksum
// lines into "/tmpRoot/.kivo/patch", replacing an earlier copy, with the
// installed root mounted at "/tmpRoot" for the time of the copy. 0, or -1
// (logged).
int UPDTBackupSystemPatch();

#endif  // BOOT_BOOT_IMAGE_H_
