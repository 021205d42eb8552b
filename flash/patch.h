// Partition patching: carries out the flash plan gUpdtCtx.gPatchInfo on MTD
// flash. The old partitions are dumped to "b@ckup" in the patch directory;
// each planned partition is moved to its new place, erased, written, read
// back and compared (three attempts), and its FIS directory entry is
// rewritten. The rollback writes the dumps back and restores the entries.
#ifndef FLASH_PATCH_H_
#define FLASH_PATCH_H_

#include <stddef.h>
#include <stdint.h>

#include "flash/flash_record.h"
#include "flash/mtd.h"

// Erase ranges, largest accepted erase block, copy and compare chunks.
#define UPDT_ERASE_CHUNK 524288u
#define UPDT_MAX_ERASE_BLOCK 524288u
#define UPDT_WRITE_CHUNK 16384
#define UPDT_VERIFY_CHUNK 8192
#define UPDT_PATCH_ATTEMPTS 3

// Dumps every partition of the FIS directory to "b@ckup/mtd_NAME" in the
// patch directory; progress P:30 + 5 × index after each. With the record of
// an interrupted update loaded (flash/flash_record.h) the dumps it left are
// the only copy of the old flash: they are kept and checked instead. 0 or
// -1.
int UPDTBackupOldPartition(const FIS_ENTRY *pEntries, int nEntries);

// Writes the plan (the arguments are only checked). Lends erase blocks
// first when an image does not fit. 0 or -1.
int UPDTDoPatch(const FIS_ENTRY *pEntries, int nEntries);

// Copies szSource to the start of szTarget (an existing file or device,
// neither created nor truncated) in chunks of cbChunk. A source longer or
// shorter than llExpected is logged and fails. 0 or -1.
int UPDTCopyFile(const char *szSource, const char *szTarget, int64_t llExpected, size_t cbChunk);

// Compares the bytes of szSource with the start of szTarget; szSource must
// hold llExpected bytes. 0 or -1.
int UPDTVerifyFile(const char *szSource, const char *szTarget, int64_t llExpected, size_t cbChunk);

// Writes the dumps back to the partitions that the plan meant to write, in
// their old places, and restores their FIS entries from pEntries (the
// directory as read before patching). 0 or -1.
int UPDTRollBack(const FIS_ENTRY *pEntries, int nEntries);

// The flash as the record of an interrupted update found in "b@ckup" says
// it was: every partition it was changing is written back from its dump in
// its old place and its directory entry restored (the directory partition
// first). Nothing when the interrupted run had changed nothing. 0, or -1
// (logged) when a partition cannot be restored or there are no dumps.
int UPDTRestoreFromRecord();

// Progress value while patching: 60 + 40 × position / total, at most 100;
// 60 when the total is 0 (only empty images to write).
int UPDTPatchProgressValue(uint64_t ullPosition, uint64_t ullTotal);

#endif  // FLASH_PATCH_H_
