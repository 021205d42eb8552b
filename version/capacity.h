// Capacity checks of the patch analysis: the first step of every normal
// update run decides whether this patch may be installed on this system
// (version records, upgrade path, platform identity, room on the system
// partition and on a data volume). Sizes are in KiB.
#ifndef VERSION_CAPACITY_H_
#define VERSION_CAPACITY_H_

#include <stdint.h>

#include "version/upgrade_path.h"
#include "version/version_info.h"

// Result codes of CheckPackageSize besides those of the version readers and
// the upgrade-path rules: UPDT_ERR_MOUNT_ROOT, UPDT_ERR_UNIQUE and
// UPDT_ERR_NO_SPACE (runbase/exit_codes.h).

// Room kept free on the system partition beyond the patch's extract size.
#define UPDT_SYSTEM_MARGIN_KIB 10240
// Capacity of a resizable system partition, used instead of its size.
#define UPDT_RESIZABLE_CAPACITY_KIB 361431
// Partition 3 must start after this sector for partition 1 to be resizable.
#define UPDT_RESIZABLE_PART3_START 1333331
// Installed builds above this one skip the data volume check.
#define UPDT_LAST_VOLUME_CHECK_BUILD 7277

// The analysis of a normal update run. Fills *pPatch from the run's patch
// directory (gUpdtCtx.gszPatchDir) and applies every check; on a network
// install also the upgrade-path rules against the system on disk, mounted
// at "/tmpRoot" and unmounted again. 0, or the run's error code; refusals
// for space leave a message in "/tmp/update.message".
int CheckPackageSize(int blNetworkInstall, PATCH_VERSION_INFO *pPatch);

// The analysis up to the network-install part (which mounts the system on
// disk), writing nothing: fills *pPatch, and *pNotes with the message and
// the update log line that CheckPackageSize would write. 0, or the run's
// error code.
int UPDTAnalysePatch(int blNetworkInstall, PATCH_VERSION_INFO *pPatch, UPDT_NOTES *pNotes);

// The rest of CheckPackageSize after UPDTAnalysePatch answered nResult:
// writes the notes, and on a network install checks the system on disk
// (mounted at "/tmpRoot" and unmounted again). 0, or the run's error code.
int UPDTFinishAnalysis(int blNetworkInstall, int nResult, const PATCH_VERSION_INFO *pPatch,
                       const UPDT_NOTES *pNotes);

// 1 when the system partition holds llNeedKiB plus the 10240 KiB margin,
// else 0 (also when it cannot be measured).
int CheckSystemPartitionSize(int64_t llNeedKiB);

// 1 when partition 1 of "/dev/sda", llSectors long, counts as resizable:
// partition 3 starts after sector 1333331 and the size is 530082 or 273042
// sectors. Else 0.
int IsSystemPartitionResizable(int64_t llSectors);

// What a walk over the read-write mounts under "/volume" found.
typedef struct _tag_VOLUME_ROOM_ {
  int nVolume;    // mount points listed
  int nExternal;  // of them not an ordinary numbered volume (seen so far)
  int blFound;    // an ordinary volume has more than the needed KiB free
} VOLUME_ROOM;

// Walks the read-write mounts whose path starts with "/volume" in mount
// order and stops at the first ordinary numbered volume (/volume<N>) with
// more than ullNeedKiB free. 0 with *pRoom filled; -1 when the list cannot
// be made; -2 when the mount table cannot be read.
int UPDTFindVolumeRoom(uint64_t ullNeedKiB, VOLUME_ROOM *pRoom);

#endif  // VERSION_CAPACITY_H_
