// Placement of the upgrade archive: the patch's new system archive
// "hda1.tgz" is left on the data volume (gUpdtCtx.gszVolumePath) for the next
// stage of the update, moved unchanged ("KivoUpgrade.tar.gz") or unpacked
// ("KivoUpgrade.tar") by a free-space rule, with its line in the volume's
// "checksum.kivo"; the package, index and hardware-pack archives follow under
// their upgrade names. The clean-up removes all of it again on a rollback,
// except a moved system archive: it goes back to "hda1.tgz", never lost.
#ifndef UPDATER_PLACEMENT_H_
#define UPDATER_PLACEMENT_H_

#include <stdint.h>

// Names in the patch directory and on the volume.
#define UPDT_SYSTEM_ARCHIVE "hda1.tgz"
#define UPDT_PLACED_ARCHIVE_GZ "KivoUpgrade.tar.gz"
#define UPDT_PLACED_ARCHIVE_TAR "KivoUpgrade.tar"
#define UPDT_PLACED_PACKAGES "KivoUpgradePackages"
#define UPDT_PLACED_INDEXDB "KivoUpgradeIndexdb.txz"
#define UPDT_PLACED_HDPACK "KivoUpgradeKivohdpackImg.txz"
// On the volume while the checksum file is replaced.
#define UPDT_CKSUM_FILE_TEMP "checksum.kivo.new"
// On the volume from before the move of "hda1.tgz" until the run ends: which
// patch moved it, and its checksum line (built before the move).
#define UPDT_MOVE_RECORD "KivoUpgrade.tar.gz.moved"

// Free space (KiB) beyond the summed extract sizes that unpacking needs.
#define UPDT_UNPACK_MARGIN_KIB 10240

// What the free-space rule saw.
typedef struct _tag_UPDT_UNPACK_RULE_ {
  bool blForced;                   // -x
  long long llNeedKiB;             // the summed extract sizes; <= 0 is no valid need
  bool blMeasured;                 // the volume's free space could be measured
  unsigned long long ullFreeKiB;   // free on the volume
  unsigned long long ullRequireKiB;  // the need plus the margin
} UPDT_UNPACK_RULE;

// The free-space rule: true to unpack "hda1.tgz" (with -x, which the run
// keeps in gUpdtCtx.blDecompress, or when the volume has the summed extract
// sizes of the patch's VERSION (gUpdtCtx.patchVersion) plus the margin
// free), false to move it; any doubt about the inputs chooses the move.
// pRule (may be null) tells why.
bool UPDTChooseUnpack(UPDT_UNPACK_RULE *pRule);

// Places "hda1.tgz" of gUpdtCtx.gszPatchDir on gUpdtCtx.gszVolumePath and
// writes its checksum line. Unpacking writes the progress records C:0..
// once a second. The move records the archive's line first, moves, then
// puts the line in place; a patch without "hda1.tgz" whose earlier run was
// stopped after the move gets the recorded line put in place. 0 when the
// archive is placed or the patch has none; -1 on failure (logged). The
// caller undoes what a failure left behind with UPDTCleanUpgradeFiles.
int UPDTPlaceUpgradeArchive();

// The run that placed the archive has succeeded: the record of the move is
// removed.
void UPDTPlacementDone();

// The progress value while unpacking: p = (cbWritten / 1024 * 100) /
// ullExtractKiB in 64-bit integers, then 0.7 * p in x87 extended precision,
// truncated (so p = 100 gives 69). 0 when the extract size is 0.
int UPDTUnpackProgress(int64_t cbWritten, uint64_t ullExtractKiB);

// Writes the one line of "checksum.kivo" in the directory of szArchive that
// describes it (cksum's CRC and size, the name, sample field, sample sum),
// through a file beside it that is renamed into place. 1 written, 0 failed
// (logged; the old "checksum.kivo" stays). The working directory is the
// same afterwards.
int UPDTWriteArchiveChecksum(const char *szArchive);

// Moves "packages", "indexdb.txz" and "kivohdpack_img.txz" of the patch
// directory to the volume under their upgrade names, each when present;
// failures are logged and the next one is handled.
void UPDTMovePackages();

// Removes the placed archives of the volume, each when present; failures
// are logged. A "KivoUpgrade.tar.gz" that this patch moved (its record says
// so, "hda1.tgz" is gone, the archive is the one recorded) is moved back to
// "hda1.tgz" instead; one that no longer matches its record stays.
// "checksum.kivo" stays. Harmless to repeat.
void UPDTCleanUpgradeFiles();

#endif  // UPDATER_PLACEMENT_H_
